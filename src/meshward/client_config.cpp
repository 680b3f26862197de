#include "meshward/client_config.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string>

#include "meshward/ip.hpp"

namespace mw::meshward {
namespace {

enum class Section { None, Interface, Peer };

// wg's own keys, then those wg-quick adds.
constexpr std::array<std::string_view, 8> kInterfaceKeys = {
    "PrivateKey", "ListenPort", "FwMark", "Address", "DNS", "MTU", "Table", "SaveConfig"};
constexpr std::array<std::string_view, 5> kPeerKeys = {"PublicKey", "PresharedKey", "AllowedIPs",
                                                       "Endpoint", "PersistentKeepalive"};
constexpr std::array<std::string_view, 4> kHookKeys = {"PreUp", "PostUp", "PreDown", "PostDown"};

// Longest word a refusal repeats; a key's own text is shown only when it is a
// short word of letters, so a stray key or secret never reaches a log.
constexpr std::size_t kLongestShownWord = 24;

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

bool showable(std::string_view word) {
  return !word.empty() && word.size() <= kLongestShownWord &&
         std::all_of(word.begin(), word.end(),
                     [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; });
}

// How a refusal names a key: by its text when that is a plain word.
std::string keyName(std::string_view key) {
  return showable(key) ? "key " + std::string(key) : std::string("a key");
}

std::string unknownKey(std::string_view key) {
  return showable(key) ? "unknown key " + std::string(key) : std::string("an unknown key");
}

Error refused(std::size_t line, std::string_view what) {
  return errorf("the client configuration is refused: {} (line {})", what, line);
}

// DNS must list IP addresses only: wg-quick would hand any other word to
// resolvconf as a search domain.
bool onlyAddresses(std::string_view list) {
  while (true) {
    const std::size_t comma = list.find(',');
    if (!parseAddress(list.substr(0, comma))) {
      return false;
    }
    if (comma == std::string_view::npos) {
      return true;
    }
    list = list.substr(comma + 1);
  }
}

// What one section holds of the keys a tunnel cannot do without.
struct Seen {
  std::size_t line = 0;  // of the section's header
  bool privateKey = false, address = false;
  bool publicKey = false, allowedIps = false, endpoint = false;
};

}  // namespace

std::expected<void, Error> checkClientConfig(std::string_view text) {
  Section section = Section::None;
  std::optional<Seen> interface;
  std::optional<Seen> peer;          // the section being read
  std::optional<Seen> completePeer;  // the first peer with all it needs
  std::size_t firstPeerLine = 0;
  std::size_t number = 0;
  const auto closePeer = [&] {
    if (peer && peer->publicKey && peer->allowedIps && peer->endpoint && !completePeer) {
      completePeer = peer;
    }
    peer.reset();
  };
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
      closePeer();
      if (sameWord(line, "[Interface]")) {
        section = Section::Interface;
        if (!interface) {
          interface = Seen{number};
        }
      } else if (sameWord(line, "[Peer]")) {
        section = Section::Peer;
        peer = Seen{number};
        firstPeerLine = firstPeerLine == 0 ? number : firstPeerLine;
      } else {
        const std::string name = line.back() == ']' ? line.substr(1, line.size() - 2) : "";
        return std::unexpected(refused(
            number, showable(name) ? "unknown section [" + name + "]" : "an unknown section"));
      }
      continue;
    }
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) {
      return std::unexpected(refused(number, "a line that is not key = value"));
    }
    const std::string key = line.substr(0, equals);
    const std::string value = line.substr(equals + 1);
    if (listed(kHookKeys, key)) {
      return std::unexpected(
          refused(number, "key " + key + " would run a command as root on the client"));
    }
    switch (section) {
      case Section::None:
        return std::unexpected(refused(number, keyName(key) + " outside of any section"));
      case Section::Interface:
        if (!listed(kInterfaceKeys, key)) {
          return std::unexpected(refused(number, unknownKey(key) + " in [Interface]"));
        }
        if (sameWord(key, "DNS") && !onlyAddresses(value)) {
          return std::unexpected(
              refused(number, "key " + key + " lists something else than IP addresses"));
        }
        interface->privateKey |= sameWord(key, "PrivateKey") && !value.empty();
        interface->address |= sameWord(key, "Address") && !value.empty();
        break;
      case Section::Peer:
        if (!listed(kPeerKeys, key)) {
          return std::unexpected(refused(number, unknownKey(key) + " in [Peer]"));
        }
        peer->publicKey |= sameWord(key, "PublicKey") && !value.empty();
        peer->allowedIps |= sameWord(key, "AllowedIPs") && !value.empty();
        peer->endpoint |= sameWord(key, "Endpoint") && !value.empty();
        break;
    }
  }
  closePeer();
  // A file without both halves of a tunnel brings up nothing worth testing.
  if (!interface) {
    return std::unexpected(refused(number, "no [Interface] section"));
  }
  if (!interface->privateKey || !interface->address) {
    return std::unexpected(refused(
        interface->line,
        std::string("[Interface] without ") + (!interface->privateKey ? "PrivateKey" : "Address")));
  }
  if (!completePeer) {
    return std::unexpected(refused(firstPeerLine == 0 ? number : firstPeerLine,
                                   firstPeerLine == 0
                                       ? "no [Peer] section"
                                       : "no [Peer] with PublicKey, AllowedIPs and Endpoint"));
  }
  return {};
}

}  // namespace mw::meshward
