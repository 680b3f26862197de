/*
 * Calls keepMemoryPrivate before any command runs; guarded's result becomes the exit status.
 */
#include <iostream>

#include "cli/root.hpp"
#include "config/process_guard.hpp"

int main(int argc, char** argv) {
  mw::config::keepMemoryPrivate();
  return mw::cli::guarded([&] { return mw::cli::Execute(argc, argv); }, std::cerr);
}
