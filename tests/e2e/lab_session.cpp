/*
 * Runs the lab tool, the harness, curl, ssh and in-machine shells as child processes and hands
 * their output back to the end-to-end tests. A session reads the lab's settings as JSON when it is
 * built; harness runs, server requests and SSH logins then draw on that copy, so it must be
 * reloaded after the lab is brought up anew. Child processes start from one common set of options,
 * which names the lab. Static calls work on the test's own lab, the others on the lab the session
 * was given. Guards change the lab in their constructor and undo it in their destructor.
 */
#include "e2e/lab_session.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "lab/lab_names.hpp"
#include "lab/layout.hpp"
#include "lab/machine.hpp"

namespace mw::test {
namespace {

// Unset and empty variables both come back as "", so callers need only test empty().
std::string variable(const char* name) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
  return value != nullptr ? value : "";
}

// For meshward-lab: the lab is named; its folder is its default one, unless
// the default lab is run by hand in another (MESHWARD_LAB_DIR).
ProcessOptions baseOptions(const std::string& lab = testLab()) {
  ProcessOptions options;
  options.env["PATH"] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  options.env["MESHWARD_LAB_NAME"] = lab;
  // dir() and onMachine() apply the same condition; change all three together, or the tests would
  // look in another folder than the one the lab tool works in.
  if (lab.empty() && !variable("MESHWARD_LAB_DIR").empty()) {
    options.env["MESHWARD_LAB_DIR"] = variable("MESHWARD_LAB_DIR");
  }
  options.timeout = std::chrono::seconds(600);
  return options;
}

// dump() would keep the quotes of a JSON string, so strings are taken as they are: "relay" gives
// relay, and the number 3 gives 3.
std::string asText(const nlohmann::json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

}  // namespace

std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> labsGiven() {
  std::vector<std::string> labs;
  const std::string count = variable("CTEST_RESOURCE_GROUP_COUNT");
  // The empty check comes before std::stoi, which throws on empty text.
  for (int i = 0; !count.empty() && i < std::stoi(count); ++i) {
    // "id:e2e1,slots:1"
    const std::string group =
        variable(("CTEST_RESOURCE_GROUP_" + std::to_string(i) + "_LAB").c_str());
    // In the example above the comma is at index 7, so substr(3, 4) gives "e2e1". Without a comma
    // the rest of the text is taken. An unset group is skipped, so the list can be shorter than
    // the count.
    if (group.starts_with("id:")) {
      labs.push_back(group.substr(3, group.find(',') - 3));
    }
  }
  return labs;
}

std::string testLab() {
  const auto given = labsGiven();
  return given.empty() ? variable("MESHWARD_LAB_NAME") : given.front();
}

// Only one line feed is removed: a run that printed anything besides "true" does not compare equal
// to it.
std::string HarnessRun::result() const {
  std::string line = process.out;
  if (!line.empty() && line.back() == '\n') {
    line.pop_back();
  }
  return line;
}

bool HarnessRun::logged(const std::string& msg,
                        const std::vector<std::pair<std::string, std::string>>& attrs) const {
  // One record must match everything: its message exactly, its attributes as substrings, so
  // "relay" also matches "relayed". With no attributes the message alone decides.
  for (const auto& record : records) {
    if (record.value("msg", "") != msg) {
      continue;
    }
    bool all = true;
    for (const auto& [key, value] : attrs) {
      // contains() must come first, since operator[] on a const JSON object requires the key to
      // exist.
      all = all && record.contains(key) && asText(record[key]).find(value) != std::string::npos;
    }
    if (all) {
      return true;
    }
  }
  return false;
}

std::string HarnessRun::summary() const {
  std::string text = "exit " + std::to_string(process.exitCode) + ", printed \"" + result() +
                     "\"\nwarnings and errors:\n";
  for (const auto& record : records) {
    const std::string level = record.value("level", "");
    if (level == "WARN" || level == "ERROR") {
      text += record.dump() + "\n";
    }
  }
  // The size is compared first because the subtraction is unsigned and would wrap for short
  // output. With 2500 bytes the tail starts at 500.
  return text + "stderr tail:\n" +
         process.err.substr(process.err.size() > 2000 ? process.err.size() - 2000 : 0);
}

// name_ has to be set before reload(), which passes it to the lab tool.
LabSession::LabSession(std::string name) : name_(std::move(name)) {
  reload();
}

std::string LabSession::labCommand(std::vector<std::string> args) const {
  args.insert(args.begin(), MW_LAB_BINARY);
  const auto result = runProcess(args, baseOptions(name_));
  EXPECT_EQ(result.exitCode, 0) << testing::PrintToString(args) << ":\n"
                                << result.out << result.err;
  return result.out;
}

std::filesystem::path LabSession::dir() const {
  // The tests hand MESHWARD_LAB_DIR on to the default lab only (baseOptions).
  const std::string given = variable("MESHWARD_LAB_DIR");
  return name_.empty() && !given.empty() ? given : lab::defaultLabDir(name_);
}

void LabSession::reload() {
  const std::string text = labCommand({"env", "--json"});
  // With exceptions off, bad JSON yields a discarded value, which is_object() rejects. The empty
  // object put in its place keeps later env_.value() calls from throwing.
  env_ = nlohmann::json::parse(text, nullptr, false);
  if (!env_.is_object()) {
    ADD_FAILURE() << "meshward-lab env --json printed no JSON object: " << text;
    env_ = nlohmann::json::object();
  }
}

ProcessResult LabSession::tryLab(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {MW_LAB_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  // The default argument calls testLab() anew each time; the name_ of a session plays no part
  // here.
  return runProcess(argv, baseOptions());
}

std::string LabSession::lab(const std::vector<std::string>& args) {
  const auto result = tryLab(args);
  EXPECT_EQ(result.exitCode, 0) << "meshward-lab " << testing::PrintToString(args) << ":\n"
                                << result.out << result.err;
  return result.out;
}

HarnessRun LabSession::harness(const std::vector<std::string>& args,
                               const std::string& logName) const {
  ProcessOptions options = baseOptions(name_);
  options.cwd = home_.path().string();
  options.env["HOME"] = home_.path().string();
  options.env["TMPDIR"] = home_.path().string();
  // Set last, so a lab setting replaces an entry of the same name above.
  for (const auto& [name, value] : env_.items()) {
    options.env[name] = value.get<std::string>();
  }
  std::vector<std::string> argv = {harnessBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  HarnessRun run{runProcess(argv, options), {}};
  if (!logName.empty()) {
    std::istringstream lines(fileText(home_.path() / (logName + ".log")));
    std::string line;
    while (std::getline(lines, line)) {
      auto record = nlohmann::json::parse(line, nullptr, false);
      // Only objects are kept, because logged() and summary() look up keys in every record.
      if (record.is_object()) {
        run.records.push_back(std::move(record));
      }
    }
  }
  return run;
}

ProcessResult LabSession::onMachine(const std::string& machine, const std::string& command) {
  // Entered as meshward-lab enters a machine: all of its namespaces, its
  // user namespace too, held by its init as the lab recorded it; in a
  // session of its own, without the terminal the tests may run in.
  const std::string name = testLab();
  const std::string given = variable("MESHWARD_LAB_DIR");
  const auto lab = lab::loadLab(name.empty() && !given.empty() ? given : lab::defaultLabDir(name));
  if (!lab) {
    // Failing to reach the machine is reported like a failed command, with the reason in err, and
    // records no test failure here.
    return {.exitCode = 1, .out = "", .err = "the lab cannot be read: " + lab.error().text};
  }
  const lab::Machine* m = lab->machine(machine);
  if (m == nullptr) {
    return {.exitCode = 1, .out = "", .err = "the lab has no machine " + machine};
  }
  const auto handle = lab::MachineHandle::open(*m);
  if (!handle) {
    return {.exitCode = 1, .out = "", .err = handle.error().text};
  }
  auto argv = handle->enter();
  // Run by path: the shell that first joins the machine's cgroup (when it
  // has one), or nsenter itself.
  if (argv.front() == "sh") {
    argv.front() = "/bin/sh";
  } else if (argv.front() == "nsenter") {
    argv.front() = "/usr/bin/nsenter";
  }
  // The command stays one argument, so the inner shell parses its pipes and quotes. With --wait,
  // setsid returns the command's own exit status even when it has to fork.
  argv.insert(argv.end(), {"/usr/bin/setsid", "--wait", "/bin/sh", "-c", command});
  return runProcess(argv, baseOptions());
}

ProcessResult LabSession::api(const std::string& method, const std::string& route,
                              const std::string& body) const {
  // The master key goes in a file of curl's settings, not on its command line.
  const auto settings = home_.write(
      "curl_settings", "header = \"Authorization: Bearer " + env_.value("MASTERKEY", "") + "\"\n");
  // Passed as a file with --data-binary, the body is sent unchanged, line feeds included. On an
  // HTTP error --fail-with-body makes curl exit nonzero yet still print the answer.
  const auto bodyFile = home_.write("curl_body", body);
  return runProcess({"/usr/bin/curl", "-sS", "--fail-with-body", "-K", settings.string(), "-X",
                     method, "-H", "Content-Type: application/json", "--data-binary",
                     "@" + bodyFile.string(), env_.value("API", "") + route},
                    baseOptions());
}

ProcessResult LabSession::overSsh(const std::string& machine, const std::string& command) const {
  // "egress         198.18.0.11  up, sshd running"
  std::istringstream lines(labCommand({"status"}));
  std::string line;
  std::string address;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string name;
    if (words >> name && name == machine) {
      words >> address;
    }
  }
  EXPECT_FALSE(address.empty()) << "meshward-lab status lists no machine " << machine;
  // BatchMode makes ssh fail instead of prompting. Without a KNOWNHOSTS setting the list is
  // /dev/null, so strict checking refuses every host.
  const auto key = home_.write("lab_key", env_.value("KEY", ""));
  // The machine must show the host key the lab's known_hosts lists for it.
  return runProcess(
      {"/usr/bin/ssh", "-i", key.string(), "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes",
       "-o", "UserKnownHostsFile=" + env_.value("KNOWNHOSTS", "/dev/null"), "-o",
       "GlobalKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "root@" + address, command},
      baseOptions());
}

// The guard keeps a reference, so the session must outlive it.
RelabGuard::RelabGuard(LabSession& session, const std::vector<std::string>& upArgs)
    : session_(session) {
  LabSession::lab(upArgs);
  session_.reload();
}

// Runs also when a failed ASSERT leaves the test early. The settings are read only after "up" has
// returned.
RelabGuard::~RelabGuard() {
  LabSession::lab({"up"});
  session_.reload();
}

Fault::Fault(std::string machine, const std::vector<std::string>& kind)
    : machine_(std::move(machine)) {
  // Uses machine_, since the parameter has been moved from. Machine "api" with kind {"refuse",
  // "createrelay"} runs "fault api refuse createrelay".
  std::vector<std::string> args = {"fault", machine_};
  args.insert(args.end(), kind.begin(), kind.end());
  LabSession::lab(args);
}

// The heal command names the machine only, not the kind of fault.
Fault::~Fault() {
  LabSession::lab({"heal", machine_});
}

}  // namespace mw::test
