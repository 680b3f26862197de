// The check of a downloaded client configuration: any text.
//
// Input: the configuration text itself.

#include "meshward/client_config.hpp"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common.hpp"

namespace {

// The line as wg reads it: comment cut off, blanks removed, in lower case.
std::string normalised(std::string_view line) {
  // Without a "#", find returns npos and the whole line stays. " PostUp = x # y" ends up as
  // "postup=x".
  line = line.substr(0, line.find('#'));
  std::string out;
  for (const char c : line) {
    if (std::isspace(static_cast<unsigned char>(c)) == 0) {
      // The casts are needed because isspace and tolower are undefined for negative char values,
      // which arbitrary input contains. Values are lowered too, so a normalised key serves to show
      // that one is present, not to compare it.
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return out;
}

// A missing key and a key without a value both give an empty string, so callers learn only whether
// something was set. The key is passed with its "=", so that a longer setting name does not match.
std::string valueOf(const std::string& line, std::string_view key) {
  return line.starts_with(key) ? line.substr(key.size()) : std::string();
}

// Expects a normalised line: "PostUp = x" as written would match none of these lower-case
// prefixes.
bool setsHook(const std::string& line) {
  for (const std::string_view hook : {"preup=", "postup=", "predown=", "postdown="}) {
    if (line.starts_with(hook)) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mw;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto checked = meshward::checkClientConfig(text);
  if (!checked) {
    const std::string& refusal = checked.error().text;
    fuzz::check(refusal.starts_with("the client configuration is refused: "),
                "a refusal says what was refused");
    fuzz::check(refusal.ends_with(")"), "a refusal names its line");
    // A line may hold the private key: no refusal repeats a key, that is a
    // run of 40 or more base64 characters (the refusal's fixed words have no
    // such run, so they may be quoted by a line without harm).
    const auto base64 = [](char c) {
      // The padding "=" is left out, which still leaves 43 characters in a row for a 32-byte key,
      // above the limit of 40.
      return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '/';
    };
    // The header has no increment: i moves by one over other characters and jumps to the end of a
    // run, so no run is examined twice or from its middle.
    for (std::size_t i = 0; i < text.size();) {
      if (!base64(text[i])) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < text.size() && base64(text[j])) {
        ++j;
      }
      if (j - i >= 40) {
        fuzz::check(refusal.find(text.substr(i, j - i)) == std::string::npos,
                    "a refusal never repeats a key");
      }
      i = j;
    }
    return 0;
  }
  enum { None, Interface, Peer } section = None;
  bool privateKey = false;
  bool address = false;
  bool peerKey = false;
  bool allowed = false;
  bool endpoint = false;
  bool completePeer = false;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string line = normalised(rest.substr(0, end));
    // A last line without a line feed leaves rest empty, which ends the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    fuzz::check(!setsHook(line), "no accepted configuration sets a hook");
    fuzz::check(line.empty() || line == "[interface]" || line == "[peer]" ||
                    line.find('=') != std::string::npos,
                "every accepted line is a section, a setting or nothing");
    if (line == "[interface]" || line == "[peer]") {
      // A header closes the section before it, so that peer is judged before its flags are
      // cleared. One complete peer is enough, and a later incomplete one does not undo it;
      // clearing the flags keeps two half-filled peers from counting as a whole one.
      completePeer = completePeer || (section == Peer && peerKey && allowed && endpoint);
      section = line == "[peer]" ? Peer : Interface;
      peerKey = allowed = endpoint = false;
      continue;
    }
    if (section == Interface) {
      // Unlike the peer flags, these two are never cleared, so they add up over all interface
      // sections.
      privateKey = privateKey || !valueOf(line, "privatekey=").empty();
      address = address || !valueOf(line, "address=").empty();
      if (line.starts_with("dns=")) {
        for (const char c : valueOf(line, "dns=")) {
          fuzz::check(
              std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == '.' || c == ':' || c == ',',
              "an accepted DNS lists addresses only");
        }
      }
    } else if (section == Peer) {
      peerKey = peerKey || !valueOf(line, "publickey=").empty();
      allowed = allowed || !valueOf(line, "allowedips=").empty();
      endpoint = endpoint || !valueOf(line, "endpoint=").empty();
    }
  }
  // No header follows the last section, so it is judged here.
  completePeer = completePeer || (section == Peer && peerKey && allowed && endpoint);
  fuzz::check(privateKey && address, "an accepted configuration has a private key and address");
  fuzz::check(completePeer, "an accepted configuration has a peer to reach");
  return 0;
}
