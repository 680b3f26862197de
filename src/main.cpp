#include <sys/prctl.h>
#include <sys/resource.h>

#include <iostream>

#include "cli/root.hpp"

int main(int argc, char** argv) {
  // The process holds the master key, the cloud token and the SSH key: no core
  // file, and no other process of the user may read its memory.
  const struct rlimit noCore {};
  setrlimit(RLIMIT_CORE, &noCore);
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  return mw::cli::guarded([&] { return mw::cli::Execute(argc, argv); }, std::cerr);
}
