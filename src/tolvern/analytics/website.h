// The analytics website record: a site whose pages report views and events
// to the server. Websites are configuration documents of kind "website"
// managed through the generic resource routes; prepareWebsite checks and
// completes one before it is stored.
#pragma once

#include <string>

#include "platform/json.h"
#include "platform/result.h"

namespace tolvern {

struct Website {
  std::string ID;      // the tracker's data-website value
  std::string Name;    // trimmed, required
  std::string Domain;  // bare lower-case host; empty accepts reports from any host
};

void to_json(platform::json::Ordered& j, const Website& w);
void readJSON(platform::json::Reader& r, Website& w);

// Sets the id, trims the name and reduces the domain to its lower-case host
// name: "https://Example.com:8080/x" is stored as "example.com". A name over
// 200 bytes or a domain entered with more than 2 KiB is refused
// (api/limits.h).
platform::Status prepareWebsite(Website& w, const std::string& id);

}  // namespace tolvern
