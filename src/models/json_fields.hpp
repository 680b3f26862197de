#pragma once
// Member-by-member JSON helpers shared by the records: look-up without regard
// to case (exact key first), strict types, null and absent members leave the
// field at its zero value, Base64 byte lists.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace mw::models {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Thrown by the decoders; turned into an error value by decode().
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace detail {

// The member for key: the exact key first, else the first key equal without regard to case.
const Json* member(const Json& object, std::string_view key);

// Requires an object (or null, which decodes to the zero record).
bool beginObject(const Json& value, std::string_view record);

void read(const Json& object, std::string_view key, std::string& out);
void read(const Json& object, std::string_view key, bool& out);
void read(const Json& object, std::string_view key, std::int64_t& out);
void read(const Json& object, std::string_view key, std::int32_t& out);
void read(const Json& object, std::string_view key, std::optional<std::vector<std::string>>& out);

std::string base64Encode(const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> base64Decode(std::string_view text);  // throws DecodeError
void readBytes(const Json& object, std::string_view key,
               std::optional<std::vector<std::uint8_t>>& out);
OrderedJson bytesJson(const std::optional<std::vector<std::uint8_t>>& bytes);

OrderedJson listJson(const std::optional<std::vector<std::string>>& list);

std::string typeName(const Json& value);

}  // namespace detail
}  // namespace mw::models
