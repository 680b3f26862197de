/*
 * Builds a lab's host-side names from its own name, and maps address blocks to addresses and back.
 * The builders and the two ownership tests share the same prefixes, so a change to one side must
 * reach the other, or a lab stops recognising what it made. An empty name selects the default
 * lab's fixed names; otherwise stem() supplies the common start. The builders do not check the
 * name, so checkLabName has to come first.
 */
#include "lab/lab_names.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace mw::lab {
namespace {

constexpr const char* kDefaultNamespacePrefix = "mwlab-";
constexpr const char* kDefaultBridge = "mwlab0";
constexpr const char* kDefaultLinkPrefix = "mwlv";
constexpr const char* kDefaultTable = "mwlab";
// Has to stay equal to kDefaultLabDir in layout.hpp, the fallback for a description that names no
// folder.
constexpr const char* kDefaultDir = "/run/meshward-lab";

// "mw-NAME": the bridge, and with "-" after it the start of the lab's
// namespaces and links.
std::string stem(std::string_view lab) {
  return "mw-" + std::string(lab);
}

}  // namespace

std::expected<void, Error> checkLabName(std::string_view name) {
  if (name.empty()) {
    return {};
  }
  const bool letters = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
  // The empty name has already returned, so front() has a character to read. "1a" passes all_of
  // but is refused here.
  if (!letters || name.front() < 'a' || name.front() > 'z') {
    return std::unexpected(
        errorf("the lab name \"{}\" is not valid: use lowercase letters and digits, starting with "
               "a letter",
               name));
  }
  if (name.size() > kMaxLabNameLength) {
    return std::unexpected(
        errorf("the lab name \"{}\" is too long: the lab's interface names leave room for {} "
               "characters",
               name, kMaxLabNameLength));
  }
  return {};
}

std::string labTitle(std::string_view lab) {
  return lab.empty() ? std::string("the default lab") : "lab " + std::string(lab);
}

std::string namespaceName(std::string_view lab, std::string_view machine) {
  return (lab.empty() ? std::string(kDefaultNamespacePrefix) : stem(lab) + "-") +
         std::string(machine);
}

std::string bridgeName(std::string_view lab) {
  return lab.empty() ? std::string(kDefaultBridge) : stem(lab);
}

std::string hostLinkName(std::string_view lab, int index) {
  return (lab.empty() ? std::string(kDefaultLinkPrefix) : stem(lab) + "-") + std::to_string(index);
}

std::string nftTableName(std::string_view lab) {
  return lab.empty() ? std::string(kDefaultTable) : "mw_" + std::string(lab);
}

std::string defaultLabDir(std::string_view lab) {
  return lab.empty() ? std::string(kDefaultDir) : std::string(kDefaultDir) + "-" + std::string(lab);
}

// Depends on the lab's name and not on the folder in use, so commands given different folders for
// one lab still meet at the same lock.
std::string labLockPath(std::string_view lab) {
  return defaultLabDir(lab) + ".lock";
}

bool labOwnsNamespace(std::string_view lab, std::string_view netns) {
  return netns.starts_with(lab.empty() ? std::string(kDefaultNamespacePrefix) : stem(lab) + "-");
}

bool labOwnsLink(std::string_view lab, std::string_view link) {
  if (lab.empty()) {
    return link == kDefaultBridge || link.starts_with(kDefaultLinkPrefix);
  }
  // The "-" keeps lab "n1" from claiming "mw-n10-3"; the bare stem is the bridge.
  return link == stem(lab) || link.starts_with(stem(lab) + "-");
}

std::string blockAddress(int block, int host) {
  return fmt::format("198.{}.{}.{}", 18 + block / 256, block % 256, host);
}

int blockOf(std::string_view address) {
  const std::string text(address.substr(0, address.find('/')));
  in_addr parsed{};
  if (inet_pton(AF_INET, text.c_str(), &parsed) != 1) {
    return -1;
  }
  const std::uint32_t value = ntohl(parsed.s_addr);
  if ((value >> 17) != (0xC6120000U >> 17)) {  // 198.18.0.0/15
    return -1;
  }
  return static_cast<int>((value >> 8) & 0x1FFU);
}

std::expected<int, Error> freeBlock(const std::vector<std::string>& hostAddresses) {
  std::set<int> taken;
  for (const auto& address : hostAddresses) {
    taken.insert(blockOf(address));
  }
  // Addresses outside the range put -1 in the set, which does not disturb a scan that starts at 1.
  for (int block = 1; block < kBlocks; ++block) {
    if (!taken.contains(block)) {
      return block;
    }
  }
  return std::unexpected(Error{"every /24 of 198.18.0.0/15 is in use on this host"});
}

}  // namespace mw::lab
