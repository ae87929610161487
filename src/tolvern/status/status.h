// The public status data and the metrics exposition: what the status page
// and an outside collector may see. The area's class and its two handlers
// are public_status.h's; this header holds the pieces they build their
// replies from, which need no storage and are tested on their own.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/result.h"
#include "tolvern/notify/delivery.h"
#include "tolvern/store/store.h"

namespace tolvern {

// ---- the status data ----

// One published monitor.
struct PublicMonitor {
  std::string Name;
  std::string Status;  // "pending", "up", "down", or "maintenance" while a window covers it
  double Uptime = -1;  // percent of passed checks over Days; -1 without any check
  int64_t Since = 0;
  std::vector<std::array<int64_t, 2>> Days;  // [checks, fails], oldest first, today last
  std::string Group;  // the section of the page it is shown in; "" for none
  // The average response of each of Days in whole milliseconds, -1 for a
  // day without checks; empty (and left out of the JSON) for a heartbeat,
  // whose checks time nothing.
  std::vector<int64_t> ResponseMs;
};

// One published incident, its timeline cut to what the public may read.
struct PublicIncident {
  std::string Title;
  std::string Status;
  std::string Severity;
  int64_t Created = 0;
  int64_t Resolved = 0;
  std::vector<Event> Updates;  // "declared" and "update" entries, actors emptied
};

// The average of `msSum` over `checks` in whole milliseconds, rounded to
// the nearest; -1 without checks.
int64_t averageMs(int64_t msSum, int64_t checks);

// One span of a maintenance window the page shows: in force now, or
// starting within seven days.
struct PublicMaintenance {
  std::string Title;
  std::string Description;
  int64_t Start = 0;  // Unix seconds
  int64_t End = 0;    // Unix seconds, the first second after it
  bool Ongoing = false;
};

// The reply of GET /status.json.
struct StatusData {
  std::vector<PublicMonitor> Monitors;
  std::vector<PublicIncident> Incidents;
  std::string Overall = "operational";
  std::string Today;  // UTC date, year-month-day
  std::vector<PublicMaintenance> Maintenance;  // in order of start; "maintenance" only when not empty
};

void to_json(platform::json::Ordered& j, const PublicMonitor& m);
void to_json(platform::json::Ordered& j, const PublicIncident& i);
void to_json(platform::json::Ordered& j, const StatusData& d);
void to_json(platform::json::Ordered& j, const PublicMaintenance& m);

// One page of GET /status/history.json: every public incident, newest
// declaration first, kHistoryPageSize to a page.
inline constexpr int64_t kHistoryPageSize = 10;
struct HistoryPage {
  std::vector<PublicIncident> Incidents;
  int64_t Page = 1;   // counted from 1
  int64_t Pages = 0;  // 0 when there is no public incident
  int64_t Total = 0;  // public incidents in all
};

void to_json(platform::json::Ordered& j, const HistoryPage& p);

// The page number of the query parameter "page": 1 when absent, else a
// whole number of 1 or more.
platform::Result<int64_t> parseHistoryPage(std::string_view text);

// The number of days of a badge's query parameter "days": `fallback` when
// absent, else a whole number from 1 to 90.
platform::Result<int> parseBadgeDays(std::string_view text, int fallback);

// The published days' checks that passed, in percent; -1 when the days hold
// no check at all.
double uptimeOf(const std::vector<std::array<int64_t, 2>>& days);

// The verdict: "outage" when a published monitor is down, else
// "maintenance" when one is in maintenance or a shown window is in force,
// else "degraded" when a published incident is not resolved, else
// "operational".
std::string overallOf(const StatusData& data);

// The entries of an incident's public timeline (Incidents::publicEntries)
// the public may read: "declared" and "update", in their order, each without
// its actor.
std::vector<Event> publicUpdates(const std::vector<Event>& timeline);

// The status reply, built at most once per second of the server's clock and
// shared by every request of that second: when everyone reloads the page at
// once, the database is read once. Nothing here blocks: a request whose
// second has no reply yet waits as a callback while one build runs elsewhere
// (the caller's `start`); requests that arrive during a build wait for it
// rather than build again. A build serves every waiter whose second it
// covers; waiters of a later second get the next build.
// One built status reply: the JSON and, for clients that take it, the same
// bytes gzip-compressed (empty when compressing failed). During an outage
// the page's readers fetch it together; the compressed form is about a
// sixtieth of the JSON, which is what lets one server answer them all.
struct StatusReply {
  std::string json;
  std::string gzip;
};

class StatusCache {
 public:
  using Body = std::shared_ptr<const StatusReply>;
  using Done = std::function<void(Body)>;
  using Start = std::function<void(int64_t second)>;

  // Gives `done` the reply of `second`: at once, on the caller's thread,
  // when it is built; otherwise after the build, which `start` is asked to
  // run when none is under way.
  void get(int64_t second, Done done, const Start& start);
  // The reply of `second` when it is built already, else null: what `get`
  // would give at once, for a caller that answers without waiting then.
  Body ready(int64_t second);
  // The build of `second` is done: every waiter up to that second gets the
  // body (on the caller's thread); `start` runs the next build when later
  // waiters remain.
  void built(int64_t second, Body body, const Start& start);

 private:
  struct Waiter {
    int64_t second;
    Done done;
  };
  std::mutex mu_;  // guards the members below
  Body body_;
  int64_t second_ = std::numeric_limits<int64_t>::min();
  bool building_ = false;
  std::vector<Waiter> waiters_;
};

// ---- metrics ----

// One monitor as the metrics show it.
struct MonitorUp {
  std::string Name;
  bool Up = false;  // its stored state is "up"
};

// The counts behind the metrics, in the order of the body.
struct MetricsData {
  std::vector<MonitorUp> Monitors;  // in identifier order
  int64_t Firing = 0;
  int64_t Acked = 0;
  int64_t OpenIncidents = 0;
  std::vector<ChannelDeliveries> Deliveries;  // each channel's, in identifier order
};

// A label value between double quotes, escaped as the Prometheus text format
// defines it: backslash, double quote and line feed, nothing else. Every
// other character, tabs and other controls included, is allowed as it is.
std::string labelValue(std::string_view value);

// The exposition, format version 0.0.4: TYPE lines, no HELP lines, no
// timestamps, every line ending with a line feed.
std::string metricsBody(const MetricsData& data);

}  // namespace tolvern
