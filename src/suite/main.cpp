/*
 * Calls the process guard before the suite's Execute, whose result becomes the exit status.
 */
#include "config/process_guard.hpp"
#include "suite/app.hpp"

int main(int argc, char** argv) {
  mw::config::keepMemoryPrivate();
  return mw::suite::Execute(argc, argv);
}
