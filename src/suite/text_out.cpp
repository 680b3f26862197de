/*
 * Flushes held text, mid-report through spill() as well as at the end.
 */
#include "suite/text_out.hpp"

#include "config/fd.hpp"

namespace mw::suite {

std::expected<void, Error> TextOut::finish() {
  if (into_ == nullptr && !held_.empty()) {
    if (status_) {
      status_ = config::writeAll(fd_, held_, path_);
    }
    // Cleared after an error too, or held_ would keep growing.
    held_.clear();
  }
  return status_;
}

}  // namespace mw::suite
