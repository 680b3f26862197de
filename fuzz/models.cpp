// Record decoding: any answer body, for every record the server sends back
// (and the request bodies). Decoding never throws; what decodes encodes, and
// the encoding decodes to the same record.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common.hpp"
#include "models/codec.hpp"

namespace {

using namespace mw;

template <typename T>
void roundTrip(std::string_view text) {
  const auto decoded = models::decode<T>(text);
  if (!decoded) {
    fuzz::check(!decoded.error().text.empty(), "a decoding error has a text");
    return;
  }
  const auto encoded = models::encode(*decoded);
  fuzz::check(encoded.has_value(), "a decoded record encodes");
  const auto again = models::decode<T>(*encoded);
  fuzz::check(again.has_value(), "an encoded record decodes");
  fuzz::check(*again == *decoded, "decoding the encoding gives the same record");
  // The log encodes records through the same functions.
  log::debug("record", {{"value", *decoded}});
}

}  // namespace

// The first byte picks the record type; the rest is the body.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quietLog();
  if (size == 0) {
    return 0;
  }
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 12) {
    case 0:
      roundTrip<models::ApiNode>(body);
      break;
    case 1:
      roundTrip<std::vector<models::ApiNode>>(body);
      break;
    case 2:
      roundTrip<models::ApiHost>(body);
      break;
    case 3:
      roundTrip<std::vector<models::ApiHost>>(body);
      break;
    case 4:
      roundTrip<models::ExtClient>(body);
      break;
    case 5:
      roundTrip<models::ServerConfig>(body);
      break;
    case 6:
      roundTrip<models::EgressGatewayRequest>(body);
      break;
    case 7:
      roundTrip<models::RelayRequest>(body);
      break;
    case 8:
      roundTrip<models::InetGatewayRequest>(body);
      break;
    case 9:
      roundTrip<models::ExtClientRequest>(body);
      break;
    case 10:
      roundTrip<models::Iface>(body);
      break;
    default:
      roundTrip<models::StunServer>(body);
      break;
  }
  return 0;
}
