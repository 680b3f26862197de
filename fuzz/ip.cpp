// Address and CIDR parsing, the range arithmetic, and getNextIP over any
// current address and exclusion set.
//
// Input: one flag byte (bit 0: the IPv6 network), then lines: the first is
// the text to parse and the current address, every further line an address
// that counts as taken.

#include "meshward/ip.hpp"

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "common.hpp"
#include "scenarios/peer_update.hpp"

namespace {

using namespace mw;
using meshward::Cidr;
using meshward::IpAddress;

// Feeds arbitrary text to the address and CIDR parsers and to getNextIP, and aborts when a result
// breaks a property it must have. The entry point cuts the input into a network name, a current
// address and a set of taken addresses. The same first line goes through all three checks, whether
// it is an address, a range or neither. The parsers are checked first, because checkNextIp then
// relies on parseCidr to judge the answer of getNextIP.
void checkAddress(std::string_view text) {
  const auto parsed = meshward::parseAddress(text);
  if (!parsed) {
    fuzz::check(parsed.error().text == "invalid IP address: " + std::string(text),
                "an address error names the text");
    return;
  }
  // The printed text may be spelled differently from the input, so the parsed values are compared
  // and not the texts.
  const auto again = meshward::parseAddress(parsed->toString());
  fuzz::check(again && *again == *parsed, "an address's text parses back to it");
  // An address without a successor skips both checks.
  if (const auto next = parsed->next()) {
    fuzz::check(*parsed < *next, "the next address is larger");
    fuzz::check(next->prev() == *parsed, "prev undoes next");
  }
}

void checkCidr(std::string_view text) {
  const auto parsed = meshward::parseCidr(text);
  if (!parsed) {
    fuzz::check(parsed.error().text == "invalid CIDR address: " + std::string(text),
                "a CIDR error names the text");
    return;
  }
  const Cidr& cidr = *parsed;
  fuzz::check(cidr.prefixLength >= 0 && cidr.prefixLength <= cidr.address.bitLength(),
              "the prefix length fits the family");
  const auto again = meshward::parseCidr(cidr.toString());
  fuzz::check(again && *again == cidr, "a range's text parses back to it");
  fuzz::check(cidr.contains(cidr.address), "a range contains its own address");
  fuzz::check(cidr.contains(cidr.network()) && cidr.contains(cidr.broadcast()),
              "a range contains its first and last address");
  fuzz::check(cidr.network() <= cidr.address && cidr.address <= cidr.broadcast(),
              "the address lies between the first and the last");
  fuzz::check(cidr.masked().network() == cidr.network(), "masking keeps the network");
}

void checkNextIp(const std::string& current, const std::set<std::string>& excluded,
                 const std::string& network) {
  const std::string next = scenarios::getNextIP(current, excluded, network);
  // An empty answer means that no address was given. It is accepted as it is; whether a free one
  // existed is not examined.
  if (next.empty()) {
    return;
  }
  const auto from = meshward::parseCidr(current);
  const auto got = meshward::parseCidr(next);
  // These two checks abort on failure, which is what allows from and got to be dereferenced below.
  fuzz::check(from.has_value(), "an address comes only from a range that parses");
  fuzz::check(got.has_value(), "the next address parses");
  fuzz::check(got->prefixLength == from->prefixLength, "the prefix length is kept");
  fuzz::check(from->masked().contains(got->address), "the next address is inside the range");
  // The set holds the input lines as written, while the answer is compared in its printed form
  // without the prefix length. A taken address in another spelling is therefore not counted
  // against the answer here.
  fuzz::check(!excluded.contains(got->address.toString()), "the next address is not taken");
  if (got->address.is4() && from->prefixLength <= 30) {
    fuzz::check(got->address != from->network() && got->address != from->broadcast(),
                "an IPv4 address is neither the network nor the broadcast address");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quietLog();
  if (size == 0) {
    return 0;
  }
  const std::string network = (data[0] & 1U) != 0 ? scenarios::kIpv6Network : "harbor";
  // The test for size zero above must stay first: it guards the read of data[0] and keeps size - 1
  // from wrapping around.
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t eol = rest.find('\n');
  const std::string current(rest.substr(0, eol));
  std::set<std::string> excluded;
  if (eol != std::string_view::npos) {
    std::string_view lines = rest.substr(eol + 1);
    while (!lines.empty()) {
      const std::size_t end = lines.find('\n');
      // An empty line in the middle adds an empty string to the set, while a line feed at the very
      // end adds nothing.
      excluded.emplace(lines.substr(0, end));
      lines = end == std::string_view::npos ? std::string_view() : lines.substr(end + 1);
    }
  }
  checkAddress(current);
  checkCidr(current);
  checkNextIp(current, excluded, network);
  return 0;
}
