// The escalation policy record: a list of steps that tell people about a
// firing alert one after the other, and how long an acknowledgement holds.
// A configuration document (kind "policy") managed through the generic
// resource routes; preparePolicy checks and completes one before it is
// stored.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/result.h"

namespace tolvern {

// Whom a step pages, each person once however many targets name them: its
// users, the person on call in each of `Schedules`, every member of each of
// `AllMembersOf` (in rotation order), and then each channel of `Channels`
// (notification channel ids, delivered as a broadcast delivers; disabled
// and missing ones are left out).
struct Step {
  int64_t DelayMin = 0;  // wait after the previous step; unused for the first
  std::vector<std::string> Users;
  std::vector<std::string> Schedules;
  std::vector<std::string> AllMembersOf = {};
  std::vector<std::string> Channels = {};
};

struct Policy {
  std::string ID;
  std::string Name;
  std::vector<Step> Steps;
  int64_t RepeatMin = 0;  // restart at the first step after this many minutes; 0 or less: stop
  // An acknowledged alert not resolved this many minutes after its
  // acknowledgement fires again and escalates from the first step; 0: an
  // acknowledgement holds until the alert is resolved.
  int64_t AckTimeoutMin = 0;
};

void to_json(platform::json::Ordered& j, const Step& s);
void readJSON(platform::json::Reader& r, Step& s);
void to_json(platform::json::Ordered& j, const Policy& p);
void readJSON(platform::json::Reader& r, Policy& p);

// Sets the id and refuses a blank name, a policy without steps, a negative
// ackTimeoutMin, and a name or an id of a step's targets over 200 bytes
// (api/limits.h). Ids are not looked up: a missing one pages nobody.
platform::Status preparePolicy(Policy& p, const std::string& id);

}  // namespace tolvern
