#pragma once
// Where a report's text goes as it is made: into a string, or into a file
// descriptor in pieces of kPiece bytes, so that a report as large as the
// run's pairs never sits whole in memory. The first write error is kept and
// later text is dropped; finish() says whether everything arrived.

#include <fmt/format.h>

#include <cstddef>
#include <expected>
#include <iterator>
#include <string>
#include <string_view>

#include "log/error.hpp"

namespace mw::suite {

class TextOut {
 public:
  // Bytes held before they go to the descriptor.
  static constexpr std::size_t kPiece = std::size_t{64} * 1024;

  // Collects everything into into.
  explicit TextOut(std::string& into) : into_(&into) {}
  // Writes to fd (not owned); path names it in errors.
  TextOut(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  TextOut(const TextOut&) = delete;
  TextOut& operator=(const TextOut&) = delete;
  ~TextOut() = default;

  TextOut& operator<<(std::string_view text) {
    buffer().append(text);
    spill();
    return *this;
  }

  template <typename... Args>
  void format(fmt::format_string<Args...> pattern, Args&&... args) {
    fmt::format_to(std::back_inserter(buffer()), pattern, std::forward<Args>(args)...);
    spill();
  }

  // Writes what is held; the first error of any write so far.
  std::expected<void, Error> finish();

 private:
  std::string& buffer() { return into_ != nullptr ? *into_ : held_; }
  void spill() {
    if (into_ == nullptr && held_.size() >= kPiece) {
      (void)finish();
    }
  }

  std::string* into_ = nullptr;
  int fd_ = -1;
  std::string path_;
  std::string held_;
  std::expected<void, Error> status_ = {};
};

}  // namespace mw::suite
