#pragma once
// An owned POSIX file descriptor: closed when its owner goes, handed on by
// moving, never copied. -1 stands for "none".

namespace mw::config {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept;
  Fd& operator=(Fd&& other) noexcept;
  ~Fd();

  // The descriptor, still owned; -1 for none.
  [[nodiscard]] int get() const noexcept { return fd_; }
  // Whether a descriptor is held.
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }

  // Gives the descriptor up without closing it; the owner is empty afterwards.
  [[nodiscard]] int release() noexcept;

  // Closes the descriptor held, if any, and owns fd from now on.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

}  // namespace mw::config
