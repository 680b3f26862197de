/*
 * Checks that Fd owns one file descriptor at a time: destruction, move, release and reset must
 * each leave the right descriptors open or closed. A test hands a raw /dev/null descriptor to an
 * Fd in an inner scope and asks the kernel through fcntl whether that number is still open.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "config/fd.hpp"

namespace mw::config {
namespace {

int openNull() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << "open /dev/null: " << errno;
  }
  return fd;
}

bool isOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

bool isClosed(int fd) {
  // Cleared so that an EBADF left by an earlier call cannot be taken for this one's.
  errno = 0;
  return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}

TEST(Fd, ClosesItsDescriptorWhenDestroyed) {
  const int raw = openNull();
  {
    const Fd owner(raw);
    EXPECT_EQ(owner.get(), raw);
    EXPECT_TRUE(isOpen(raw));
  }
  EXPECT_TRUE(isClosed(raw));
}

TEST(Fd, MoveLeavesTheSourceEmptyAndTheTargetOwning) {
  const int raw = openNull();
  {
    Fd source(raw);
    {
      const Fd target(std::move(source));
      EXPECT_EQ(target.get(), raw);
      EXPECT_EQ(source.get(), -1);  // NOLINT(*-use-after-move,*Move): checked
    }
    // Checked while source is still alive, so the close came from target's destructor.
    EXPECT_TRUE(isClosed(raw));
  }
}

TEST(Fd, MoveAssignmentClosesWhatTheTargetHeld) {
  const int first = openNull();
  const int second = openNull();
  {
    Fd target(first);
    Fd source(second);
    target = std::move(source);
    // Both Fds are still alive here: the assignment itself closed the first descriptor.
    EXPECT_TRUE(isClosed(first));
    EXPECT_EQ(target.get(), second);
    EXPECT_EQ(source.get(), -1);  // NOLINT(*-use-after-move,*Move): checked
    EXPECT_TRUE(isOpen(second));
  }
  EXPECT_TRUE(isClosed(second));
}

TEST(Fd, ReleaseHandsTheDescriptorOverOpen) {
  const int raw = openNull();
  int released = -1;
  {
    Fd owner(raw);
    released = owner.release();
    EXPECT_EQ(owner.get(), -1);
  }
  EXPECT_EQ(released, raw);
  EXPECT_TRUE(isOpen(raw));
  // After release() no Fd closes the descriptor, so the test must.
  EXPECT_EQ(::close(raw), 0);
}

TEST(Fd, ResetClosesTheOldDescriptorAndOwnsTheNew) {
  const int first = openNull();
  const int second = openNull();
  {
    Fd owner(first);
    owner.reset(second);
    EXPECT_TRUE(isClosed(first));
    EXPECT_EQ(owner.get(), second);
    owner.reset();
    EXPECT_TRUE(isClosed(second));
    EXPECT_EQ(owner.get(), -1);
  }
}

}  // namespace
}  // namespace mw::config
