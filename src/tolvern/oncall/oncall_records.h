// The records of escalation and on-call: a policy is a list of steps that
// tell people about a firing alert one after the other; a schedule is a
// rotation of people with temporary overrides. Both are configuration
// documents (kinds "policy" and "schedule") managed through the generic
// resource routes; the prepare functions check and complete one before it is
// stored.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/result.h"

namespace tolvern {

struct Step {
  int64_t DelayMin = 0;  // wait after the previous step; unused for the first
  std::vector<std::string> Users;
  std::vector<std::string> Schedules;
};

struct Policy {
  std::string ID;
  std::string Name;
  std::vector<Step> Steps;
  int64_t RepeatMin = 0;  // restart at the first step after this many minutes; 0 or less: stop
};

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

void to_json(platform::json::Ordered& j, const Step& s);
void readJSON(platform::json::Reader& r, Step& s);
void to_json(platform::json::Ordered& j, const Policy& p);
void readJSON(platform::json::Reader& r, Policy& p);
void to_json(platform::json::Ordered& j, const Override& o);
void readJSON(platform::json::Reader& r, Override& o);
void to_json(platform::json::Ordered& j, const Schedule& s);
void readJSON(platform::json::Reader& r, Schedule& s);

// Sets the id, refuses a blank name and an override that does not end after
// it starts, and fills the rotation and the start (`now`, Unix seconds).
platform::Status prepareSchedule(Schedule& s, const std::string& id, int64_t now);

// Sets the id and refuses a blank name or a policy without steps.
platform::Status preparePolicy(Policy& p, const std::string& id);

}  // namespace tolvern
