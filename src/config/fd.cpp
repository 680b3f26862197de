#include "config/fd.hpp"

#include <unistd.h>

#include <utility>

namespace mw::config {

Fd::Fd(Fd&& other) noexcept : fd_(other.release()) {}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset(other.release());
  }
  return *this;
}

Fd::~Fd() {
  reset();
}

int Fd::release() noexcept {
  return std::exchange(fd_, -1);
}

void Fd::reset(int fd) noexcept {
  const int old = std::exchange(fd_, fd);
  if (old >= 0) {
    ::close(old);
  }
}

}  // namespace mw::config
