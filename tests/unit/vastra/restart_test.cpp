// Restart in place: the new program runs in the same process with the same
// arguments and environment and none of the old one's descriptors; a missing
// program is reported, not fatal.
#include "vastra/selfupdate/restart.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace {

TEST(RestartInPlace, KeepsPidArgumentsAndEnvironment) {
  char dir[] = "/tmp/restart-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string out = std::string(dir) + "/out";
  std::string script = std::string(dir) + "/new.sh";
  {
    std::ofstream f(script);
    f << "#!/bin/sh\nopen=no; [ -e /proc/$$/fd/$HELD_FD ] && open=yes\n"
         "echo \"$$|$1|$2|$RESTART_TEST_VALUE|$open\" > \"$OUT_FILE\"\n";
  }
  chmod(script.c_str(), 0755);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("RESTART_TEST_VALUE", "kept", 1);
    setenv("OUT_FILE", out.c_str(), 1);
    // A descriptor the old program held open, without close-on-exec.
    int held = ::open("/dev/null", O_RDONLY);
    setenv("HELD_FD", std::to_string(held).c_str(), 1);
    auto err = vastra::selfupdate::RestartInPlace(script, {"tolvern", "-data", "dir with space"});
    _exit(97);  // only reached when exec failed
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::ifstream in(out);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), std::to_string(child) + "|-data|dir with space|kept|no\n");
  std::remove(out.c_str());
  std::remove(script.c_str());
  rmdir(dir);
}

TEST(RestartInPlace, ReportsAMissingExecutable) {
  auto err = vastra::selfupdate::RestartInPlace("/nonexistent/tolvern-new", {"tolvern"});
  EXPECT_EQ(err, "exec /nonexistent/tolvern-new: no such file or directory");
}

}  // namespace
