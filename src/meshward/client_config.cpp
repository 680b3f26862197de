#include "meshward/client_config.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace mw::meshward {
namespace {

enum class Section { None, Interface, Peer };

// wg's own keys, then those wg-quick adds.
constexpr std::array<std::string_view, 8> kInterfaceKeys = {
    "PrivateKey", "ListenPort", "FwMark", "Address", "DNS", "MTU", "Table", "SaveConfig"};
constexpr std::array<std::string_view, 5> kPeerKeys = {"PublicKey", "PresharedKey", "AllowedIPs",
                                                       "Endpoint", "PersistentKeepalive"};
constexpr std::array<std::string_view, 4> kHookKeys = {"PreUp", "PostUp", "PreDown", "PostDown"};

bool sameWord(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& words, std::string_view word) {
  return std::any_of(words.begin(), words.end(),
                     [word](std::string_view known) { return sameWord(known, word); });
}

// The text without any blank, the way wg reads a line.
std::string withoutBlanks(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (std::isspace(static_cast<unsigned char>(c)) == 0) {
      out += c;
    }
  }
  return out;
}

Error refused(std::size_t line, std::string_view what) {
  return errorf("the client configuration is refused: {} (line {})", what, line);
}

}  // namespace

std::expected<void, Error> checkClientConfig(std::string_view text) {
  Section section = Section::None;
  std::size_t number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view raw = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++number;
    raw = raw.substr(0, raw.find('#'));
    const std::string line = withoutBlanks(raw);
    if (line.empty()) {
      continue;
    }
    if (line.front() == '[') {
      if (sameWord(line, "[Interface]")) {
        section = Section::Interface;
      } else if (sameWord(line, "[Peer]")) {
        section = Section::Peer;
      } else {
        return std::unexpected(refused(number, "unknown section " + line));
      }
      continue;
    }
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) {
      return std::unexpected(refused(number, "a line that is not key = value"));
    }
    const std::string key = line.substr(0, equals);
    if (listed(kHookKeys, key)) {
      return std::unexpected(
          refused(number, "key " + key + " would run a command as root on the client"));
    }
    switch (section) {
      case Section::None:
        return std::unexpected(refused(number, "key " + key + " outside of any section"));
      case Section::Interface:
        if (!listed(kInterfaceKeys, key)) {
          return std::unexpected(refused(number, "unknown key " + key + " in [Interface]"));
        }
        break;
      case Section::Peer:
        if (!listed(kPeerKeys, key)) {
          return std::unexpected(refused(number, "unknown key " + key + " in [Peer]"));
        }
        break;
    }
  }
  return {};
}

}  // namespace mw::meshward
