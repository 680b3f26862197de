// Cost of one fresh call (connect, authenticate, run "true", close): Run
// against the OpenSSH client binary, same sshd, same run. Reports wall time
// and the client's own CPU time per call, and their ratios at the end.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "remote/ssh.hpp"
#include "support/netns.hpp"
#include "support/sshd_fixture.hpp"
#include "support/temp_dir.hpp"

// Times one remote command two ways, through the in-process Run and through a spawned OpenSSH
// client, against one shared sshd. The main function enters the private namespaces, then starts
// the server, then runs the benchmarks, and each benchmark sums its client's CPU time itself and
// publishes it as the counter client_cpu_ms. Collector takes that counter and the wall time out of
// the reports, and main divides the two sets of figures at the end. The counter's name, the
// benchmark names and the iteration count tie these parts together, so they have to change
// together.
extern char** environ;

namespace {

// Commands there cost what they cost on a real machine: no scripted dispatch.
const std::string kHost = mw::test::SshServer::plainAddress();
// The names looked up in main contain this number as "iterations:40"; if only one of the two
// changes, both look-ups miss and the closing comparison is silently left out.
constexpr int kCalls = 40;

// User and system time of all threads of this process; 1 s and 500000 ns give 1000.5. Waiting for
// the network adds nothing, and neither does a spawned child, which is why the OpenSSH benchmark
// measures differently.
double processCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// A timeval counts microseconds, so the divisor is 1e3 and not 1e6: 0 s and 2500 us give 2.5.
double ms(const timeval& t) {
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
}

mw::test::SshServer& sshd() {
  return mw::test::SshServer::shared();
}

void BM_RunTrue(benchmark::State& state) {
  const std::string& key = sshd().clientKey().privateKey;
  double cpu = 0;
  for (auto _ : state) {
    const double before = processCpuMs();
    const auto output = mw::remote::Run(key, kHost, "true");
    cpu += processCpuMs() - before;
    if (!output) {
      // After SkipWithError the loop has to be left by hand; the library does not end it.
      state.SkipWithError(output.error().text.c_str());
      break;
    }
  }
  // The sum is divided by the iterations when reported: 80 ms over 40 calls shows as 2.
  state.counters["client_cpu_ms"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
}

// The OpenSSH client with no configuration, no agent and no host key check:
// the same work as Run.
void BM_OpenSshClientTrue(benchmark::State& state) {
  const mw::test::TempDir dir;
  const auto keyFile = dir.write("id", sshd().clientKey().privateKey);
  std::vector<std::string> args = {"/usr/bin/ssh",
                                   "-F",
                                   "/dev/null",
                                   "-n",
                                   "-o",
                                   "BatchMode=yes",
                                   "-o",
                                   "StrictHostKeyChecking=no",
                                   "-o",
                                   "UserKnownHostsFile=/dev/null",
                                   "-o",
                                   "GlobalKnownHostsFile=/dev/null",
                                   "-o",
                                   "IdentitiesOnly=yes",
                                   "-o",
                                   "IdentityAgent=none",
                                   "-o",
                                   "LogLevel=ERROR",
                                   "-i",
                                   keyFile.string(),
                                   "root@" + kHost,
                                   "true"};
  // These pointers lead into the strings of args, so args must not change or go away while argv is
  // in use. The closing null pointer is how posix_spawn finds the end of the list.
  std::vector<char*> argv;
  for (auto& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  double cpu = 0;
  for (auto _ : state) {
    pid_t pid = 0;
    // The result is an error number, not -1 with errno; when it is not zero there is no child to
    // wait for.
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("cannot start ssh");
      break;
    }
    int status = 0;
    rusage usage{};
    // Reaps the child and gets the usage of just this one, where getrusage with RUSAGE_CHILDREN
    // would give a running total.
    wait4(pid, &status, 0, &usage);
    cpu += ms(usage.ru_utime) + ms(usage.ru_stime);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("ssh failed");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  state.counters["client_cpu_ms"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
}

// UseRealTime also appends "/real_time" to the reported name, which main's look-up includes.
BENCHMARK(BM_RunTrue)->Iterations(kCalls)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSshClientTrue)->Iterations(kCalls)->UseRealTime()->Unit(benchmark::kMillisecond);

// Keeps the figures of each benchmark for the closing comparison.
class Collector : public benchmark::ConsoleReporter {
 public:
  struct Figures {
    double wallMs = 0;
    double cpuMs = 0;
  };
  std::map<std::string, Figures> figures;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      Figures f;
      // This figure comes in the benchmark's own unit; it is milliseconds only because both
      // benchmarks are registered with kMillisecond.
      f.wallMs = run.GetAdjustedRealTime();
      if (const auto it = run.counters.find("client_cpu_ms"); it != run.counters.end()) {
        f.cpuMs = it->second.value;
      }
      figures[run.benchmark_name()] = f;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (auto entered = mw::test::enterPrivateNamespaces(); !entered) {
    std::fprintf(stderr, "bench_remote needs root for its private namespaces: %s\n",
                 entered.error().c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  try {
    // Reaching the server before any benchmark runs lets a failed start end the program with a
    // message here.
    sshd();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot start sshd: %s\n", e.what());
    return 1;
  }
  Collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto run = reporter.figures.find("BM_RunTrue/iterations:40/real_time");
  const auto openssh = reporter.figures.find("BM_OpenSshClientTrue/iterations:40/real_time");
  // A filter on the command line can leave one benchmark out; then there is nothing to divide.
  if (run != reporter.figures.end() && openssh != reporter.figures.end()) {
    std::printf(
        "\nRun / OpenSSH client per call: wall %.2fx (%.1f ms vs %.1f ms), "
        "client CPU %.3fx (%.2f ms vs %.2f ms)\n",
        run->second.wallMs / openssh->second.wallMs, run->second.wallMs, openssh->second.wallMs,
        run->second.cpuMs / openssh->second.cpuMs, run->second.cpuMs, openssh->second.cpuMs);
  }
  benchmark::Shutdown();
  return 0;
}
