// The on-call schedule record: a rotation of people with temporary
// overrides, who is on call at a moment, and when that changes hands. A
// configuration document (kind "schedule") managed through the generic
// resource routes; prepareSchedule checks and completes one before it is
// stored.
//
// A rotation keeps the wall-clock time of its start in its time zone: with
// `Timezone` "Europe/Berlin", a start at 09:00 and 24-hour shifts, every
// shift begins at 09:00 local time, before and after a daylight-saving
// change, so the shift across the change lasts 23 or 25 hours. Shift lengths
// count hours of the local clock. In "UTC" (the default) local and absolute
// hours are the same: shifts of exactly rotationHours hours from the start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/result.h"

namespace tolvern {

struct Override {
  std::string UserID;
  int64_t From = 0;  // first covered second
  int64_t To = 0;    // first second no longer covered
};

// A moment at which the person on call changes.
struct Handoff {
  int64_t At = 0;    // Unix seconds: the first second of the incoming person
  std::string From;  // user id on call until then; may be empty
  std::string To;    // user id on call from then; may be empty
};

// The farthest a notice of a handoff may come ahead of it, in minutes.
inline constexpr int64_t kMaxNotifyBeforeMin = 7 * 24 * 60;

struct Schedule {
  std::string ID;
  std::string Name;
  std::vector<std::string> Members;  // user ids, taking turns in this order
  int64_t RotationHours = 0;         // 168 when saved as 0 or less
  int64_t Start = 0;                 // Unix seconds; the moment of saving when saved as 0
  std::vector<Override> Overrides;
  std::string Timezone = {};    // an IANA zone name; "UTC" when saved empty (read as UTC when empty)
  int64_t NotifyBeforeMin = 0;  // tell the incoming person this long ahead; 0: no notice

  // The user id on call at Unix second `t`: the latest override in the list
  // that covers t (even with an empty id), else the member whose shift it is
  // counting from Start, the first member before Start; empty without
  // members.
  [[nodiscard]] std::string OnCall(int64_t t) const;
  // The same wall-clock time one shift length later, kept within range.
  [[nodiscard]] int64_t oneShiftAfter(int64_t t) const;
  // The moments in (after, until] at which the person on call changes
  // (shift beginnings and the edges of overrides), in order, at most `max`.
  // A change to or from nobody counts.
  [[nodiscard]] std::vector<Handoff> handoffs(int64_t after, int64_t until, size_t max) const;
  // The wall-clock time of `t` in the schedule's zone, to the minute, with
  // the zone: "Sun 2027-03-28 09:00 Europe/Berlin".
  [[nodiscard]] std::string localText(int64_t t) const;
};

void to_json(platform::json::Ordered& j, const Override& o);
void readJSON(platform::json::Reader& r, Override& o);
void to_json(platform::json::Ordered& j, const Schedule& s);
void readJSON(platform::json::Reader& r, Schedule& s);

// Sets the id, refuses a blank name, an override that does not end after it
// starts, a notice outside 0 to kMaxNotifyBeforeMin minutes, a name,
// member, override's user id or zone name over 200 bytes (api/limits.h) and
// a zone the system does not know, and fills the rotation, the start
// (`now`, Unix seconds) and the zone ("UTC").
platform::Status prepareSchedule(Schedule& s, const std::string& id, int64_t now);

}  // namespace tolvern
