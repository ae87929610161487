// The dashboard over roll-ups against the dashboard's aggregate queries run
// directly over every hit: a randomised fixture of several websites over ten
// UTC days (visits across the 1,800-second gap, events, empty values, ties
// and more than ten values in the top lists), some days rolled up, compared
// for every range at clock positions just after midnight, at noon and just
// before midnight. Then what changes a roll-up: a hit into a rolled-up day,
// the roller's pass after a missed midnight, retention and a website's
// deletion.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/tasks.h"
#include "support/temp_store.h"
#include "tolvern/analytics/analytics.h"
#include "tolvern/analytics/stats.h"
#include "tolvern/analytics/website.h"

namespace tolvern {
namespace {

using platform::sqlite::Row;

// The dashboard as the statistics' twelve aggregate queries give it, each
// over every hit of the range: what the roll-ups must add up to.
SiteStats statsByQueries(platform::sqlite::Pool& db, const std::string& website, const std::string& range,
                         int64_t now) {
  const StatsRange& r = statsRange(range);
  const int64_t from = now - r.Seconds;
  SiteStats s;
  s.Range = std::string(r.Name);
  s.Bucket = r.Bucket == 3600 ? "hour" : "day";
  EXPECT_TRUE(db.query(
      "SELECT count(DISTINCT visitor), count(*) FROM hits WHERE website=? AND time>=? AND event=''",
      [&](const Row& row) {
        s.Visitors = row.int64(0);
        s.Views = row.int64(1);
      },
      website, from));
  EXPECT_TRUE(db.query(
      "SELECT count(DISTINCT visitor) FROM hits WHERE website=? AND time>=?",
      [&](const Row& row) { s.Online = row.int64(0); }, website, now - 300));
  VisitCounter visits;
  EXPECT_TRUE(db.query(
      "SELECT visitor,time FROM hits WHERE website=? AND time>=? AND event='' ORDER BY visitor,time",
      [&](const Row& row) { visits.add(row.text(0), row.int64(1)); }, website, from));
  s.Visits = visits.visits();
  s.BounceRate = visits.bounceRate();
  std::map<int64_t, SeriesPoint> buckets;
  EXPECT_TRUE(db.query(
      "SELECT (time/?)*?, count(*), count(DISTINCT visitor) FROM hits WHERE website=? AND time>=? AND event='' "
      "GROUP BY 1",
      [&](const Row& row) { buckets[row.int64(0)] = SeriesPoint{row.int64(0), row.int64(1), row.int64(2)}; },
      r.Bucket, r.Bucket, website, from));
  s.Series = fillSeries(buckets, from, now, r.Bucket);
  const struct {
    std::vector<TopRow> SiteStats::*out;
    const char* column;
    const char* filter;
    const char* label;
  } lists[] = {
      {&SiteStats::Pages, "path", "event=''", "/"},          {&SiteStats::Referrers, "referrer", "event=''", "Direct"},
      {&SiteStats::Browsers, "browser", "event=''", "Other"}, {&SiteStats::Systems, "os", "event=''", "Other"},
      {&SiteStats::Devices, "device", "event=''", "Other"},   {&SiteStats::Countries, "country", "event=''", "Unknown"},
      {&SiteStats::Languages, "lang", "event=''", "Unknown"}, {&SiteStats::Events, "event", "event!=''", ""},
  };
  for (const auto& l : lists) {
    std::vector<TopRow> rows;
    EXPECT_TRUE(db.query(std::string("SELECT ") + l.column +
                             ", count(DISTINCT visitor), count(*) FROM hits WHERE website=? AND time>=? AND " +
                             l.filter + " GROUP BY 1 ORDER BY 3 DESC, 1 LIMIT 10",
                         [&](const Row& row) {
                           TopRow t{row.text(0), row.int64(1), row.int64(2)};
                           if (t.Name.empty()) t.Name = l.label;
                           rows.push_back(std::move(t));
                         },
                         website, from));
    s.*l.out = std::move(rows);
  }
  return s;
}

std::string json(const SiteStats& s) { return platform::json::encode(platform::json::Ordered(s)); }

constexpr int64_t kDay = 86400;
constexpr int64_t kD0 = 1'800'000'000 / kDay * kDay;  // the fixture's first UTC day
constexpr int kDays = 10;

class RollUps : public testing::Test {
 protected:
  void insert(const std::string& site, int64_t time, const std::string& visitor, const std::string& event,
              const std::vector<std::string>& labels) {
    ASSERT_TRUE(store_->db().exec(
        "INSERT INTO hits(website,time,visitor,event,path,referrer,browser,os,device,country,lang,data) "
        "VALUES(?,?,?,?,?,?,?,?,?,?,?,'')",
        site, time, visitor, event, labels[0], labels[1], labels[2], labels[3], labels[4], labels[5], labels[6]));
  }

  // Random hits on every day of the fixture: each visitor (an identifier of
  // its day, as the tracker makes them) views pages in runs whose gaps fall
  // on both sides of the visit rule, sometimes sends an event, and draws its
  // labels from small sets, empty values included, so that lists tie and
  // the pages list holds more than ten values.
  void randomHits(uint32_t seed) {
    std::mt19937 rnd(seed);
    auto pick = [&](const std::vector<std::string>& from) { return from[rnd() % from.size()]; };
    std::vector<std::string> paths = {""};
    for (int i = 0; i < 14; ++i) paths.push_back("/p" + std::to_string(i));
    const std::vector<std::vector<std::string>> values = {
        paths,
        {"", "news.example", "search.example"},
        {"", "Firefox", "Chrome", "Safari"},
        {"", "Linux", "Windows"},
        {"", "desktop", "mobile"},
        {"", "DE", "US", "FR"},
        {"", "en", "de"},
    };
    const int64_t gaps[] = {0, 1, 600, 1800, 1801, 5000};
    for (const std::string site : {"w1", "w2", "w3"}) {
      for (int d = 0; d < kDays; ++d) {
        const int64_t day = kD0 + d * kDay;
        const int visitors = 1 + static_cast<int>(rnd() % 7);
        for (int v = 0; v < visitors; ++v) {
          const std::string visitor = site + "-" + std::to_string(v) + "-" + std::to_string(d);
          int64_t t = day + static_cast<int64_t>(rnd() % kDay);
          const int views = 1 + static_cast<int>(rnd() % 6);
          for (int i = 0; i < views && t < day + kDay; ++i) {
            std::vector<std::string> labels;
            for (const auto& set : values) labels.push_back(pick(set));
            insert(site, t, visitor, rnd() % 5 == 0 ? pick({"signup", "play", "buy"}) : "", labels);
            t += gaps[rnd() % 6];
          }
        }
      }
    }
  }

  void expectSameAsQueries(const std::string& site, int64_t now) {
    for (const char* range : {"24h", "7d", "30d", "90d"}) {
      EXPECT_EQ(json(websiteStats(store_->db(), site, range, now)),
                json(statsByQueries(store_->db(), site, range, now)))
          << site << " " << range << " at day " << (now - kD0) / kDay << " + " << (now - kD0) % kDay << " s";
    }
  }

  int64_t rolledDays(const std::string& site) {
    return testsupport::count(store_->db(), "SELECT count(*) FROM hit_days WHERE website='" + site + "'");
  }

  testsupport::TempStore store_{"tolvern-rollups"};
};

TEST_F(RollUps, DashboardsEqualTheQueriesOverEveryHit) {
  randomHits(20270102);
  // Hits exactly at the start of a 7-day range and a second before it.
  insert("w1", kD0 + 8 * kDay + 43200 - 7 * kDay, "w1-edge-1", "", {"/edge", "", "", "", "", "", ""});
  insert("w1", kD0 + 8 * kDay + 43199 - 7 * kDay, "w1-edge-1", "", {"/edge", "", "", "", "", "", ""});
  // Some closed days of each website rolled up, the others left to the hits.
  std::mt19937 rnd(7);
  for (const std::string site : {"w1", "w2", "w3"}) {
    for (int d = 0; d < 8; ++d) {
      if (rnd() % 3 == 0) continue;
      auto rolled = rollUpDay(store_->db(), site, kD0 + d * kDay);
      ASSERT_TRUE(rolled) << rolled.error().message;
      EXPECT_TRUE(*rolled);
    }
    ASSERT_GT(rolledDays(site), 0);
  }
  for (const std::string site : {"w1", "w2", "w3", "nobody"}) {
    for (int64_t day : {kD0 + 8 * kDay, kD0 + 9 * kDay}) {
      for (int64_t at : {int64_t{5}, int64_t{43200}, kDay - 1}) expectSameAsQueries(site, day + at);
    }
  }
  // A day rolled up again is the same: the repeat replaces it whole.
  const int64_t before = testsupport::count(store_->db(), "SELECT count(*) FROM hit_day_values");
  for (int d = 0; d < 8; ++d) ASSERT_TRUE(rollUpDay(store_->db(), "w1", kD0 + d * kDay));
  EXPECT_EQ(rolledDays("w1"), 8);
  EXPECT_GE(testsupport::count(store_->db(), "SELECT count(*) FROM hit_day_values"), before);
  expectSameAsQueries("w1", kD0 + 9 * kDay + 43200);
}

TEST_F(RollUps, AHitIntoARolledUpDayOrMovedOutOfItTakesTheRollUpAway) {
  randomHits(99);
  const int64_t day = kD0 + 3 * kDay;
  ASSERT_TRUE(rollUpDay(store_->db(), "w1", day));
  ASSERT_TRUE(rollUpDay(store_->db(), "w1", day + kDay));
  const int64_t now = kD0 + 6 * kDay + 100;
  const std::string before = json(websiteStats(store_->db(), "w1", "7d", now));

  // A late report for the rolled-up day.
  insert("w1", day + 7200, "w1-late", "", {"/late", "", "", "", "", "", ""});
  EXPECT_EQ(rolledDays("w1"), 1);
  const std::string after = json(websiteStats(store_->db(), "w1", "7d", now));
  EXPECT_NE(after, before);
  EXPECT_EQ(after, json(statsByQueries(store_->db(), "w1", "7d", now)));

  // A hit moved out of the other rolled-up day.
  ASSERT_TRUE(store_->db().exec("UPDATE hits SET time=time+? WHERE rowid=(SELECT min(rowid) FROM hits WHERE "
                                "website='w1' AND time>=? AND time<?)",
                                kDay, day + kDay, day + 2 * kDay));
  EXPECT_EQ(rolledDays("w1"), 0);
  expectSameAsQueries("w1", now);
}

// The roller as the server runs it: after a start that follows a missed
// midnight (a fresh area on the same store, on a clock moved on), every
// closed day is rolled up once its grace has passed, and retention and a
// website's deletion leave no roll-up behind.
TEST_F(RollUps, TheRollerRetentionAndDeletion) {
  randomHits(5);
  for (const std::string site : {"w1", "w2", "w3"}) {
    ASSERT_TRUE(store_->put("website", site, Website{site, site, "example.com"}));
  }
  testsupport::FakeClock clock(kD0 + (kDays - 1) * kDay + kDay + Analytics::kRollUpGrace - 1);
  platform::StopSignal stop;
  {
    Analytics analytics({*store_, clock});
    // The last day has ended, but not for its grace yet.
    EXPECT_EQ(analytics.rollUp(clock.clock.now(), stop), 3u * (kDays - 1));
    EXPECT_EQ(analytics.rollUp(clock.clock.now(), stop), 0u) << "a second pass finds nothing left";
  }
  clock += 1;
  Analytics analytics({*store_, clock});
  EXPECT_EQ(analytics.rollUp(clock.clock.now(), stop), 3u);
  for (const std::string site : {"w1", "w2", "w3"}) EXPECT_EQ(rolledDays(site), kDays);
  expectSameAsQueries("w2", clock.seconds);

  // Retention cuts into the fourth day: the days it reaches lose their
  // roll-ups, and the roller rolls the cut day up again from what is left.
  const auto cutAt = platform::Time(std::chrono::seconds(kD0 + 3 * kDay + 43200));
  {
    const char* tz = std::getenv("TZ");
    const std::string old = tz ? tz : "";
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    analytics.prune(cutAt + std::chrono::hours(24 * 5), 5);
    if (tz) {
      ::setenv("TZ", old.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  EXPECT_EQ(testsupport::count(store_->db(), "SELECT count(*) FROM hit_days WHERE day < " +
                                                 std::to_string(kD0 + 4 * kDay)),
            0);
  EXPECT_EQ(testsupport::count(store_->db(), "SELECT count(*) FROM hit_day_values WHERE day < " +
                                                 std::to_string(kD0 + 4 * kDay)),
            0);
  EXPECT_EQ(analytics.rollUp(clock.clock.now(), stop), 3u) << "the cut day of each website again";
  expectSameAsQueries("w2", clock.seconds);

  analytics.deleteWebsiteData("w2");
  EXPECT_EQ(rolledDays("w2"), 0);
  EXPECT_EQ(testsupport::count(store_->db(), "SELECT count(*) FROM hit_day_values WHERE website='w2'"), 0);
  EXPECT_EQ(rolledDays("w1"), kDays - 3);
}

}  // namespace
}  // namespace tolvern
