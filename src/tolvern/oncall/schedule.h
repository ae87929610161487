// The on-call schedule record: a rotation of people with temporary
// overrides, and who is on call at a moment. A configuration document (kind
// "schedule") managed through the generic resource routes; prepareSchedule
// checks and completes one before it is stored.
#pragma once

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

struct Schedule {
  std::string ID;
  std::string Name;
  std::vector<std::string> Members;  // user ids, taking turns in this order
  int64_t RotationHours = 0;         // 168 when saved as 0 or less
  int64_t Start = 0;                 // Unix seconds; the moment of saving when saved as 0
  std::vector<Override> Overrides;

  // The user id on call at Unix second `t`: the latest override in the list
  // that covers t (even with an empty id), else the member whose shift it is
  // counting from Start, the first member before Start; empty without
  // members.
  [[nodiscard]] std::string OnCall(int64_t t) const;
  // The same instant one shift length later, kept within range.
  [[nodiscard]] int64_t oneShiftAfter(int64_t t) const;
};

void to_json(platform::json::Ordered& j, const Override& o);
void readJSON(platform::json::Reader& r, Override& o);
void to_json(platform::json::Ordered& j, const Schedule& s);
void readJSON(platform::json::Reader& r, Schedule& s);

// Sets the id, refuses a blank name, an override that does not end after it
// starts, and a name, member or override's user id over 200 bytes
// (api/limits.h), and fills the rotation and the start (`now`, Unix seconds).
platform::Status prepareSchedule(Schedule& s, const std::string& id, int64_t now);

}  // namespace tolvern
