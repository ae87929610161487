// The exclusive file lock: one holder at a time, a second taker refused at
// once with the conflict error, and the lock free again once its holder lets
// it go or ends.
#include "platform/file_lock.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace platform {
namespace {

TEST(FileLock, OneHolderAtATime) {
  testsupport::TempDir dir("tolvern-lock");
  const std::string path = dir.file("x.lock");
  auto first = FileLock::tryExclusive(path);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->held());
  EXPECT_TRUE(std::filesystem::exists(path));

  // Each take opens the file anew, so a second taker in the same process is
  // refused as another process would be.
  auto second = FileLock::tryExclusive(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, ErrorKind::conflict);
  EXPECT_EQ(second.error().message, "locked by another process");

  // Another process is refused too, and sees it free once the holder lets go.
  auto childTakes = [&] {
    const pid_t pid = ::fork();
    if (pid == 0) _exit(FileLock::tryExclusive(path) ? 0 : 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  EXPECT_FALSE(childTakes());
  first->release();
  EXPECT_FALSE(first->held());
  EXPECT_TRUE(childTakes());
  auto again = FileLock::tryExclusive(path);
  EXPECT_TRUE(again);
}

TEST(FileLock, AMissingFolderIsNamed) {
  auto lock = FileLock::tryExclusive("/nonexistent-folder-of-tolvern/x.lock");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().kind, ErrorKind::internal);
  EXPECT_NE(lock.error().message.find("/nonexistent-folder-of-tolvern/x.lock"), std::string::npos);
}

}  // namespace
}  // namespace platform
