// The harness's own cost at N machines: `ping` and `egress` as
// meshward-test runs them (the registry's verdicts, the log file) and as
// meshward-suite does (run folder, converge-mode watch, reports), against the
// substitute server holding N hosts in its own process, with every machine
// scripted in-process to answer at once as a healthy mesh does and the
// scenarios' fixed waits skipped. What is left is the harness: the server
// calls and their decoding, the fan-out, the classification of every
// answer, the log file. Each run must end `true`; a false one is reported as
// an error, never as a figure (and under meshward-suite every watched change
// must have arrived everywhere). N: each of MW_BENCH_HOSTS ("100 250 1000"
// when unset).
//
// Peak memory is the process's (VmHWM, reset just before the run), so run
// one benchmark per process: bench/scenarios/scale_bench.sh does.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>

#include "config/config.hpp"
#include "config/fd.hpp"
#include "log/logger.hpp"
#include "mesh_server.hpp"
#include "meshward/api.hpp"
#include "scenarios/context.hpp"
#include "scenarios/registry.hpp"
#include "scenarios/watch.hpp"
#include "scripted_mesh.hpp"
#include "suite/progress.hpp"
#include "suite/run_folder.hpp"
#include "suite/runner.hpp"

namespace {

namespace fs = std::filesystem;
using mw::bench::MeshServer;
using mw::bench::ScriptedMesh;

class NoSleep final : public mw::scenarios::Sleeper {
 public:
  void sleep(std::chrono::seconds /*duration*/) override {}
};

// A /proc/self/status figure in kB ("VmRSS", "VmHWM"); -1 when missing.
long statusKb(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(name + ":")) {
      return std::stol(line.substr(name.size() + 1));
    }
  }
  return -1;
}

// Sets the peak resident size back to the current one.
bool resetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  return static_cast<bool>(clear.flush());
}

double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A fresh folder in the temporary folder ($TMPDIR, or /tmp), removed with its owner unless kept.
struct WorkFolder {
  WorkFolder() {
    std::string pattern = (fs::temp_directory_path() / "meshward-scale.XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) {
      path = pattern;
    }
  }
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  ~WorkFolder() {
    if (!keep && !path.empty()) {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  }
  fs::path path;
  bool keep = false;
};

// How the scenario is run: as meshward-test runs it (its log file only), or
// as meshward-suite does (a run folder, the ping pairs kept for the report,
// every change watched until it arrived, the reports written).
enum class Front { Test, Suite };

struct Run {
  bool passed = false;
  fs::path log;     // the scenario's log file
  fs::path report;  // report.html; empty for meshward-test
};

Run runAsTest(const mw::scenarios::ScenarioEntry& entry, mw::config::Config& config,
              mw::scenarios::Context& context, const fs::path& folder, benchmark::State& state) {
  Run run;
  run.log = folder / (entry.logName + ".log");
  // The log file meshward-test writes (there also copied to standard error).
  const mw::config::Fd logFile(
      ::open(run.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  mw::log::setDefaultLogger(std::make_shared<mw::log::Logger>(
      entry.logName, std::vector<mw::log::Sink>{mw::log::fdSink(logFile.get())}));
  for (auto _ : state) {
    run.passed = entry.verdict(config, context);
  }
  mw::log::setDefaultLogger(
      std::make_shared<mw::log::Logger>(std::nullopt, std::vector<mw::log::Sink>{}));
  return run;
}

Run runAsSuite(const mw::scenarios::ScenarioEntry& entry, const mw::config::Config& config,
               mw::remote::Runner& machines, mw::scenarios::Sleeper& sleeper,
               const fs::path& folder, benchmark::State& state) {
  Run run;
  const auto runFolder = mw::suite::RunFolder::open(folder / "run");
  if (!runFolder) {
    return run;
  }
  std::ostream nowhere(nullptr);
  mw::suite::PlainProgress progress(nowhere);
  mw::suite::Suite suite(config, machines, sleeper, progress);
  mw::suite::RunPlan plan;
  plan.scenarios = {entry.name};
  plan.wait = mw::scenarios::WaitMode::Converge;
  for (auto _ : state) {
    const auto report = suite.run(plan, *runFolder);
    const auto unwritten = mw::suite::writeReports(report, *runFolder);
    run.passed = report.runs.size() == 1 && report.runs.front().passed && unwritten.empty();
    if (!report.runs.empty()) {
      run.log = runFolder->path() / report.runs.front().logFile;
      // A watch that saw no arrival would only have waited out its deadline.
      for (const auto& change : report.runs.front().convergence) {
        run.passed = run.passed && std::ranges::all_of(change.arrivals, [](const auto& arrival) {
                       return arrival.seconds.has_value();
                     });
      }
    }
  }
  run.report = runFolder->path() / "report.html";
  return run;
}

void runScenario(benchmark::State& state, const std::string& name, Front front) {
  const auto hosts = static_cast<std::size_t>(state.range(0));
  WorkFolder work;
  if (work.path.empty()) {
    state.SkipWithError("could not make a work folder");
    return;
  }
  auto server = MeshServer::start(work.path, hosts);
  if (!server) {
    state.SkipWithError(server.error().text.c_str());
    return;
  }
  const auto* entry = mw::scenarios::findScenarioEntry(name);
  if (entry == nullptr) {
    state.SkipWithError("no such scenario");
    return;
  }

  mw::config::Config config;
  config.Network = mw::bench::kNetwork;
  config.Api = server->url();
  config.Masterkey = mw::bench::kMasterKey;
  config.Key = "scripted key";
  config.Ranges = {"10.0.3.0/24"};
  mw::meshward::SetCxt(config.Api, config.Masterkey);
  ScriptedMesh machines(mw::bench::meshAddresses(hosts), config.Ranges.front());
  NoSleep sleeper;
  mw::scenarios::Context context{machines, sleeper, "echo.test"};
  mw::log::setDefaultLogger(
      std::make_shared<mw::log::Logger>(std::nullopt, std::vector<mw::log::Sink>{}));

  const long before = statusKb("VmRSS");
  const bool peakReset = resetPeak();
  const double cpuBefore = cpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  const Run run = front == Front::Test
                      ? runAsTest(*entry, config, context, work.path, state)
                      : runAsSuite(*entry, config, machines, sleeper, work.path, state);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = cpuSeconds() - cpuBefore;
  const long peak = statusKb("VmHWM");

  if (!run.passed || machines.unscripted() > 0 || !peakReset) {
    work.keep = true;
    const std::string why = !peakReset ? "could not reset the peak memory figure"
                                       : name + " was not true; see " + work.path.string();
    state.SkipWithError(why.c_str());
    return;
  }
  const auto n = static_cast<double>(hosts);
  const auto megabytes = [](const fs::path& file) {
    std::error_code ignored;
    return file.empty() ? 0.0 : static_cast<double>(fs::file_size(file, ignored)) / 1e6;
  };
  state.counters["wall_s"] = wall;
  state.counters["cpu_s"] = cpu;
  state.counters["cpu_ms_per_machine"] = cpu * 1e3 / n;
  state.counters["peak_MB"] = static_cast<double>(peak) / 1024.0;
  state.counters["start_MB"] = static_cast<double>(before) / 1024.0;
  state.counters["rise_kB_per_machine"] = static_cast<double>(peak - before) / n;
  state.counters["commands"] = static_cast<double>(machines.commands());
  state.counters["log_MB"] = megabytes(run.log);
  state.counters["report_MB"] = megabytes(run.report);
}

void BM_Ping(benchmark::State& state) {
  runScenario(state, "ping", Front::Test);
}

void BM_Egress(benchmark::State& state) {
  runScenario(state, "egress", Front::Test);
}

void BM_SuitePing(benchmark::State& state) {
  runScenario(state, "ping", Front::Suite);
}

void BM_SuiteEgress(benchmark::State& state) {
  runScenario(state, "egress", Front::Suite);
}

}  // namespace

// The sizes: MW_BENCH_HOSTS ("100 250 1000" when unset), one benchmark each.
int main(int argc, char** argv) {
  const char* given =
      std::getenv("MW_BENCH_HOSTS");  // NOLINT(concurrency-mt-unsafe): before any thread
  std::istringstream sizes(given != nullptr ? given : "100 250 1000");
  const std::pair<const char*, void (*)(benchmark::State&)> benchmarks[] = {
      {"BM_Ping", BM_Ping},
      {"BM_Egress", BM_Egress},
      {"BM_SuitePing", BM_SuitePing},
      {"BM_SuiteEgress", BM_SuiteEgress}};
  std::vector<long> hosts;
  for (long n = 0; sizes >> n;) {
    if (n < 2 || n > 65000) {
      std::fprintf(stderr, "MW_BENCH_HOSTS: %ld is not between 2 and 65000\n", n);
      return 2;
    }
    hosts.push_back(n);
  }
  for (const auto& [name, function] : benchmarks) {
    for (const long n : hosts) {
      benchmark::RegisterBenchmark(name, function)
          ->Arg(n)
          ->Iterations(1)
          ->UseRealTime()
          ->MeasureProcessCPUTime()
          ->Unit(benchmark::kSecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
