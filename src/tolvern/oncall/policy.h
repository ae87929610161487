// The escalation policy record: a list of steps that tell people about a
// firing alert one after the other. A configuration document (kind
// "policy") managed through the generic resource routes; preparePolicy
// checks and completes one before it is stored.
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

void to_json(platform::json::Ordered& j, const Step& s);
void readJSON(platform::json::Reader& r, Step& s);
void to_json(platform::json::Ordered& j, const Policy& p);
void readJSON(platform::json::Reader& r, Policy& p);

// Sets the id and refuses a blank name, a policy without steps, and a name
// or a step's user or schedule id over 200 bytes (api/limits.h).
platform::Status preparePolicy(Policy& p, const std::string& id);

}  // namespace tolvern
