#pragma once
// Drives the real meshward-test binary against a local lab that CTest
// brought up (meshward-lab up --name NAME), and puts faults on the lab's
// machines.
//
// Which lab a test has: CTest hands each end-to-end test a free lab of those
// it brought up (resource groups of type "lab"; tests/e2e/CMakeLists.txt) in
// CTEST_RESOURCE_GROUP_0_LAB ("id:NAME,slots:1"); run by hand, a test takes
// $MESHWARD_LAB_NAME, else the default lab.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace mw::test {

// One run of the harness: its result line, exit status and log records.
struct HarnessRun {
  ProcessResult process;
  std::vector<nlohmann::json> records;  // the log file's lines, parsed

  // The printed result line without its line feed.
  [[nodiscard]] std::string result() const;
  // Whether a record has this message and every given attribute, compared as text.
  [[nodiscard]] bool logged(
      const std::string& msg,
      const std::vector<std::pair<std::string, std::string>>& attrs = {}) const;
  // Whether any record mentions text anywhere (for failure messages).
  [[nodiscard]] std::string summary() const;
};

// The names of the labs CTest handed this test, in order (empty when none).
std::vector<std::string> labsGiven();
// The lab this test works on: the first one handed to it, else
// $MESHWARD_LAB_NAME, else "" (the default lab).
std::string testLab();

// A file's whole text; "" when it cannot be read.
std::string fileText(const std::filesystem::path& path);

class LabSession {
 public:
  // A session on the named lab (the test's own by default).
  explicit LabSession(std::string name = testLab());

  // Reads the lab's settings again, after the lab was brought up anew.
  void reload();
  // Runs meshward-lab with these arguments on the test's lab; fails the test
  // when it fails.
  static std::string lab(const std::vector<std::string>& args);
  // The same, for a command that may fail: its whole result.
  static ProcessResult tryLab(const std::vector<std::string>& args);
  // meshward-lab with these arguments on this session's lab.
  std::string labCommand(std::vector<std::string> args) const;
  // Runs meshward-test COMMAND ARGS with the lab's settings; logName is the
  // scenario's log file name ("" for commands that keep none).
  HarnessRun harness(const std::vector<std::string>& args, const std::string& logName) const;
  // A shell command inside a lab machine, entered as meshward-lab enters it
  // (all of its namespaces, its user namespace too): root there, which is
  // not the host's root, sees the machine's own file system and processes.
  static ProcessResult onMachine(const std::string& machine, const std::string& command);
  // The same over SSH with the lab's key, as the harness reaches a machine:
  // inside the machine's own processes and file system. The machine's host
  // key must be the one the lab's known_hosts (KNOWNHOSTS) lists.
  ProcessResult overSsh(const std::string& machine, const std::string& command) const;
  // A request to the lab's management server with its master key (curl's
  // output: the answer's body).
  ProcessResult api(const std::string& method, const std::string& route,
                    const std::string& body = "") const;

  [[nodiscard]] const nlohmann::json& env() const { return env_; }
  [[nodiscard]] const std::string& name() const { return name_; }
  // The lab's folder: its keys, its state and its daemon's journal.
  [[nodiscard]] std::filesystem::path dir() const;

 private:
  std::string name_;
  TempDir home_;
  nlohmann::json env_;
};

// Brings the lab up anew with these arguments for the lifetime of the guard,
// then as a plain "up" again; the session's settings follow both times.
class RelabGuard {
 public:
  RelabGuard(LabSession& session, const std::vector<std::string>& upArgs);
  RelabGuard(const RelabGuard&) = delete;
  RelabGuard& operator=(const RelabGuard&) = delete;
  ~RelabGuard();

 private:
  LabSession& session_;
};

// Puts a fault on a machine for the lifetime of the guard.
class Fault {
 public:
  Fault(std::string machine, const std::vector<std::string>& kind);
  Fault(const Fault&) = delete;
  Fault& operator=(const Fault&) = delete;
  ~Fault();

 private:
  std::string machine_;
};

}  // namespace mw::test
