#pragma once
// How a wrapper turns the request core's "nothing" (already logged there)
// into an error that says what was not done.

#include <expected>
#include <optional>
#include <utility>

#include "log/error.hpp"

namespace mw::meshward::detail {

// The decoded answer, or error when there is none.
template <typename T>
std::expected<T, Error> answerOr(std::optional<T> answer, Error error) {
  if (!answer) {
    return std::unexpected(std::move(error));
  }
  return std::move(*answer);
}

// Success when the server accepted the request (its answer is not needed),
// error otherwise.
template <typename T>
std::expected<void, Error> acceptedOr(const std::optional<T>& answer, Error error) {
  if (!answer) {
    return std::unexpected(std::move(error));
  }
  return {};
}

}  // namespace mw::meshward::detail
