#include <sys/prctl.h>
#include <sys/resource.h>

#include "suite/app.hpp"

int main(int argc, char** argv) {
  // Like meshward-test, the suite holds the master key, the cloud token and
  // the SSH key: no core file, and no other process may read its memory.
  const struct rlimit noCore {};
  setrlimit(RLIMIT_CORE, &noCore);
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  return mw::suite::Execute(argc, argv);
}
