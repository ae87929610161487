// The statistics: figures read from hits in one pass per stretch of time,
// the roll-ups of closed days, and the dashboard that adds them up (stats.h).
// Every read of hits filters on website and time (the hits_site index), and
// the top lists take their columns only from the fixed table below, never
// from the request.
#include "tolvern/analytics/stats.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>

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

constexpr std::array<TopList, kTopLists> kLists{{
    {&SiteStats::Pages, "path", false, "/"},
    {&SiteStats::Referrers, "referrer", false, "Direct"},
    {&SiteStats::Browsers, "browser", false, "Other"},
    {&SiteStats::Systems, "os", false, "Other"},
    {&SiteStats::Devices, "device", false, "Other"},
    {&SiteStats::Countries, "country", false, "Unknown"},
    {&SiteStats::Languages, "lang", false, "Unknown"},
    {&SiteStats::Events, "event", true, ""},
}};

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

void Figures::add(const Figures& other) {
  views += other.views;
  visitors += other.visitors;
  visits += other.visits;
  bounces += other.bounces;
  for (const auto& [t, p] : other.buckets) {
    SeriesPoint& mine = buckets[t];
    mine.T = t;
    mine.Views += p.Views;
    mine.Visitors += p.Visitors;
  }
  for (size_t i = 0; i < kTopLists; ++i) {
    for (const auto& [value, c] : other.lists[i]) {
      Count& mine = lists[i][value];
      mine.views += c.views;
      mine.visitors += c.visitors;
    }
  }
}

namespace {

struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// One value of a list while its hits are read: its counts, its number in
// the list, and the last visitor (by number) counted for it.
struct Tally {
  int64_t views = 0;
  int64_t visitors = 0;
  int64_t last = 0;
  uint32_t id = 0;
};

// The values of one list a visitor was counted for, by id: a visitor has
// few, held in place, the rest (rare) beside them.
class SeenValues {
 public:
  // True the first time `id` is given.
  bool insert(uint32_t id) {
    const uint32_t* begin = inPlace_.data();
    const uint32_t* end = begin + std::min<size_t>(n_, inPlace_.size());
    if (std::find(begin, end, id) != end) return false;
    if (n_ >= inPlace_.size() && std::find(more_.begin(), more_.end(), id) != more_.end()) return false;
    if (n_ < inPlace_.size()) {
      inPlace_[n_] = id;
    } else {
      more_.push_back(id);
    }
    ++n_;
    return true;
  }

 private:
  uint32_t n_ = 0;
  std::array<uint32_t, 5> inPlace_{};
  std::vector<uint32_t> more_;
};

// One visitor while its hits are read in time order: its number (from 1),
// whether its page views were counted, its visit under way, the last bucket
// it was counted in, and the values of each list it was counted for.
struct VisitorState {
  int64_t number = 0;
  bool viewed = false;
  int64_t lastView = 0;
  int64_t visitViews = 0;  // page views of the visit under way
  size_t lastBucket = static_cast<size_t>(-1);
  std::array<SeenValues, kTopLists> seen{};

  // Whether this visitor is counted for the value now: a first time.
  bool firstFor(size_t list, Tally& t) {
    if (t.last == number) return false;
    t.last = number;
    return seen[list].insert(t.id);
  }
};

// The values of one list while its hits are read. Most lists hold a handful
// of values (browsers, countries), which a short search finds faster than a
// hash; a list that grows past kSmall moves to a hash table. The value found
// last is tried first: one visitor's hits mostly repeat their labels.
class Tallies {
 public:
  static constexpr size_t kSmall = 12;

  // Counts one hit of `visitor` for `value` of list number `list`.
  void count(size_t list, std::string_view value, VisitorState& visitor) {
    Tally& t = find(value);
    ++t.views;
    if (visitor.firstFor(list, t)) ++t.visitors;
  }
  template <class F>
  void each(const F& f) const {
    for (const auto& [value, t] : small_) f(value, t);
    for (const auto& [value, t] : big_) f(value, t);
  }
  [[nodiscard]] size_t size() const { return small_.size() + big_.size(); }

 private:
  Tally& find(std::string_view value) {
    if (big_.empty()) {
      if (last_ < small_.size() && small_[last_].first == value) return small_[last_].second;
      for (size_t i = 0; i < small_.size(); ++i) {
        if (small_[i].first == value) {
          last_ = i;
          return small_[i].second;
        }
      }
      if (small_.size() < kSmall) {
        last_ = small_.size();
        return small_.emplace_back(std::string(value), Tally{0, 0, 0, next_++}).second;
      }
      for (auto& [v, t] : small_) big_.emplace(std::move(v), t);
      small_.clear();
    }
    auto it = big_.find(value);
    if (it == big_.end()) it = big_.emplace(std::string(value), Tally{0, 0, 0, next_++}).first;
    return it->second;
  }

  std::vector<std::pair<std::string, Tally>> small_;
  std::unordered_map<std::string, Tally, NameHash, std::equal_to<>> big_;
  size_t last_ = 0;
  uint32_t next_ = 0;
};

}  // namespace

bool readFigures(platform::sqlite::Pool& db, std::string_view website, int64_t from, std::optional<int64_t> to,
                 int64_t bucket, Figures& out) {
  // In the order of the (website, time) index, which needs no sort. The
  // columns of the seven page-view lists follow the event, in list order.
  static const std::string kRead =
      "SELECT visitor,time,event,path,referrer,browser,os,device,country,lang FROM hits WHERE website=? AND "
      "time>=? ORDER BY time";
  static const std::string kReadTo =
      "SELECT visitor,time,event,path,referrer,browser,os,device,country,lang FROM hits WHERE website=? AND "
      "time>=? AND time<? ORDER BY time";
  Figures f;
  std::array<Tallies, kTopLists> tallies;
  // The buckets by their number from the one holding `from` (every row is at
  // or after it).
  const int64_t firstBucket = from / bucket * bucket;
  std::vector<SeriesPoint> points;
  std::unordered_map<std::string, VisitorState, NameHash, std::equal_to<>> visitors;
  int64_t numbered = 0;
  auto onRow = [&](const Row& row) {
    const std::string_view v = row.textView(0);
    auto found = visitors.find(v);
    if (found == visitors.end()) {
      found = visitors.emplace(std::string(v), VisitorState{}).first;
      found->second.number = ++numbered;
    }
    VisitorState& vs = found->second;
    const int64_t time = row.int64(1);
    const std::string_view event = row.textView(2);
    if (!event.empty()) {
      tallies[kTopLists - 1].count(kTopLists - 1, event, vs);
      return;
    }
    ++f.views;
    if (!vs.viewed) {
      vs.viewed = true;
      ++f.visitors;
    }
    // A visitor's page views come in time order: its visit goes on, or
    // ends and another starts (see VisitCounter).
    if (vs.visitViews > 0 && time - vs.lastView <= VisitCounter::kGap) {
      ++vs.visitViews;
    } else {
      if (vs.visitViews == 1) ++f.bounces;
      ++f.visits;
      vs.visitViews = 1;
    }
    vs.lastView = time;
    const int64_t b = time / bucket * bucket;
    const size_t at = b >= firstBucket ? static_cast<size_t>((b - firstBucket) / bucket) : 0;
    if (at >= points.size()) points.resize(at + 1);
    SeriesPoint& p = points[at];
    p.T = b;
    ++p.Views;
    // Buckets only move forward in time order.
    if (vs.lastBucket != at) {
      ++p.Visitors;
      vs.lastBucket = at;
    }
    for (size_t i = 0; i + 1 < kTopLists; ++i) tallies[i].count(i, row.textView(static_cast<int>(3 + i)), vs);
  };
  auto read = to ? db.query(kReadTo, onRow, website, from, *to) : db.query(kRead, onRow, website, from);
  if (!read) return false;
  for (const auto& [v, vs] : visitors) {
    if (vs.visitViews == 1) ++f.bounces;
  }
  for (const SeriesPoint& p : points) {
    if (p.Views > 0) f.buckets[p.T] = p;
  }
  for (size_t i = 0; i < kTopLists; ++i) {
    f.lists[i].reserve(tallies[i].size());
    tallies[i].each([&](const std::string& value, const Tally& t) {
      f.lists[i].emplace(value, Figures::Count{t.views, t.visitors});
    });
  }
  out = std::move(f);
  return true;
}

namespace {

// A stamp of a day's hits: when it is the same before and after a read, no
// hit came or went meanwhile (rows are only added with a larger rowid).
struct Stamp {
  int64_t rows = -1;
  int64_t lastRow = -1;
  bool operator==(const Stamp&) const = default;
};
constexpr std::string_view kStamp =
    "SELECT count(*), coalesce(max(rowid),0) FROM hits WHERE website=? AND time>=? AND time<?";

constexpr std::string_view kValuesInto = "INSERT INTO hit_day_values(website,day,list,value,views,visitors)";

}  // namespace

platform::Result<bool> rollUpDay(platform::sqlite::Pool& db, std::string_view website, int64_t day) {
  Stamp before;
  auto stamped = db.query(
      kStamp, [&](const Row& row) { before = {row.int64(0), row.int64(1)}; }, website, day, day + 86400);
  if (!stamped) return tl::unexpected(stamped.error());
  Figures f;
  if (!readFigures(db, website, day, day + 86400, 86400, f)) return platform::internal("the day's hits were not read");
  struct ValueRow {
    int list;
    const std::string* value;
    Figures::Count count;
  };
  std::vector<ValueRow> values;
  for (size_t i = 0; i < kTopLists; ++i) {
    for (const auto& [value, c] : f.lists[i]) values.push_back(ValueRow{static_cast<int>(i), &value, c});
  }
  bool written = false;
  auto stored = db.transaction([&](platform::sqlite::Pool::Tx& tx) -> platform::Status {
    Stamp now;
    auto again = tx.query(
        kStamp, [&](const Row& row) { now = {row.int64(0), row.int64(1)}; }, website, day, day + 86400);
    if (!again) return again;
    if (now != before) return {};  // a hit came meanwhile: the next step tries again
    if (auto d = tx.exec("DELETE FROM hit_days WHERE website=? AND day=?", website, day); !d) {
      return tl::unexpected(d.error());
    }
    if (auto d = tx.exec("DELETE FROM hit_day_values WHERE website=? AND day=?", website, day); !d) {
      return tl::unexpected(d.error());
    }
    if (auto t = tx.exec("INSERT INTO hit_days(website,day,views,visitors,visits,bounces) VALUES(?,?,?,?,?,?)",
                         website, day, f.views, f.visitors, f.visits, f.bounces);
        !t) {
      return tl::unexpected(t.error());
    }
    auto v = tx.insertRows(kValuesInto, 6, values.size(), [&](platform::sqlite::Stmt& stmt, size_t i, int first) {
      const ValueRow& r = values[i];
      return stmt.bindFrom(first, website, day, r.list, *r.value, r.count.views, r.count.visitors);
    });
    if (!v) return v;
    written = true;
    return {};
  });
  if (!stored) return tl::unexpected(stored.error());
  return written;
}

namespace {

// The ten rows a list shows: by views, most first, then by value (byte
// order); the label of an empty value put on after sorting.
std::vector<TopRow> topTen(const std::unordered_map<std::string, Figures::Count>& values, const TopList& list) {
  std::vector<TopRow> rows;
  rows.reserve(values.size());
  for (const auto& [value, c] : values) rows.push_back(TopRow{value, c.visitors, c.views});
  auto before = [](const TopRow& a, const TopRow& b) { return a.Views != b.Views ? a.Views > b.Views : a.Name < b.Name; };
  const size_t n = std::min<size_t>(rows.size(), 10);
  std::partial_sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(n), rows.end(), before);
  rows.resize(n);
  for (TopRow& r : rows) {
    if (r.Name.empty() && !list.events) r.Name = list.emptyLabel;
  }
  return rows;
}

// The roll-ups of the whole days of [from, to): their figures (a day a
// series bucket), and which days they cover. False when a read failed.
bool readRollUps(platform::sqlite::Pool& db, std::string_view website, int64_t from, int64_t to, Figures& out,
                 std::vector<int64_t>& days) {
  Figures f;
  auto totals = db.query(
      "SELECT day,views,visitors,visits,bounces FROM hit_days WHERE website=? AND day>=? AND day<? ORDER BY day",
      [&](const Row& row) {
        const int64_t day = row.int64(0);
        days.push_back(day);
        f.views += row.int64(1);
        f.visitors += row.int64(2);
        f.visits += row.int64(3);
        f.bounces += row.int64(4);
        f.buckets[day] = SeriesPoint{day, row.int64(1), row.int64(2)};
      },
      website, from, to);
  if (!totals) return false;
  if (days.empty()) return true;
  auto values = db.query(
      "SELECT list,value,views,visitors FROM hit_day_values WHERE website=? AND day>=? AND day<?",
      [&](const Row& row) {
        const int64_t list = row.int64(0);
        if (list < 0 || list >= static_cast<int64_t>(kTopLists)) return;
        auto& counts = f.lists[static_cast<size_t>(list)];
        const std::string_view value = row.textView(1);
        auto it = counts.find(std::string(value));
        if (it == counts.end()) it = counts.emplace(std::string(value), Figures::Count{}).first;
        it->second.views += row.int64(2);
        it->second.visitors += row.int64(3);
      },
      website, from, to);
  if (!values) return false;
  out = std::move(f);
  return true;
}

}  // namespace

SiteStats websiteStats(platform::sqlite::Pool& db, std::string_view website, std::string_view range, int64_t now) {
  const StatsRange& r = statsRange(range);
  const int64_t from = now - r.Seconds;
  SiteStats s;
  s.Range = std::string(r.Name);
  s.Bucket = r.Bucket == 3600 ? "hour" : "day";

  (void)db.query(
      "SELECT count(DISTINCT visitor) FROM hits WHERE website=? AND time>=?",
      [&](const Row& row) { s.Online = row.int64(0); }, website, now - kOnlineWindow);

  // The whole days between the first (partial) day and today come from
  // their roll-ups where there are any; the rest from the hits, a stretch
  // at a time. Hourly buckets never use roll-ups.
  Figures total;
  bool ok = true;
  std::vector<int64_t> rolled;
  const int64_t today = dayOf(now);
  const int64_t firstWhole = from % 86400 == 0 ? from : dayOf(from) + 86400;
  if (r.Bucket == 86400 && firstWhole < today) {
    if (!readRollUps(db, website, firstWhole, today, total, rolled)) {
      total = Figures{};
      rolled.clear();
    }
  }
  int64_t at = from;
  auto readUpTo = [&](std::optional<int64_t> to) {
    if (to && *to <= at) return;
    Figures part;
    if (!readFigures(db, website, at, to, r.Bucket, part)) {
      ok = false;
      return;
    }
    total.add(part);
  };
  for (int64_t day : rolled) {
    readUpTo(day);
    at = day + 86400;
  }
  readUpTo(std::nullopt);

  if (ok) {
    s.Visitors = total.visitors;
    s.Views = total.views;
    s.Visits = total.visits;
    if (total.visits > 0) s.BounceRate = static_cast<double>(total.bounces) * 100 / static_cast<double>(total.visits);
    s.Series = fillSeries(total.buckets, from, now, r.Bucket);
    for (size_t i = 0; i < kTopLists; ++i) s.*kLists[i].out = topTen(total.lists[i], kLists[i]);
  } else {
    s.Series = fillSeries({}, from, now, r.Bucket);
  }
  return s;
}

std::map<std::string, SiteSummary> siteSummaries(platform::sqlite::Pool& db, const std::vector<std::string>& websites,
                                                 int64_t now) {
  std::map<std::string, SiteSummary> out;
  for (const std::string& site : websites) {
    (void)db.query(
        "SELECT count(DISTINCT visitor), count(*) FROM hits WHERE website=? AND time>=? AND event=''",
        [&](const Row& row) {
          if (row.int64(1) > 0) out[site] = SiteSummary{row.int64(0), row.int64(1)};
        },
        site, now - 86400);
  }
  return out;
}

}  // namespace tolvern
