#include "suite/app.hpp"

int main(int argc, char** argv) {
  return mw::suite::Execute(argc, argv);
}
