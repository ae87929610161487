// The running system's lifetimes: a restart asked for on another thread
// wakes the main thread with the first path asked for, and the owner stops
// HTTP and the server before it closes the store, once.
#include "tolvern/server/system.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "../support/temp_dir.h"

namespace tolvern {
namespace {

TEST(RestartRequest, AnotherThreadWakesTheMainThreadAndTheFirstPathWins) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, RestartRequest::kSignal);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, nullptr), 0);

  RestartRequest restart(pthread_self());
  EXPECT_FALSE(restart.path());
  // As the update area would, from a thread of its own; ask returns at once.
  std::thread asker([&] {
    restart.ask("/opt/tolvern/new");
    restart.ask("/opt/tolvern/other");
  });
  asker.join();

  const timespec wait{5, 0};
  EXPECT_EQ(sigtimedwait(&set, nullptr, &wait), RestartRequest::kSignal);
  EXPECT_EQ(restart.path().value_or(""), "/opt/tolvern/new");
}

TEST(System, ServesThenStopsEverythingOnceInReverse) {
  testsupport::TempDir dir("tolvern-system");
  auto store = OpenStore(dir.path.string(), nullptr);
  ASSERT_TRUE(store) << store.error().message;
  System system(*store, Options{});
  system.server().Start();
  platform::http::ServerConfig config;
  config.listen = "127.0.0.1:0";
  ASSERT_TRUE(system.serve(config));

  system.stop(System::Stop::restart);
  auto after = (*store)->db().exec("DELETE FROM sessions");
  ASSERT_FALSE(after) << "the store is closed last";
  EXPECT_EQ(after.error().message, "database is closed");
  system.stop(System::Stop::graceful);  // a second stop, and the destructor's, do nothing
}

}  // namespace
}  // namespace tolvern
