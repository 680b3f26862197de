#pragma once
// Commands run under /bin/sh as a machine's shell would run them, against
// stub programs: small shell scripts that stand in for the machine's tools
// (wg, ip, ...). The shell's PATH is the stubs' folder alone, where the
// real programs a command may also use are linked by name; a command that
// calls anything else fails with the shell's "not found".

#include <atomic>
#include <filesystem>
#include <map>
#include <string>

#include "support/temp_dir.hpp"

namespace mw::test {

class ShellStubs {
 public:
  ShellStubs();

  // Writes a stub NAME running SCRIPT under /bin/sh; inside it, PATH is the
  // system's (/usr/bin:/bin) again.
  void stub(const std::string& name, const std::string& script);
  // Links the system's program NAME into the stubs' folder.
  void link(const std::string& name);

  struct Run {
    int status = -1;
    std::string output;          // standard output and standard error, merged
    std::filesystem::path work;  // the call's own working folder
  };
  // Runs COMMAND under /bin/sh in a fresh working folder (which the stubs
  // may keep state in), with ENV and PATH as above.
  Run run(const std::string& command, const std::map<std::string, std::string>& env = {});

 private:
  TempDir dir_;
  std::atomic<int> calls_ = 0;
};

}  // namespace mw::test
