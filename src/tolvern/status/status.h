// The public status data and the metrics exposition: what the status page
// and an outside collector may see. The two handlers are members of Server
// (status.cpp, metrics.cpp); this header holds the pieces they build their
// replies from, which need no storage and are tested on their own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvern {

// ---- metrics ----

// One monitor as the metrics show it.
struct MonitorUp {
  std::string Name;
  bool Up = false;  // its stored state is "up"
};

// The counts behind the metrics, in the order of the body.
struct MetricsData {
  std::vector<MonitorUp> Monitors;  // in identifier order
  int64_t Firing = 0;
  int64_t Acked = 0;
  int64_t OpenIncidents = 0;
};

// A label value between double quotes, escaped as the Prometheus text format
// defines it: backslash, double quote and line feed, nothing else. Every
// other character, tabs and other controls included, is allowed as it is.
std::string labelValue(std::string_view value);

// The exposition, format version 0.0.4: TYPE lines, no HELP lines, no
// timestamps, every line ending with a line feed.
std::string metricsBody(const MetricsData& data);

}  // namespace tolvern
