#include "core/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace core {
namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Each pipe end is a real descriptor, so whether the holder closed it is read
// back from the system.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) == 0) {
      read = p[0];
      write = p[1];
    }
  }
};

TEST(UniqueFdTest, ClosesWhatItHoldsOnceWhenItEnds) {
  Pipe p;
  ASSERT_GE(p.read, 0);
  {
    UniqueFd a(p.read);
    EXPECT_TRUE(a);
    EXPECT_EQ(a.get(), p.read);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move): a moved-from holder is empty
    EXPECT_TRUE(IsOpen(p.read));
  }
  EXPECT_FALSE(IsOpen(p.read));
  ::close(p.write);
}

TEST(UniqueFdTest, ResetAssignAndReleaseHandOverOwnership) {
  Pipe p;
  ASSERT_GE(p.read, 0);
  UniqueFd a(p.read);
  UniqueFd b(p.write);
  a = std::move(b);  // the read end closes, the write end moves over
  EXPECT_FALSE(IsOpen(p.read));
  EXPECT_EQ(a.get(), p.write);

  const int given = a.Release();
  EXPECT_EQ(given, p.write);
  EXPECT_FALSE(a);
  a.Reset();  // holds nothing: closes nothing
  EXPECT_TRUE(IsOpen(p.write));

  a.Reset(given);
  a.Reset();
  EXPECT_FALSE(IsOpen(p.write));
  EXPECT_FALSE(a);
}

}  // namespace
}  // namespace core
