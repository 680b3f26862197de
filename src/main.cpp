#include <iostream>

#include "cli/root.hpp"

int main(int argc, char** argv) {
  return mw::cli::guarded([&] { return mw::cli::Execute(argc, argv); }, std::cerr);
}
