#pragma once
// The few DigitalOcean API v2 calls the harness makes. Each call is
// self-contained: a fresh request with the given token, nothing kept.
//
// The API is reached at https://api.digitalocean.com unless the environment
// variable DIGITALOCEAN_API_URL names another base URL (the tests and the lab
// point it at a substitute server on loopback).

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "log/error.hpp"

namespace mw::cloud {

inline constexpr std::string_view DefaultApiUrl = "https://api.digitalocean.com";
inline constexpr std::string_view ApiUrlVariable = "DIGITALOCEAN_API_URL";

// Base URL of the API without a trailing slash.
std::string apiBaseUrl();

// Sends method to base URL + path (path includes any query) with the token
// as bearer credentials. A 2xx answer gives its body parsed as JSON (null
// for an empty body); anything else an error naming method, URL and status,
// with the API's own message when the answer carries one.
std::expected<nlohmann::json, Error> call(std::string_view method, const std::string& path,
                                          const std::string& token);

}  // namespace mw::cloud
