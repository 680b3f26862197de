#include "models/json_fields.hpp"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <limits>

namespace mw::models::detail {
namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

[[noreturn]] void mismatch(const Json& value, std::string_view key, std::string_view want) {
  throw DecodeError(
      fmt::format("cannot decode {} into member \"{}\" of type {}", typeName(value), key, want));
}

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string typeName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

const Json* member(const Json& object, std::string_view key) {
  const auto exact = object.find(key);
  if (exact != object.end()) {
    return &*exact;
  }
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (equalFold(it.key(), key)) {
      return &it.value();
    }
  }
  return nullptr;
}

bool beginObject(const Json& value, std::string_view record) {
  if (value.is_null()) {
    return false;
  }
  if (!value.is_object()) {
    throw DecodeError(fmt::format("cannot decode {} into a {} record", typeName(value), record));
  }
  return true;
}

void read(const Json& object, std::string_view key, std::string& out) {
  const Json* value = member(object, key);
  if (value == nullptr || value->is_null()) {
    return;
  }
  if (!value->is_string()) {
    mismatch(*value, key, "string");
  }
  out = value->get<std::string>();
}

void read(const Json& object, std::string_view key, bool& out) {
  const Json* value = member(object, key);
  if (value == nullptr || value->is_null()) {
    return;
  }
  if (!value->is_boolean()) {
    mismatch(*value, key, "bool");
  }
  out = value->get<bool>();
}

void read(const Json& object, std::string_view key, std::int64_t& out) {
  const Json* value = member(object, key);
  if (value == nullptr || value->is_null()) {
    return;
  }
  if (value->is_number_integer()) {
    out = value->get<std::int64_t>();
    return;
  }
  if (value->is_number_unsigned() &&
      value->get<std::uint64_t>() <=
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(value->get<std::uint64_t>());
    return;
  }
  mismatch(*value, key, "int64");
}

void read(const Json& object, std::string_view key, std::int32_t& out) {
  std::int64_t wide = out;
  read(object, key, wide);
  if (wide < std::numeric_limits<std::int32_t>::min() ||
      wide > std::numeric_limits<std::int32_t>::max()) {
    throw DecodeError(fmt::format("number {} overflows member \"{}\" of type int32", wide, key));
  }
  out = static_cast<std::int32_t>(wide);
}

void read(const Json& object, std::string_view key, std::optional<std::vector<std::string>>& out) {
  const Json* value = member(object, key);
  if (value == nullptr || value->is_null()) {
    return;
  }
  if (!value->is_array()) {
    mismatch(*value, key, "list of strings");
  }
  std::vector<std::string> list;
  list.reserve(value->size());
  for (const auto& element : *value) {
    if (element.is_null()) {
      list.emplace_back();
      continue;
    }
    if (!element.is_string()) {
      mismatch(element, key, "list of strings");
    }
    list.push_back(element.get<std::string>());
  }
  out = std::move(list);
}

std::string base64Encode(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned n = (bytes[i] << 16U) | (bytes[i + 1] << 8U) | bytes[i + 2];
    out += kAlphabet[(n >> 18U) & 63U];
    out += kAlphabet[(n >> 12U) & 63U];
    out += kAlphabet[(n >> 6U) & 63U];
    out += kAlphabet[n & 63U];
  }
  if (i + 1 == bytes.size()) {
    const unsigned n = bytes[i] << 16U;
    out += kAlphabet[(n >> 18U) & 63U];
    out += kAlphabet[(n >> 12U) & 63U];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const unsigned n = (bytes[i] << 16U) | (bytes[i + 1] << 8U);
    out += kAlphabet[(n >> 18U) & 63U];
    out += kAlphabet[(n >> 12U) & 63U];
    out += kAlphabet[(n >> 6U) & 63U];
    out += '=';
  }
  return out;
}

std::vector<std::uint8_t> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    throw DecodeError("illegal base64 data: length is not a multiple of 4");
  }
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    std::array<int, 4> v{};
    int pad = 0;
    for (size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      const auto pos = kAlphabet.find(c);
      if (pos == std::string_view::npos || pad > 0) {
        throw DecodeError(fmt::format("illegal base64 data at input byte {}", i + j));
      }
      v[j] = static_cast<int>(pos);
    }
    const unsigned n = (static_cast<unsigned>(v[0]) << 18U) | (static_cast<unsigned>(v[1]) << 12U) |
                       (static_cast<unsigned>(v[2]) << 6U) | static_cast<unsigned>(v[3]);
    out.push_back(static_cast<std::uint8_t>((n >> 16U) & 0xFFU));
    if (pad < 2) {
      out.push_back(static_cast<std::uint8_t>((n >> 8U) & 0xFFU));
    }
    if (pad < 1) {
      out.push_back(static_cast<std::uint8_t>(n & 0xFFU));
    }
  }
  return out;
}

void readBytes(const Json& object, std::string_view key,
               std::optional<std::vector<std::uint8_t>>& out) {
  const Json* value = member(object, key);
  if (value == nullptr || value->is_null()) {
    return;
  }
  if (!value->is_string()) {
    mismatch(*value, key, "Base64 string");
  }
  out = base64Decode(value->get_ref<const std::string&>());
}

OrderedJson bytesJson(const std::optional<std::vector<std::uint8_t>>& bytes) {
  if (!bytes) {
    return nullptr;
  }
  return base64Encode(*bytes);
}

OrderedJson listJson(const std::optional<std::vector<std::string>>& list) {
  if (!list) {
    return nullptr;
  }
  return *list;
}

}  // namespace mw::models::detail
