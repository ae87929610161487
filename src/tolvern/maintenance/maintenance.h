// The maintenance area: the windows in which monitors are being worked on,
// and the questions the areas above ask of them. The monitor area asks
// whether a monitor is in maintenance when a check started (a failure then
// raises no alert and its check counts for no uptime) and which windows
// ended since its last pass (a monitor still down then raises its alert);
// the escalation pass asks before it runs a step of a monitor's alert; the
// status area asks for the ongoing and coming windows it shows. Everything
// is answered from the stored windows (documents of kind "maintenance",
// window.h), read again only after a document changed, so that a server
// restarted inside a window is inside it at once.
//
// A storage error while reading the windows keeps the windows read before
// (none at the first read): alerting goes on as if there were no
// maintenance rather than staying silent.
//
// For the people told of maintenance: `events` gives, for a stretch of time,
// each window first stored in it ("scheduled", with its next span) and each
// span that started or ended in it; a caller that keeps where it got to
// tells each once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/http.h"
#include "platform/log.h"
#include "tolvern/access/user.h"
#include "tolvern/api/reply.h"
#include "tolvern/maintenance/window.h"
#include "tolvern/store/store.h"

namespace tolvern {

// One span of one window.
struct Occurrence {
  std::shared_ptr<const MaintenanceWindow> window;
  Span span;

  [[nodiscard]] bool covers(const std::string& monitorID) const { return window->covers(monitorID); }
  [[nodiscard]] bool ongoing(int64_t t) const { return span.Start <= t && t < span.End; }
};

// A moment in the life of a window, as events tells them.
struct MaintenanceEvent {
  std::string Kind;  // "scheduled", "started" or "ended"
  int64_t At = 0;    // Unix seconds: the window's creation, the span's start or its end
  Occurrence occurrence;
};

class Maintenance {
 public:
  struct Deps {
    Store& store;
    const platform::Clock& clock;
  };
  explicit Maintenance(Deps deps) : deps_(deps) {}
  Maintenance(const Maintenance&) = delete;
  Maintenance& operator=(const Maintenance&) = delete;

  // Whether a window covering the monitor is in force at `t` (Unix seconds).
  bool activeFor(const std::string& monitorID, int64_t t);
  // Every span of every window that overlaps [from, to), in order of start,
  // then of window id.
  std::vector<Occurrence> windows(int64_t from, int64_t to);
  // The spans that ended in (after, upTo], in order of end.
  std::vector<Occurrence> endedWithin(int64_t after, int64_t upTo);
  // What happened to the windows in (after, upTo], in order of time (see
  // the header).
  std::vector<MaintenanceEvent> events(int64_t after, int64_t upTo);

  // GET /api/v1/maintenance-calendar: the spans in force now or starting
  // within seven days, each with its window's id and title and whether it
  // is in force.
  Reply calendarHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);

 private:
  struct Rules;
  // The stored windows, each a rule, read again when a document changed.
  std::shared_ptr<const Rules> rules();

  Deps deps_;
  std::mutex mu_;  // guards the three below
  std::shared_ptr<const Rules> rules_;
  uint64_t version_ = 0;
  platform::LogLimit unreadable_{std::chrono::minutes(10)};
};

}  // namespace tolvern
