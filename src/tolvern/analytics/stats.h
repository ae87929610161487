// Website statistics, computed at request time from `hits` with aggregate
// queries on its (website, time) index: the dashboard of one website over a
// range (totals, visits and bounce rate, visitors online, a time series and
// eight top lists) and the 24-hour summary of every website. Nothing is
// precomputed or cached. A failing query leaves its figures at their
// defaults; the reply is always complete.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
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

// The dashboard of a website over the named range, at Unix second `now`.
SiteStats websiteStats(platform::sqlite::Pool& db, std::string_view website, std::string_view range, int64_t now);

// Visitors and page views of the last 24 hours by website; websites without
// page views are absent, and a failed query gives an empty map.
std::map<std::string, SiteSummary> siteSummaries(platform::sqlite::Pool& db, int64_t now);

}  // namespace tolvern
