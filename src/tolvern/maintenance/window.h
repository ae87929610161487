// The maintenance window record: a stretch of time in which some monitors
// (or all) are being worked on, so that their failures are expected. A
// configuration document (kind "maintenance") managed through the generic
// resource routes; prepareWindow checks and completes one before it is
// stored. A window is one-off (a start and an end) or weekly: on the days
// named, from a local time of day in a named zone, for a number of minutes.
// The start keeps to the local clock across daylight-saving changes
// ("Sunday 01:00 in Europe/Berlin" is 00:00 UTC in winter and 23:00 UTC of
// the Saturday in summer); the duration is time that passes, so that the
// work it stands for is covered whatever the clocks do that night. A start
// the change skips is taken as platform::Zone takes it (02:30 on the spring
// night is 03:30 of the new offset); one the change repeats is its first
// occurrence, and only that one.
//
// WindowRule is a stored window made ready for questions of time: its zone
// found once, its days as bits. Every span is half-open: a window from S to
// E covers S and not E, so a check started at E is outside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/result.h"
#include "platform/zone.h"

namespace tolvern {

struct MaintenanceWindow {
  std::string ID;
  std::string Title;        // required; public
  std::string Description;  // public; may be empty
  std::string Repeat;       // "once" (also when saved empty) or "weekly"
  int64_t Start = 0;        // once: Unix seconds, the first second covered
  int64_t End = 0;          // once: Unix seconds, the first second no longer covered
  std::vector<std::string> Days;  // weekly: "sun" to "sat", stored in week order
  std::string Time;               // weekly: local start "HH:MM"
  int64_t DurationMin = 0;        // weekly: 1 to 10080 minutes
  std::string Timezone;           // weekly: an IANA zone; "UTC" when saved empty
  bool AllMonitors = false;       // covers every monitor, whatever Monitors says
  std::vector<std::string> Monitors;  // monitor ids; ids of deleted monitors cover nothing
  int64_t Created = 0;  // Unix seconds, set when the window is first stored

  // Whether the window covers the monitor with this id.
  [[nodiscard]] bool covers(const std::string& monitorID) const;
};

void to_json(platform::json::Ordered& j, const MaintenanceWindow& w);
void readJSON(platform::json::Reader& r, MaintenanceWindow& w);

// The longest weekly window, in minutes: a week, so that one never runs
// into the next on the same day.
inline constexpr int64_t kMaxMaintenanceMin = 7 * 24 * 60;

// Sets the id and checks and completes the window, in this order: a title
// (trimmed; "title" named in the refusal), lengths (title a line,
// description a detail, each monitor id a name: api/limits.h), repeat; for
// a one-off window start and end (end after start); for a weekly one its
// days (normalised to lower case and week order, each once), its time
// (HH:MM), its duration and its zone; then the monitors (trimmed, none
// empty, each once) unless allMonitors is set, when the list is cleared.
// The fields of the other kind of window are cleared. `created` is kept from
// `stored` (the window stored under this id, null for none), else `now`.
platform::Status prepareWindow(MaintenanceWindow& w, const std::string& id, int64_t now,
                               const MaintenanceWindow* stored);

// One time a window is in force.
struct Span {
  int64_t Start = 0;
  int64_t End = 0;
  bool operator==(const Span&) const = default;
};

class WindowRule {
 public:
  // The rule of a stored window; an error for one that no longer passes
  // prepareWindow's time rules (a zone the system has stopped knowing).
  static platform::Result<WindowRule> of(MaintenanceWindow w);

  [[nodiscard]] const MaintenanceWindow& window() const { return w_; }
  // The spans that overlap [from, to), in order of start, at most `max`.
  [[nodiscard]] std::vector<Span> spans(int64_t from, int64_t to, size_t max = 64) const;
  // The first span that ends after `t`; nullopt when none does.
  [[nodiscard]] std::optional<Span> firstEndingAfter(int64_t t) const;

 private:
  explicit WindowRule(MaintenanceWindow w) : w_(std::move(w)) {}
  MaintenanceWindow w_;
  platform::Zone zone_;
  unsigned weekdays_ = 0;  // bit 0 Sunday to bit 6 Saturday
  int hour_ = 0;
  int minute_ = 0;
};

}  // namespace tolvern
