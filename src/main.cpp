#include "cli/root.hpp"

int main(int argc, char** argv) {
  return mw::cli::Execute(argc, argv);
}
