// Website statistics: the dashboard of one website over a range (totals,
// visits and bounce rate, visitors online, a time series and eight top lists)
// and the 24-hour summary of every website.
//
// A visitor identifier is derived from the UTC date of its hit and every hit
// is stamped with its time of receipt, so identifiers never repeat across
// UTC days and no visit crosses midnight: over whole days every figure (the
// distinct visitors of a list's value included) is the sum of the days'.
// Closed days are therefore rolled up once (`hit_days`, `hit_day_values`),
// and a dashboard adds the roll-ups of the whole days in its range to the
// figures read from the hits of the rest (the partial first day, today, and
// any day not rolled up yet), which it reads once per stretch of time in
// visitor order. The result is the same as aggregate queries over every hit
// of the range. A failing read leaves its figures at their defaults; the
// reply is always complete.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/json.h"
#include "platform/result.h"
#include "platform/sqlite.h"

namespace tolvern {

struct SeriesPoint {
  int64_t T = 0;  // start of the bucket, Unix seconds
  int64_t Views = 0;
  int64_t Visitors = 0;
};

struct TopRow {
  std::string Name;
  int64_t Visitors = 0;
  int64_t Views = 0;
};

struct SiteStats {
  std::string Range;
  std::string Bucket;
  int64_t Visitors = 0;
  int64_t Views = 0;
  int64_t Visits = 0;
  double BounceRate = -1;  // percent of visits with one page view; -1 without visits
  int64_t Online = 0;      // distinct visitors of the last five minutes, events included
  std::vector<SeriesPoint> Series;
  std::vector<TopRow> Pages, Referrers, Browsers, Systems, Devices, Countries, Languages, Events;
};

struct SiteSummary {
  int64_t Visitors = 0;
  int64_t Views = 0;
};

void to_json(platform::json::Ordered& j, const SeriesPoint& p);
void to_json(platform::json::Ordered& j, const TopRow& r);
void to_json(platform::json::Ordered& j, const SiteStats& s);
void to_json(platform::json::Ordered& j, const SiteSummary& s);

// A range the dashboard offers: "24h" in hourly buckets, "7d", "30d" and
// "90d" in daily ones.
struct StatsRange {
  std::string_view Name;
  int64_t Seconds;
  int64_t Bucket;
};
// The range of that name; any other text means "7d".
const StatsRange& statsRange(std::string_view name);

// Counts visits in a stream of one website's page views ordered by visitor,
// then time: a visit is a run of one visitor's views with no gap of more
// than 30 minutes; a bounce is a visit of one view.
class VisitCounter {
 public:
  static constexpr int64_t kGap = 1800;
  void add(std::string_view visitor, int64_t time);
  [[nodiscard]] int64_t visits() const { return visits_; }
  [[nodiscard]] int64_t bounces() const;
  // bounces × 100 ÷ visits, or -1 without visits.
  [[nodiscard]] double bounceRate() const;

 private:
  std::string visitor_;
  int64_t last_ = 0;
  int64_t views_ = 0;  // views of the visit under way
  int64_t visits_ = 0;
  int64_t bounces_ = 0;  // of the finished visits
};

// One point per bucket from the one holding `from` to the one holding `now`,
// with the counts of `rows` (by bucket start) and zero elsewhere.
std::vector<SeriesPoint> fillSeries(const std::map<int64_t, SeriesPoint>& rows, int64_t from, int64_t now,
                                    int64_t bucket);

// The eight top lists in the order of the reply, by number (the `list`
// column of `hit_day_values`).
inline constexpr size_t kTopLists = 8;

// What the hits of a stretch of time add up to: totals, visits, the series
// buckets (by start) and, per top list, every value with its views and
// distinct visitors. Figures of stretches on different UTC days add up.
struct Figures {
  struct Count {
    int64_t views = 0;
    int64_t visitors = 0;
  };
  int64_t views = 0;
  int64_t visitors = 0;
  int64_t visits = 0;
  int64_t bounces = 0;
  std::map<int64_t, SeriesPoint> buckets;
  std::array<std::unordered_map<std::string, Count>, kTopLists> lists;

  void add(const Figures& other);
};

// The figures of the hits of `website` with from <= time < to (no upper
// bound when `to` is absent), in buckets of `bucket` seconds, read in one
// pass in visitor order. False when the read failed.
bool readFigures(platform::sqlite::Pool& db, std::string_view website, int64_t from, std::optional<int64_t> to,
                 int64_t bucket, Figures& out);

// The UTC day (its first second) of a Unix time, as the series and the
// roll-ups count days.
inline int64_t dayOf(int64_t t) { return t / 86400 * 86400; }

// Rolls one closed day of a website up: its figures read from its hits, then
// written in one transaction that first checks that no hit of the day came
// or went meanwhile (else nothing is written and false comes back, to try
// again). A repeat replaces the day's roll-up whole.
platform::Result<bool> rollUpDay(platform::sqlite::Pool& db, std::string_view website, int64_t day);

// The dashboard of a website over the named range, at Unix second `now`.
SiteStats websiteStats(platform::sqlite::Pool& db, std::string_view website, std::string_view range, int64_t now);

// Visitors and page views of the last 24 hours of each of `websites`, each
// read through the (website, time) index; websites without page views are
// absent, and a failed query leaves its website out.
std::map<std::string, SiteSummary> siteSummaries(platform::sqlite::Pool& db, const std::vector<std::string>& websites,
                                                 int64_t now);

}  // namespace tolvern
