// The classification of machine output: entry matching of addresses and
// ranges, ping summaries and the exit-address check of the internet gateway.
//
// Input: the expected address or range, a line feed, then the output.

#include "scenarios/output_checks.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common.hpp"
#include "meshward/ip.hpp"
#include "scenarios/internet_gateway.hpp"
#include "scenarios/ping.hpp"

namespace {

using namespace mw;
using scenarios::PingOutcome;

// Runs arbitrary text through the classifiers of machine output and checks that their answers
// agree with each other, as there is no reference answer to compare with. The entry point splits
// the input at its first line feed: checkEntries gets both halves, checkExit the second, and
// checkPing the undivided input. The separators listed here are the ones outputEntries must never
// leave inside an entry, so the two have to change together.
bool isSeparator(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == ',';
}

void checkEntries(std::string_view wanted, std::string_view output) {
  for (const auto entry : scenarios::outputEntries(output)) {
    fuzz::check(!entry.empty(), "no empty entry");
    for (const char c : entry) {
      fuzz::check(!isSeparator(c), "an entry holds no separator");
    }
  }
  const bool address = scenarios::listsAddress(output, wanted);
  const bool range = scenarios::listsRange(output, wanted);
  const std::string_view addressPart = wanted.substr(0, wanted.find('/'));
  if (range && !addressPart.empty()) {
    fuzz::check(address, "a listed range also lists its address");
  }
  // Expected text with a blank or comma in it spans several entries, so it cannot be required to
  // match itself.
  const bool oneEntry = !wanted.empty() && std::none_of(wanted.begin(), wanted.end(), isSeparator);
  if (oneEntry) {
    fuzz::check(scenarios::listsRange(wanted, wanted), "an entry lists itself as a range");
    if (!addressPart.empty()) {
      fuzz::check(scenarios::listsAddress(wanted, wanted), "an entry lists its own address");
    }
  }
}

void checkPing(std::string_view output) {
  // One output is judged under three loss limits. The checks form a chain from strict to lenient:
  // what does not fail without loss must not fail the peer check, and what does not fail that must
  // not fail the mesh check.
  const PingOutcome mesh = scenarios::pingVerdict(output, scenarios::kMeshLoss);
  const PingOutcome peer = scenarios::pingVerdict(output, scenarios::kPeerLoss);
  const PingOutcome none = scenarios::pingVerdict(output, scenarios::kNoLoss);
  // Every echo answered passes under any rule; a stricter rule passes no more.
  if (none != PingOutcome::Failed) {
    fuzz::check(none == PingOutcome::Passed, "without accepted loss there is no warning");
    fuzz::check(peer != PingOutcome::Failed, "what passes without loss passes the peer check");
  }
  // The peer check tolerates less loss than the mesh check.
  if (peer != PingOutcome::Failed) {
    fuzz::check(mesh != PingOutcome::Failed, "what passes the peer check passes the mesh check");
  }
  const std::string trimmed = scenarios::trimOneNewline(output);
  // Adding one on the left avoids output.size() - 1, which would wrap around for an empty output.
  fuzz::check(trimmed.size() + 1 >= output.size(), "at most one line feed is trimmed");
}

void checkExit(const std::string& output) {
  const auto addresses = scenarios::exitAddresses(output);
  const auto firstLine = output.substr(0, output.find('\n'));
  // Both branches together require that an address is seen exactly when the first line parses as
  // one.
  if (addresses.seen) {
    fuzz::check(meshward::parseAddress(firstLine).has_value(), "the seen address is line one");
  } else {
    fuzz::check(!meshward::parseAddress(firstLine).has_value(), "line one is not an address");
  }
  for (const auto& address : {addresses.seen, addresses.own}) {
    if (address && address->is6()) {
      const auto bytes = address->bytes();
      const bool mapped =
          std::all_of(bytes.begin(), bytes.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
          bytes[10] == 0xff && bytes[11] == 0xff;
      fuzz::check(!mapped, "an IPv4-mapped address comes back as IPv4");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quietLog();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t eol = input.find('\n');
  const std::string_view wanted = input.substr(0, eol);
  // Without a line feed the whole input is the expected text and the output is empty.
  const std::string_view output =
      eol == std::string_view::npos ? std::string_view() : input.substr(eol + 1);
  checkEntries(wanted, output);
  checkPing(input);
  checkExit(std::string(output));
  return 0;
}
