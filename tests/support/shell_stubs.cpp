/*
 * Keeps a folder of stub scripts and links, and runs shell commands whose PATH is that folder.
 * Stubs and links have to be in place before the command that calls them runs. Each run works in a
 * numbered folder of its own, calls/1, then calls/2.
 */
#include "support/shell_stubs.hpp"

#include <stdexcept>

#include "support/process.hpp"

namespace mw::test {

namespace fs = std::filesystem;

ShellStubs::ShellStubs() {
  fs::create_directories(dir_.path() / "bin");
}

void ShellStubs::stub(const std::string& name, const std::string& script) {
  dir_.write("bin/" + name, "#!/bin/sh\nPATH=/usr/bin:/bin\n" + script,
             fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

void ShellStubs::link(const std::string& name) {
  for (const fs::path dir : {"/usr/bin", "/bin"}) {
    if (fs::exists(dir / name)) {
      fs::create_symlink(dir / name, dir_.path() / "bin" / name);
      return;
    }
  }
  throw std::runtime_error("no program " + name + " in /usr/bin or /bin");
}

ShellStubs::Run ShellStubs::run(const std::string& command,
                                const std::map<std::string, std::string>& env) {
  Run run;
  run.work = dir_.path() / "calls" / std::to_string(++calls_);
  fs::create_directories(run.work);
  ProcessOptions options;
  options.cwd = run.work.string();
  options.env = env;
  // Set after the caller's variables are copied, so a PATH among them cannot bring other programs
  // in.
  options.env["PATH"] = (dir_.path() / "bin").string();
  options.timeout = std::chrono::seconds(60);
  // Joining the streams inside the shell keeps their lines in the order written, which two
  // separate pipes would lose.
  const auto result = runProcess({"/bin/sh", "-c", "exec 2>&1\n" + command}, options);
  run.status = result.exitCode;
  run.output = result.out + result.err;
  return run;
}

}  // namespace mw::test
