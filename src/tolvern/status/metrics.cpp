// GET /metrics: a handful of gauges for an outside collector in the
// Prometheus text format, behind a bearer token of its own (not a session or
// API key). Every value is read afresh from the database per request, but
// the counters of deliveries, which the notify area keeps since start.
#include <fmt/format.h>

#include "tolvern/status/public_status.h"
#include "platform/router.h"
#include "platform/text.h"
#include "tolvern/store/ids.h"

namespace tolvern {

using platform::http::Request;
using platform::http::Response;

namespace {

void appendLabelValue(std::string& out, std::string_view value) {
  out += '"';
  for (;;) {
    const size_t at = value.find_first_of("\\\"\n");
    out.append(value.substr(0, at));
    if (at == std::string_view::npos) break;
    out += value[at] == '\n' ? "\\n" : value[at] == '"' ? "\\\"" : "\\\\";
    value.remove_prefix(at + 1);
  }
  out += '"';
}

}  // namespace

std::string labelValue(std::string_view value) {
  std::string out;
  appendLabelValue(out, value);
  return out;
}

std::string metricsBody(const MetricsData& data) {
  std::string out;
  out.reserve(256 + data.Monitors.size() * 48);
  out += "# TYPE tolvern_monitor_up gauge\n";
  for (const auto& m : data.Monitors) {
    out += "tolvern_monitor_up{monitor=";
    appendLabelValue(out, m.Name);
    out += m.Up ? "} 1\n" : "} 0\n";
  }
  out += fmt::format(
      "# TYPE tolvern_alerts gauge\ntolvern_alerts{{status=\"firing\"}} {}\ntolvern_alerts{{status=\"acked\"}} {}\n",
      data.Firing, data.Acked);
  out += fmt::format("# TYPE tolvern_incidents_open gauge\ntolvern_incidents_open {}\n", data.OpenIncidents);
  // Without a channel there is no series, and no TYPE line either.
  if (data.Deliveries.empty()) return out;
  out += "# TYPE tolvern_deliveries_total counter\n";
  for (const auto& d : data.Deliveries) {
    for (size_t i = 0; i < kOutcomes.size(); ++i) {
      out += "tolvern_deliveries_total{channel=";
      appendLabelValue(out, d.Channel);
      out += fmt::format(",outcome=\"{}\"}} {}\n", outcomeName(kOutcomes[i]), d.Counts[i]);
    }
  }
  out += "# TYPE tolvern_deliveries_queued gauge\n";
  for (const auto& d : data.Deliveries) {
    out += "tolvern_deliveries_queued{channel=";
    appendLabelValue(out, d.Channel);
    out += fmt::format("}} {}\n", d.Queued);
  }
  return out;
}

MetricsData PublicStatus::metricsData() {
  MetricsData data;
  // Every monitor, enabled or not, in identifier order, with its stored
  // state: the monitor area's list (each stored body decoded once, not per
  // scrape) and the ids of the monitors that are up in one query. A failed
  // read of the list gives no monitor lines; a failed read of the states
  // counts every monitor as not up.
  if (auto listed = deps_.monitors.monitors(); listed && *listed) {
    // Both lists are in id order: one walk pairs them.
    auto up = deps_.monitors.upIDs();
    const std::vector<std::string> none;
    const std::vector<std::string>& ids = up ? *up : none;
    auto next = ids.begin();
    data.Monitors.reserve((*listed)->size());
    for (const Monitor& m : **listed) {
      while (next != ids.end() && *next < m.ID) ++next;
      data.Monitors.push_back(MonitorUp{m.Name, next != ids.end() && *next == m.ID});
    }
  }
  data.Firing = deps_.alerts.countByStatus("firing");
  data.Acked = deps_.alerts.countByStatus("acked");
  data.OpenIncidents = deps_.incidents.openCount();
  data.Deliveries = deps_.notify.deliveryFigures();
  return data;
}

Reply PublicStatus::metrics(const Request& req, Response& res) {
  if (deps_.metricsToken.empty()) {
    platform::http::notFoundReply(res);
    return Reply::written();
  }
  // Compared as digests, so that the time taken says nothing about the
  // token, its length included.
  const std::string want = hashToken("Bearer " + deps_.metricsToken);
  if (!platform::constantTimeEqual(hashToken(req.header("Authorization")), want)) {
    res.status = 401;
    res.set("WWW-Authenticate", "Bearer realm=\"metrics\"");
    res.set("Content-Type", "text/plain; charset=utf-8");
    res.body = "unauthorized\n";
    return Reply::written();
  }
  res.status = 200;
  res.set("Content-Type", "text/plain; version=0.0.4");
  res.body = metricsBody(metricsData());
  return Reply::written();
}

}  // namespace tolvern
