// The status data's records and the pieces they are built from: the JSON of
// the reply, the uptime and the verdict, the public timeline, and the cache
// that shares one build per second (status.h).
#include "tolvern/status/status.h"

#include <algorithm>


namespace tolvern {

using platform::json::Ordered;

void to_json(Ordered& j, const PublicMonitor& m) {
  j = Ordered::object();
  j["name"] = m.Name;
  j["status"] = m.Status;
  j["uptime"] = m.Uptime;
  j["since"] = m.Since;
  j["days"] = m.Days;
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

double uptimeOf(const std::vector<std::array<int64_t, 2>>& days) {
  int64_t checks = 0, fails = 0;
  for (const auto& [c, f] : days) {
    checks += c;
    fails += f;
  }
  if (checks < 1) return -1;
  return static_cast<double>(checks - fails) * 100 / static_cast<double>(checks);
}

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
    lock.unlock();
    return done(std::move(body));
  }
  waiters_.push_back(Waiter{second, std::move(done)});
  if (building_) return;
  building_ = true;
  lock.unlock();
  start(second);
}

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
        next = std::max(next, w.second);
        later.push_back(std::move(w));
      }
    }
    waiters_ = std::move(later);
    building_ = !waiters_.empty();
  }
  for (auto& w : served) w.done(body);
  if (next != std::numeric_limits<int64_t>::min()) start(next);
}

}  // namespace tolvern
