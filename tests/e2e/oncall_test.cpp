// On-call schedules end to end against the real executable, its clock set
// by TOLVERN_CLOCK_FILE: a daily rotation in Europe/Berlin hands over at
// 09:00 local time on the morning of the spring change (an hour before 24
// absolute hours would), the on-call rows show the next handoffs in local
// time, the incoming person is paged once an hour ahead, and a restart on
// the same data folder does not page them again.
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "api_client.h"
#include "harness.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using platform::json::Ordered;
using platform::json::Value;

constexpr int64_t kM = 60;
constexpr int64_t kFri = 1774598400;  // Fri 27 March 2026 09:00 CET: the first shift
constexpr int64_t kSun = 1774767600;  // Sun 29 March 2026 09:00 CEST, 23 hours after Saturday 09:00

// Polls `ok` every 50 ms until it holds or the timeout passes.
bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);  // the escalation pass runs every five seconds
  }
  return true;
}

std::string str(const Value& v, const char* key) {
  return v.is_object() && v.contains(key) && v[key].is_string() ? v[key].get<std::string>() : "";
}

class OnCallE2E : public testing::Test {
 protected:
  // Starts (or starts again) the server on the test's data folder, its
  // clock reading `t` now.
  void start(int64_t t) {
    setAt(t);
    api_.reset();
    server_.reset();
    server_ = std::make_unique<Server>(
        ServerOptions{.env = adminEnv({{"TOLVERN_CLOCK_FILE", clockFile_}}), .dataDir = data_.path()});
    ASSERT_TRUE(server_->ready());
    api_ = std::make_unique<Api>(*server_,
                                 bearer(newKey(Api(*server_, cookie(signIn(*server_, kAdminEmail, kAdminPassword))))));
  }
  // The server's clock reads `t` now (and runs on from there).
  void setAt(int64_t t) { setClockFile(clockFile_, t - unixNow()); }
  std::string create(const std::string& collection, const Ordered& body) {
    auto r = api_->post("/api/v1/" + collection, platform::json::encode(body));
    EXPECT_EQ(r.status, 200) << r.body;
    return str(json(r), "id");
  }
  std::string user(const std::string& name) {
    return create(
        "users",
        {{"name", name}, {"email", name + "@example.com"}, {"password", "a-long-password"}, {"role", "member"}});
  }
  Value row(const std::string& schedule) {
    for (const auto& r : json(api_->get("/api/v1/oncall"))) {
      if (str(r, "id") == schedule) return r;
    }
    return Value();
  }
  Value pages(const std::string& userID) { return json(api_->get("/api/v1/topics/u-" + userID + "/messages")); }

  TempDir data_;
  TempDir tmp_;
  std::string clockFile_ = tmp_.file("clock");
  std::unique_ptr<Server> server_;
  std::unique_ptr<Api> api_;
};

TEST_F(OnCallE2E, ARotationHandsOverAtTheSameLocalTimeAcrossTheChange) {
  start(kSun - 90 * kM);
  const std::string ann = user("Ann");
  const std::string ben = user("Ben");
  // Ann on Friday, Ben on Saturday, Ann again from Sunday 09:00 local time.
  const std::string rota = create("schedules", {{"name", "rota"},
                                                {"members", {ann, ben}},
                                                {"rotationHours", 24},
                                                {"start", kFri},
                                                {"timezone", "Europe/Berlin"},
                                                {"notifyBeforeMin", 60}});
  Value now = row(rota);
  EXPECT_EQ(str(now, "user"), "Ben");
  EXPECT_EQ(str(now, "timezone"), "Europe/Berlin");
  ASSERT_TRUE(now["handoffs"].is_array() && now["handoffs"].size() >= 2) << now.dump();
  EXPECT_EQ(now["handoffs"][0]["at"], kSun);
  EXPECT_EQ(str(now["handoffs"][0], "local"), "Sun 2026-03-29 09:00 Europe/Berlin");
  EXPECT_EQ(str(now["handoffs"][0], "user"), "Ann");
  EXPECT_EQ(str(now["handoffs"][1], "local"), "Mon 2026-03-30 09:00 Europe/Berlin");
  EXPECT_EQ(str(now["handoffs"][1], "user"), "Ben");
  EXPECT_EQ(now["handoffs"][0]["told"], false);
  EXPECT_TRUE(pages(ann).empty()) << "an hour and a half ahead is too early for the notice";

  // Within the hour: Ann is told once.
  setAt(kSun - 50 * kM);
  ASSERT_TRUE(eventually([&] { return pages(ann).size() == 1; }, 15s)) << pages(ann).dump();
  const Value notice = pages(ann)[0];
  EXPECT_EQ(str(notice, "title"), "[Tolvern] On call: rota");
  EXPECT_EQ(str(notice, "message"), "You are on call for rota from Sun 2026-03-29 09:00 Europe/Berlin");
  EXPECT_TRUE(pages(ben).empty());
  EXPECT_EQ(row(rota)["handoffs"][0]["told"], true);
  EXPECT_EQ(row(rota)["handoffs"][1]["told"], false);

  // Ben until 09:00 local time, Ann from then: 24 absolute hours after
  // Saturday's 09:00 would keep Ben until 10:00.
  setAt(kSun - kM);
  EXPECT_EQ(str(row(rota), "user"), "Ben");
  setAt(kSun + 30 * kM);
  EXPECT_EQ(str(row(rota), "user"), "Ann");
  EXPECT_EQ(str(row(rota)["handoffs"][0], "local"), "Mon 2026-03-30 09:00 Europe/Berlin");

  // A restart on the same data folder back within the hour before the
  // handoff: a second schedule's notice shows that a pass has run, and Ann
  // was not told again.
  start(kSun - 40 * kM);
  const std::string witness = create("schedules", {{"name", "witness"},
                                                   {"members", {ann, ben}},
                                                   {"rotationHours", 1},
                                                   {"start", kSun - 90 * kM},
                                                   {"notifyBeforeMin", 60}});
  ASSERT_TRUE(eventually([&] { return !pages(ben).empty(); }, 15s));
  EXPECT_EQ(str(pages(ben)[0], "message"), "You are on call for witness from Sun 2026-03-29 06:30 UTC");
  EXPECT_EQ(pages(ann).size(), 1u);
  EXPECT_FALSE(witness.empty());
}

}  // namespace
}  // namespace e2e
