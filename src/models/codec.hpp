#pragma once
// Encoding and decoding of whole documents. Decoding failures come back as
// error values; nothing thrown by the JSON library leaves here.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "log/error.hpp"
#include "models/api_host.hpp"
#include "models/api_node.hpp"
#include "models/ext_client.hpp"
#include "models/json_fields.hpp"
#include "models/requests.hpp"
#include "models/server_config.hpp"

namespace mw::models {

namespace detail {

template <typename T>
void decodeValue(const Json& in, T& out) {
  from_json(in, out);
}

template <typename T>
void decodeValue(const Json& in, std::vector<T>& out) {
  out.clear();
  if (in.is_null()) {
    return;
  }
  if (!in.is_array()) {
    throw DecodeError("cannot decode " + typeName(in) + " into a list");
  }
  out.reserve(in.size());
  for (const auto& element : in) {
    T value{};
    decodeValue(element, value);
    out.push_back(std::move(value));
  }
}

}  // namespace detail

// Decodes a JSON document into T (a record or a list of records). The JSON
// value null gives T with all fields at their zero values.
template <typename T>
std::expected<T, Error> decode(std::string_view text) {
  try {
    const Json document = Json::parse(text);
    T value{};
    detail::decodeValue(document, value);
    return value;
  } catch (const DecodeError& e) {
    return std::unexpected(Error{e.what()});
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(Error{e.what()});
  }
}

// Encodes a record, a list of records or a text as one JSON document.
template <typename T>
std::expected<std::string, Error> encode(const T& value) {
  try {
    // The document exists before the record is written into it, so a to_json
    // that throws half-way leaves a value that its destructor can free whole.
    OrderedJson document;
    OrderedJson::json_serializer<T, void>::to_json(document, value);
    // Invalid UTF-8 in a text is replaced rather than failing the request.
    return document.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(Error{e.what()});
  }
}

}  // namespace mw::models
