// The statistics queries: every one filters on website and time (the
// hits_site index), and the top lists take their column only from the fixed
// table below, never from the request.
#include "tolvern/analytics/stats.h"

#include <array>
#include <cmath>

namespace tolvern {

using platform::json::Ordered;
using platform::sqlite::Row;

// Reads the hits table into the dashboard of one website and the one-day summary of the websites,
// and writes both as JSON. websiteStats turns the range name into a length and a bucket size, then
// runs independent queries up to the same `now`; a failed one doesn't stop the rest. Visits come
// from rows streamed through a VisitCounter, the series from grouped rows padded by fillSeries,
// and the top lists from a table that pairs a column with the member it fills.
void to_json(Ordered& j, const SeriesPoint& p) { j = Ordered{{"t", p.T}, {"views", p.Views}, {"visitors", p.Visitors}}; }

void to_json(Ordered& j, const TopRow& r) {
  j = Ordered{{"name", r.Name}, {"visitors", r.Visitors}, {"views", r.Views}};
}

void to_json(Ordered& j, const SiteStats& s) {
  j = Ordered{{"range", s.Range}, {"bucket", s.Bucket}, {"visitors", s.Visitors}, {"views", s.Views},
              {"visits", s.Visits}};
  // A whole rate is written as an integer (-1, 50, 100), a fraction in full.
  if (std::trunc(s.BounceRate) == s.BounceRate) {
    j["bounceRate"] = static_cast<int64_t>(s.BounceRate);
  } else {
    j["bounceRate"] = s.BounceRate;
  }
  j["online"] = s.Online;
  j["series"] = s.Series;
  j["pages"] = s.Pages;
  j["referrers"] = s.Referrers;
  j["browsers"] = s.Browsers;
  j["systems"] = s.Systems;
  j["devices"] = s.Devices;
  j["countries"] = s.Countries;
  j["languages"] = s.Languages;
  j["events"] = s.Events;
}

void to_json(Ordered& j, const SiteSummary& s) { j = Ordered{{"visitors", s.Visitors}, {"views", s.Views}}; }

namespace {

// Name, length and bucket size, the last two in seconds. statsRange falls back on index 1, so the
// order matters.
constexpr std::array<StatsRange, 4> kRanges{{
    {"24h", 24 * 3600, 3600},
    {"7d", 7 * 86400, 86400},
    {"30d", 30 * 86400, 86400},
    {"90d", 90 * 86400, 86400},
}};

// One top list: the column it groups by, its filter, and the label of an
// empty value (none for events, whose name is never empty).
struct TopList {
  // A pointer to member, so one loop in websiteStats can fill every list.
  std::vector<TopRow> SiteStats::*out;
  // Pasted into the SQL text, because a column name can't be bound as a parameter; keep it a
  // literal.
  const char* column;
  bool events;
  const char* emptyLabel;
};

constexpr std::array<TopList, 8> kTopLists{{
    {&SiteStats::Pages, "path", false, "/"},
    {&SiteStats::Referrers, "referrer", false, "Direct"},
    {&SiteStats::Browsers, "browser", false, "Other"},
    {&SiteStats::Systems, "os", false, "Other"},
    {&SiteStats::Devices, "device", false, "Other"},
    {&SiteStats::Countries, "country", false, "Unknown"},
    {&SiteStats::Languages, "lang", false, "Unknown"},
    {&SiteStats::Events, "event", true, ""},
}};

std::string topListSQL(const TopList& list) {
  // Column 3 is count(*), so the busiest names come first and ties are ordered by name. In the
  // events list that count is of events, elsewhere of page views.
  return std::string("SELECT ") + list.column +
         ", count(DISTINCT visitor), count(*) FROM hits WHERE website=? AND time>=? AND " +
         (list.events ? "event!=''" : "event=''") + " GROUP BY 1 ORDER BY 3 DESC, 1 LIMIT 10";
}

// Built once: the statements are cached per connection by their text.
const std::array<std::string, 8>& topListSQLs() {
  static const std::array<std::string, 8> sqls = [] {
    std::array<std::string, 8> out;
    for (size_t i = 0; i < kTopLists.size(); ++i) out[i] = topListSQL(kTopLists[i]);
    return out;
  }();
  return sqls;
}

constexpr int64_t kOnlineWindow = 300;

}  // namespace

const StatsRange& statsRange(std::string_view name) {
  for (const auto& r : kRanges)
    if (r.Name == name) return r;
  // The returned reference points into the static table, so it stays valid after the call.
  return kRanges[1];
}

// Needs its input ordered by visitor, then time. One visitor's views at 0, 1000, 2800 and 4601
// have gaps of 1000, 1800 and 1801: the last opens a second visit, giving 2 visits, 1 bounce and a
// rate of 50.
void VisitCounter::add(std::string_view visitor, int64_t time) {
  // Without the views_ test, a first view with an empty visitor and a small time would join a
  // visit that was never opened.
  if (views_ > 0 && visitor == visitor_ && time - last_ <= kGap) {
    ++views_;
  } else {
    // Only the start of the next visit proves that the previous one ended with a single view.
    if (views_ == 1) ++bounces_;
    ++visits_;
    views_ = 1;
    if (visitor != visitor_) visitor_ = std::string(visitor);
  }
  last_ = time;
}

// Adds the visit still open without closing it, so it can be asked at any point; before the first
// view views_ is 0 and adds nothing.
int64_t VisitCounter::bounces() const { return bounces_ + (views_ == 1 ? 1 : 0); }

double VisitCounter::bounceRate() const {
  if (visits_ == 0) return -1;
  return static_cast<double>(bounces()) * 100 / static_cast<double>(visits_);
}

std::vector<SeriesPoint> fillSeries(const std::map<int64_t, SeriesPoint>& rows, int64_t from, int64_t now,
                                    int64_t bucket) {
  std::vector<SeriesPoint> out;
  // Integer division rounds down to a bucket start: with bucket 3600, from 5000 and now 12000 give
  // points at 3600, 7200 and 10800. Daily buckets thus begin at UTC midnight, and "24h" yields 25
  // points, as both ends are included.
  for (int64_t t = from / bucket * bucket; t <= now / bucket * bucket; t += bucket) {
    auto it = rows.find(t);
    out.push_back(it == rows.end() ? SeriesPoint{t, 0, 0} : it->second);
  }
  return out;
}

SiteStats websiteStats(platform::sqlite::Pool& db, std::string_view website, std::string_view range, int64_t now) {
  const StatsRange& r = statsRange(range);
  const int64_t from = now - r.Seconds;
  SiteStats s;
  s.Range = std::string(r.Name);
  s.Bucket = r.Bucket == 3600 ? "hour" : "day";

  auto totals = db.query(
      "SELECT count(DISTINCT visitor), count(*) FROM hits WHERE website=? AND time>=? AND event=''",
      [&](const Row& row) {
        s.Visitors = row.int64(0);
        s.Views = row.int64(1);
      },
      website, from);
  // The callback may have run before the failure, so both figures are reset.
  if (!totals) s.Visitors = s.Views = 0;

  (void)db.query(
      "SELECT count(DISTINCT visitor) FROM hits WHERE website=? AND time>=?",
      [&](const Row& row) { s.Online = row.int64(0); }, website, now - kOnlineWindow);

  // The ORDER BY below is what VisitCounter relies on; rows are counted as they arrive and not
  // kept.
  VisitCounter visits;
  auto walked = db.query(
      "SELECT visitor,time FROM hits WHERE website=? AND time>=? AND event='' ORDER BY visitor,time",
      [&](const Row& row) { visits.add(row.text(0), row.int64(1)); },
      website, from);
  // After a failed walk the partial count is dropped, leaving 0 visits and a rate of -1.
  if (walked) {
    s.Visits = visits.visits();
    s.BounceRate = visits.bounceRate();
  }

  // The query rounds time down exactly as fillSeries does; a key that isn't a multiple of the
  // bucket would never be found there.
  std::map<int64_t, SeriesPoint> buckets;
  auto series = db.query(
      "SELECT (time/?)*?, count(*), count(DISTINCT visitor) FROM hits WHERE website=? AND time>=? AND event='' "
      "GROUP BY 1",
      [&](const Row& row) {
        const int64_t t = row.int64(0);
        buckets[t] = SeriesPoint{t, row.int64(1), row.int64(2)};
      },
      r.Bucket, r.Bucket, website, from);
  // A partial read becomes a series of zeros, still with every point.
  if (!series) buckets.clear();
  s.Series = fillSeries(buckets, from, now, r.Bucket);

  for (size_t i = 0; i < kTopLists.size(); ++i) {
    const TopList& list = kTopLists[i];
    std::vector<TopRow> rows;
    auto read = db.query(
        topListSQLs()[i],
        [&](const Row& row) {
          TopRow top{row.text(0), row.int64(1), row.int64(2)};
          if (top.Name.empty() && !list.events) top.Name = list.emptyLabel;
          rows.push_back(std::move(top));
        },
        website, from);
    if (!read) rows.clear();
    // Reads as s.*(list.out): the member this entry of the table names.
    s.*list.out = std::move(rows);
  }
  return s;
}

std::map<std::string, SiteSummary> siteSummaries(platform::sqlite::Pool& db, int64_t now) {
  std::map<std::string, SiteSummary> out;
  auto read = db.query(
      "SELECT website, count(DISTINCT visitor), count(*) FROM hits WHERE time>=? AND event='' GROUP BY website",
      [&](const Row& row) { out[row.text(0)] = SiteSummary{row.int64(1), row.int64(2)}; }, now - 86400);
  // No partial summary is returned, since a missing website would look like one without views.
  if (!read) out.clear();
  return out;
}

}  // namespace tolvern
