/*
 * Collects the state of each machine into text files of a run folder, and lists the gateways and
 * relays an inventory still shows. The machines come from diagnosticMachines and go to
 * collectDiagnostics, where a few workers share one list, one index and one byte budget. For each
 * machine a worker builds the report, trims it to what the budget grants, picks a free file name
 * and writes the file. Failures to find or reach a machine become the text of its file, so they do
 * not stop the others.
 */
#include "suite/diagnostics.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "cloud/droplet.hpp"
#include "log/logger.hpp"
#include "suite/record.hpp"

namespace mw::suite {
namespace {

// The length of text's first bytes up to limit, not inside a UTF-8 sequence.
std::size_t utf8Cut(const std::string& text, std::size_t limit) {
  // Looks at the first byte that would be dropped: while it is a continuation byte (10xxxxxx), the
  // cut moves back to the start of that character. For the two bytes C3 A9 and a limit of 1,
  // text[1] is A9, so the cut becomes 0. The early return for a whole text keeps text[cut] within
  // the string.
  std::size_t cut = std::min(limit, text.size());
  if (cut == text.size()) {
    return cut;
  }
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  return cut;
}

std::string machineReport(const config::Config& config, remote::Runner& runner,
                          const Machine& machine) {
  if (machine.address.empty()) {
    return "could not reach " + machine.name + ": " + machine.missing + "\n";
  }
  std::string text;
  std::size_t total = 0;  // bytes the machine answered, kept or not
  const auto keep = [&](std::string_view part) {
    total += part.size();
    if (text.size() < kDiagnosticsLimit) {
      text.append(part.substr(0, kDiagnosticsLimit - text.size()));
    }
  };
  for (const char* command : kDiagnosticCommands) {
    auto output = runner.run(config.Key, machine.address, command);
    // What earlier commands answered is kept below the failure line, and the remaining commands
    // are not tried.
    if (!output) {
      // Every command opens its own connection; the first failure says it all.
      return "could not reach " + machine.name + " at " + machine.address + ": " +
             cutText(output.error().text, 4096) + "\n" + text;
    }
    keep("$ " + std::string(command) + "\n");
    keep(*output);
    // Ends an unfinished last line, so that the blank line and the next command's heading start on
    // lines of their own.
    if (!output->empty() && output->back() != '\n') {
      keep("\n");
    }
    keep("\n");
  }
  if (total > text.size()) {
    // Not inside a UTF-8 sequence.
    std::size_t cut = text.size();
    while (cut > 0 && (static_cast<unsigned char>(text[cut - 1]) & 0xC0) == 0x80) {
      --cut;
    }
    text.resize(cut);
    text += fmt::format("\n[cut: {} bytes of output, the first {} kept]\n", total, cut);
  }
  return text;
}

// A machine's file when the run's budget is spent.
std::string leftOutText(const Machine& machine, const DiagnosticsBudget& budget) {
  return fmt::format(
      "diagnostics of {} left out: this run's diagnostics reached their total of {}\n",
      machine.name, budget.totalText());
}

// What the run's budget lets the machine's file keep of text, with a note of
// what it left out; left: set when it left out anything.
std::string withinBudget(std::string text, const Machine& machine, DiagnosticsBudget& budget,
                         bool& left) {
  // The budget is charged before the text is cut, and the notes about what was left out are not
  // charged. With 300 bytes left and 1000 bytes of ASCII text, 300 are taken and kept and the note
  // reports 700 dropped. An empty text takes nothing and does not count as cut.
  const std::size_t taken = budget.take(text.size());
  left = taken < text.size();
  if (!left) {
    return text;
  }
  if (taken == 0) {
    return leftOutText(machine, budget);
  }
  const std::size_t cut = utf8Cut(text, taken);
  // Counted from the cut, not from taken, because the cut may have moved back a few bytes to a
  // character boundary.
  const std::size_t dropped = text.size() - cut;
  text.resize(cut);
  return text + fmt::format(
                    "\n[left out: the last {} bytes; this run's diagnostics reached their total of "
                    "{}]\n",
                    dropped, budget.totalText());
}

// Creates name.txt in dir, or name-2.txt, ... when that exists.
std::expected<std::pair<std::string, config::Fd>, Error> newFile(const RunFolder& dir,
                                                                 const std::string& name) {
  for (int n = 1;; ++n) {
    const std::string file = (n == 1 ? name : name + "-" + std::to_string(n)) + ".txt";
    auto fd = dir.createFile(file);
    if (fd) {
      return std::pair{file, std::move(*fd)};
    }
    struct stat there {};
    // Tells a name that is in use from other failures: only the first is worth another number.
    // Links are not followed, so a dangling symbolic link also counts as taken. The search gives
    // up at number 1000.
    const bool taken = ::fstatat(dir.fd(), file.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0;
    if (!taken || n >= 1000) {
      return std::unexpected(fd.error());
    }
  }
}

}  // namespace

std::size_t DiagnosticsBudget::take(std::size_t bytes) {
  std::size_t left = left_.load();
  std::size_t taken = 0;
  // When another worker changed left_ in between, the failed exchange reloads left and the share
  // is worked out again, so the workers together never take more than the total. With 100 bytes
  // left and two requests for 80, one gets 80 and the other 20.
  do {
    taken = std::min(left, bytes);
  } while (!left_.compare_exchange_weak(left, left - taken));
  return taken;
}

std::string DiagnosticsBudget::totalText() const {
  constexpr std::size_t kMiB = std::size_t{1024} * 1024;
  // Only a whole multiple is given in MiB, so the text is exact: 16777216 gives "16 MiB", 1500
  // gives "1500 bytes".
  return total_ % kMiB == 0 ? fmt::format("{} MiB", total_ / kMiB)
                            : fmt::format("{} bytes", total_);
}

// Works byte by byte, so a two-byte character becomes two underscores. "web 1/eu" becomes
// "web_1_eu", and so does "web_1/eu": different machines can share a result, which newFile then
// tells apart by number. An empty name becomes "_", so front() has a character to look at.
std::string fileName(const std::string& name) {
  std::string out = name.empty() ? "_" : name.substr(0, kFileNameLimit);
  for (char& c : out) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-' || c == '_';
    if (!plain) {
      c = '_';
    }
  }
  if (out.front() == '.') {
    out.front() = '_';
  }
  return out;
}

std::vector<Machine> diagnosticMachines(const config::Config& config) {
  std::vector<Machine> machines;
  if (auto inventory = meshward::GetWardagent(config.Network); !inventory) {
    // Without the inventory the mesh hosts are unknown: one file says why.
    machines.push_back(Machine{
        "inventory", "", "the network's inventory could not be read: " + inventory.error().text});
  } else {
    for (const auto& agent : *inventory) {
      machines.push_back(Machine{agent.Host.Name, agent.Host.EndpointIP,
                                 agent.Host.EndpointIP.empty() ? "no endpoint address" : ""});
    }
  }
  // The client is added in every case, also when the inventory failed; without an address its
  // entry carries the reason, which ends up in its file.
  Machine client{"extclient", "", ""};
  if (auto droplet = cloud::Name("extclient", config.Tag, config.DigitalOcean_Token); !droplet) {
    client.missing = "droplet extclient not found: " + droplet.error().text;
  } else if (auto ip = cloud::PublicIPv4(*droplet); !ip || ip->empty()) {
    client.missing = "droplet extclient has no public IPv4 address";
  } else {
    client.address = *ip;
  }
  machines.push_back(client);
  return machines;
}

Diagnostics collectDiagnostics(const config::Config& config, remote::Runner& runner,
                               const std::vector<Machine>& machines, const RunFolder& dir,
                               DiagnosticsBudget& budget, const std::function<bool()>& stop) {
  // Sized up front so that each worker writes only its own elements and needs no lock. The flags
  // are char because the elements of a vector<bool> share bytes, and writing neighbours from two
  // threads would be a data race.
  std::vector<std::string> files(machines.size());
  // One flag a machine, each set by its own worker only.
  std::vector<char> cut(machines.size(), 0);
  std::mutex naming;
  std::atomic<std::size_t> next = 0;
  // Each machine's file is written as soon as it is known: what is kept in
  // memory is one file per worker.
  const auto worker = [&] {
    // Each next++ hands out an index once, so no machine is handled twice. The workers call stop
    // and runner at the same time, so both must allow that.
    for (std::size_t i = next++; i < machines.size(); i = next++) {
      if (stop && stop()) {
        return;
      }
      const auto& machine = machines[i];
      std::string text;
      bool left = true;
      // Only a shortcut: another worker may use up the rest after this check, and withinBudget
      // then finds nothing left to take.
      if (budget.spent()) {
        // Nothing would be kept: the machine is not asked.
        text = leftOutText(machine, budget);
      } else {
        // An exception that left a worker thread would end the whole process through
        // std::terminate.
        try {
          text = machineReport(config, runner, machine);
        } catch (const std::exception& e) {
          log::error("diagnostics stopped by an exception",
                     {{"host", machine.name}, {"err", e.what()}});
          text = "diagnostics of " + machine.name + " stopped by an exception: " + e.what() + "\n";
        }
        text = withinBudget(std::move(text), machine, budget, left);
      }
      cut[i] = left ? 1 : 0;
      std::expected<std::pair<std::string, config::Fd>, Error> file;
      {
        // One worker at a time looks for a free name, as several machines may map to the same file
        // name.
        const std::lock_guard lock(naming);
        file = newFile(dir, fileName(machine.name));
      }
      if (!file) {
        log::error("could not write diagnostics", {{"host", machine.name}, {"err", file.error()}});
        continue;
      }
      const auto path = (dir.path() / file->first).string();
      if (auto written = config::writeAll(file->second.get(), text, path); !written) {
        log::error("could not write diagnostics",
                   {{"host", machine.name}, {"err", written.error()}});
        continue;
      }
      // Set only after the whole text was written; an empty entry means there is no file to
      // report.
      files[i] = file->first;
    }
  };
  {
    // The threads are joined when this block ends, so files and cut are complete before they are
    // read below. The vector stands outside the try, so workers already started keep running when
    // a later one cannot start.
    std::vector<std::jthread> workers;
    try {
      for (int n = 0; n < kDiagnosticWorkers; ++n) {
        workers.emplace_back(worker);
      }
    } catch (const std::system_error& e) {
      // Without (more) threads, this one does the rest.
      log::warn("could not start a diagnostics worker", {{"err", e.what()}});
      worker();
    }
  }
  Diagnostics done;
  for (std::size_t i = 0; i < machines.size(); ++i) {
    if (!files[i].empty()) {
      done.files.push_back(std::move(files[i]));
    }
    if (cut[i] != 0) {
      done.leftOut.push_back(machines[i].name);
    }
  }
  return done;
}

std::vector<std::string> leftBehind(const std::vector<meshward::Wardagent>& inventory) {
  auto nameOf = [&](const std::string& nodeId) {
    for (const auto& agent : inventory) {
      if (agent.Node.ID == nodeId) {
        return agent.Host.Name;
      }
    }
    // A node that is no longer in the inventory is given by its ID.
    return "node " + nodeId;
  };
  std::vector<std::string> items;
  for (const auto& agent : inventory) {
    const auto& node = agent.Node;
    const auto& host = agent.Host.Name;
    if (node.IsEgressGateway) {
      std::string ranges;
      for (const auto& range : node.EgressGatewayRanges.value_or(std::vector<std::string>{})) {
        ranges += (ranges.empty() ? "" : ", ") + range;
      }
      items.push_back("egress gateway on " + host + (ranges.empty() ? "" : " (" + ranges + ")"));
    }
    if (node.IsIngressGateway) {
      items.push_back("ingress gateway on " + host);
    }
    if (node.IsRelay) {
      std::string relayed;
      for (const auto& id : node.RelayedNodes.value_or(std::vector<std::string>{})) {
        relayed += (relayed.empty() ? "" : ", ") + nameOf(id);
      }
      items.push_back("relay on " + host + (relayed.empty() ? "" : " for " + relayed));
    }
    // The entry belongs to the host that uses the gateway, so a gateway used by three hosts gives
    // three lines.
    if (!node.InternetGateway.empty()) {
      items.push_back("internet gateway " + nameOf(node.InternetGateway) + " for " + host);
    }
  }
  return items;
}

}  // namespace mw::suite
