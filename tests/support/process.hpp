#pragma once
// Runs a program as a subprocess with a given environment and working
// directory, and collects its standard output, standard error and exit status.

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace mw::test {

struct ProcessResult {
  int exitCode = -1;  // -1 when it was killed (by a signal or the time limit)
  std::string out;
  std::string err;
  bool timedOut = false;
};

struct ProcessOptions {
  std::string cwd;                         // empty: the current directory
  std::map<std::string, std::string> env;  // the whole environment
  std::chrono::seconds timeout{120};       // killed after this long
};

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options);

// Path of the meshward-test binary under test (from the build).
std::string harnessBinary();

}  // namespace mw::test
