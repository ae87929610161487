// The status data's records and the pieces they are built from: the JSON of
// the reply and of a page of history, the uptime, the average response and
// the verdict, the public timeline, the query parameters of the public
// routes, and the cache that shares one build per second (status.h).
#include "tolvern/status/status.h"

#include <algorithm>

#include "platform/text.h"
#include "tolvern/api/errors.h"


namespace tolvern {

using platform::json::Ordered;

void to_json(Ordered& j, const PublicMonitor& m) {
  j = Ordered::object();
  j["name"] = m.Name;
  j["group"] = m.Group;
  j["status"] = m.Status;
  j["uptime"] = m.Uptime;
  j["since"] = m.Since;
  j["days"] = m.Days;
  if (!m.ResponseMs.empty()) j["responseMs"] = m.ResponseMs;
}

void to_json(Ordered& j, const PublicIncident& i) {
  j = Ordered::object();
  j["title"] = i.Title;
  j["status"] = i.Status;
  j["severity"] = i.Severity;
  j["created"] = i.Created;
  j["resolved"] = i.Resolved;
  j["updates"] = i.Updates;
}

void to_json(Ordered& j, const StatusData& d) {
  j = Ordered::object();
  j["monitors"] = d.Monitors;
  j["incidents"] = d.Incidents;
  j["overall"] = d.Overall;
  j["today"] = d.Today;
  if (!d.Maintenance.empty()) j["maintenance"] = d.Maintenance;
}

void to_json(Ordered& j, const PublicMaintenance& m) {
  j = Ordered::object();
  j["title"] = m.Title;
  j["description"] = m.Description;
  j["start"] = m.Start;
  j["end"] = m.End;
  j["ongoing"] = m.Ongoing;
}

void to_json(Ordered& j, const HistoryPage& p) {
  j = Ordered::object();
  j["incidents"] = p.Incidents;
  j["page"] = p.Page;
  j["pages"] = p.Pages;
  j["total"] = p.Total;
}

namespace {
// A whole number in decimal digits alone, no sign and no blanks.
std::optional<int64_t> digits(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return platform::parseInt64(text);
}
}  // namespace

platform::Result<int64_t> parseHistoryPage(std::string_view text) {
  if (text.empty()) return 1;
  auto n = digits(text);
  if (!n || *n < 1) return errors::kHistoryPage.unexpected();
  return *n;
}

platform::Result<int> parseBadgeDays(std::string_view text, int fallback) {
  if (text.empty()) return fallback;
  auto n = digits(text);
  if (!n || *n < 1 || *n > 90) return errors::kBadgeDays.unexpected();
  // The check above has bounded the number to 1 to 90, so narrowing it to int loses nothing.
  return static_cast<int>(*n);
}

int64_t averageMs(int64_t msSum, int64_t checks) {
  if (checks < 1) return -1;
  // Adding half the divisor first makes the integer division round to the nearest: 11 ms over 3
  // checks gives (11 + 1) / 3 = 4, where plain division would give 3.
  return (msSum + checks / 2) / checks;
}

// Checks are summed before dividing, so a day counts by its number of checks: {100, 0} and {10, 5}
// give 105 of 110, about 95.45, not 75, the mean of the two days' percentages.
double uptimeOf(const std::vector<std::array<int64_t, 2>>& days) {
  int64_t checks = 0, fails = 0;
  for (const auto& [c, f] : days) {
    checks += c;
    fails += f;
  }
  if (checks < 1) return -1;
  return static_cast<double>(checks - fails) * 100 / static_cast<double>(checks);
}

// Each state has a pass of its own, so a monitor that is down wins even when one in maintenance
// comes before it in the list. statusData has already replaced the state of a monitor under a
// window in force, so that monitor causes no outage here.
std::string overallOf(const StatusData& data) {
  for (const auto& m : data.Monitors) {
    if (m.Status == "down") return "outage";
  }
  for (const auto& m : data.Monitors) {
    if (m.Status == "maintenance") return "maintenance";
  }
  for (const auto& w : data.Maintenance) {
    if (w.Ongoing) return "maintenance";
  }
  for (const auto& i : data.Incidents) {
    if (i.Status != "resolved") return "degraded";
  }
  return "operational";
}

std::vector<Event> publicUpdates(const std::vector<Event>& timeline) {
  std::vector<Event> out;
  for (const Event& e : timeline) {
    if (e.Kind != "declared" && e.Kind != "update") continue;
    out.push_back(Event{e.Time, e.Kind, "", e.Text});
  }
  return out;
}

void StatusCache::get(int64_t second, Done done, const Start& start) {
  std::unique_lock lock(mu_);
  if (body_ && second_ == second) {
    Body body = body_;
    // The callback runs without the lock, since mu_ is not recursive and a callback that came back
    // to this cache would deadlock.
    lock.unlock();
    return done(std::move(body));
  }
  // Queued under the same lock that built() takes, so a build under way finds this waiter when it
  // finishes.
  waiters_.push_back(Waiter{second, std::move(done)});
  if (building_) return;
  building_ = true;
  lock.unlock();
  start(second);
}

StatusCache::Body StatusCache::ready(int64_t second) {
  std::lock_guard lock(mu_);
  return second_ == second ? body_ : nullptr;
}

// Must follow each start, or building_ stays set and later requests queue without a new build.
void StatusCache::built(int64_t second, Body body, const Start& start) {
  std::vector<Waiter> served;
  int64_t next = std::numeric_limits<int64_t>::min();
  {
    std::lock_guard lock(mu_);
    body_ = body;
    second_ = second;
    std::vector<Waiter> later;
    for (auto& w : waiters_) {
      if (w.second <= second) {
        served.push_back(std::move(w));
      } else {
        // One further build, for the latest second waited for, covers the rest: with 10 built and
        // waiters for 11 and 12, next is 12 and serves both.
        next = std::max(next, w.second);
        later.push_back(std::move(w));
      }
    }
    waiters_ = std::move(later);
    // Stays true while waiters remain, so a get() arriving before the start below queues instead
    // of starting a second build.
    building_ = !waiters_.empty();
  }
  for (auto& w : served) w.done(body);
  if (next != std::numeric_limits<int64_t>::min()) start(next);
}

}  // namespace tolvern
