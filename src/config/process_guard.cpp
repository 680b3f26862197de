/*
 * Sets a zero core-file limit, soft and hard, and clears the dumpable flag.
 */
#include "config/process_guard.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace mw::config {

void keepMemoryPrivate() {
  const struct rlimit noCore {};
  setrlimit(RLIMIT_CORE, &noCore);
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace mw::config
