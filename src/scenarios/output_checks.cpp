/*
 * Turns the text that commands such as ping and wg print into answers for the scenarios. Address
 * and range checks split the text with outputEntries, while wgPeerLines applies the same split
 * line by line for peerCarrying and peerValue to search. No state is kept between calls, and text
 * that does not parse gives no match or an empty string, not an error.
 */
#include "scenarios/output_checks.hpp"

#include "meshward/ip.hpp"

namespace mw::scenarios {
namespace {

// Equal text matches even when it does not parse. Otherwise the parsed values decide, so two
// spellings of one IPv6 address can match.
bool sameAddress(std::string_view a, std::string_view b) {
  if (a == b) {
    return true;
  }
  const auto left = meshward::parseAddress(a);
  const auto right = meshward::parseAddress(b);
  return left && right && *left == *right;
}

bool sameRange(std::string_view a, std::string_view b) {
  if (a == b) {
    return true;
  }
  const auto left = meshward::parseCidr(a);
  const auto right = meshward::parseCidr(b);
  return left && right && *left == *right;
}

}  // namespace

// The entries are views into output, so its buffer must outlive them.
std::vector<std::string_view> outputEntries(std::string_view output) {
  std::vector<std::string_view> entries;
  size_t start = 0;
  auto isSeparator = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == ',';
  };
  // Runs one step past the end so that the last entry is closed without a trailing separator.
  for (size_t i = 0; i <= output.size(); ++i) {
    if (i == output.size() || isSeparator(output[i])) {
      if (i > start) {
        entries.push_back(output.substr(start, i - start));
      }
      start = i + 1;
    }
  }
  return entries;
}

bool listsAddress(std::string_view output, std::string_view address) {
  const std::string_view wanted = address.substr(0, address.find('/'));
  if (wanted.empty()) {
    return false;
  }
  for (const auto entry : outputEntries(output)) {
    if (sameAddress(entry.substr(0, entry.find('/')), wanted)) {
      return true;
    }
  }
  return false;
}

bool listsRange(std::string_view output, std::string_view cidr) {
  if (cidr.empty()) {
    return false;
  }
  for (const auto entry : outputEntries(output)) {
    if (sameRange(entry, cidr)) {
      return true;
    }
  }
  return false;
}

std::string trimOneNewline(std::string_view output) {
  if (!output.empty() && output.back() == '\n') {
    output.remove_suffix(1);
  }
  return std::string(output);
}

std::vector<WgPeerLine> wgPeerLines(std::string_view output) {
  std::vector<WgPeerLine> lines;
  while (!output.empty()) {
    const size_t end = output.find('\n');
    const std::string_view line = output.substr(0, end);
    // Without the npos case, end + 1 would wrap to 0 and an unterminated last line would be read
    // forever.
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    const auto entries = outputEntries(line);
    if (entries.empty()) {
      continue;
    }
    WgPeerLine peer{std::string(entries.front()), {}};
    for (size_t i = 1; i < entries.size(); ++i) {
      peer.values.emplace_back(entries[i]);
    }
    lines.push_back(std::move(peer));
  }
  return lines;
}

std::string peerCarrying(std::string_view allowedIps, std::string_view address) {
  const auto target = meshward::parseAddress(address);
  if (!target) {
    return "";
  }
  std::string best;
  // Starts below 0 so that a /0 range can win; on equal lengths the first peer stays.
  int longest = -1;
  for (const auto& peer : wgPeerLines(allowedIps)) {
    for (const auto& value : peer.values) {
      const auto range = meshward::parseCidr(value);
      if (range && range->contains(*target) && range->prefixLength > longest) {
        longest = range->prefixLength;
        best = peer.key;
      }
    }
  }
  return best;
}

std::string peerValue(std::string_view output, std::string_view key) {
  for (const auto& peer : wgPeerLines(output)) {
    if (peer.key == key && !peer.values.empty()) {
      return peer.values.front();
    }
  }
  return "";
}

std::string endpointHost(std::string_view endpoint) {
  if (endpoint.starts_with('[')) {
    const size_t close = endpoint.find(']');
    // For "[fd00::1]:51821" close is 8, so 7 characters are taken from index 1.
    return std::string(endpoint.substr(1, close == std::string_view::npos ? close : close - 1));
  }
  return std::string(endpoint.substr(0, endpoint.rfind(':')));
}

PingOutcome pingVerdict(std::string_view output, LossRule rule) {
  // A limit of 20 tries 10% and 20%; a limit of 0 skips the loop.
  for (int percent = 10; percent <= rule.lossyUpTo; percent += 10) {
    if (output.find(", " + std::to_string(percent) + "% packet loss") != std::string_view::npos) {
      return PingOutcome::Lossy;
    }
  }
  // The leading comma and space keep "100% packet loss" from matching as 0%.
  if (output.find(", 0% packet loss") != std::string_view::npos) {
    return PingOutcome::Passed;
  }
  return PingOutcome::Failed;
}

}  // namespace mw::scenarios
