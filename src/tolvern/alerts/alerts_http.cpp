// The alert routes: the list, one alert with its timeline, acknowledge,
// resolve and snooze, the generic inbound endpoint and the Alertmanager
// webhook. Every route needs a signed-in user or an API key; the caller's
// display name is the actor.
#include "platform/log.h"
#include "platform/text.h"
#include "tolvern/alerts/alerts.h"
#include "tolvern/alerts/inbound.h"
#include "tolvern/api/errors.h"
#include "tolvern/api/reply.h"
#include "tolvern/api/tags.h"

namespace tolvern {

using platform::http::Request;
using platform::http::Response;
using platform::json::Ordered;

namespace {

// 1 to 500 as given; anything else 100.
int listLimit(const Request& req) {
  auto n = platform::parseInt64(req.query("limit"));
  return n && *n >= 1 && *n <= 500 ? static_cast<int>(*n) : 100;
}

struct SnoozeBody {
  int64_t Minutes = 0;
};
void readJSON(platform::json::Reader& r, SnoozeBody& b) { r.field("minutes", b.Minutes); }

// 1 to 1440 minutes as given; anything else, a missing or unreadable body
// included, 30.
std::chrono::minutes snoozeLength(const Request& req) {
  SnoozeBody body;
  if (!decode(req, body)) body.Minutes = 0;
  return std::chrono::minutes(body.Minutes >= 1 && body.Minutes <= 1440 ? body.Minutes : 30);
}

// A change the database refused: 500 with its error, which senders retry
// (a 4xx would be final for them, and the alert lost).
Reply storageFailure(Response& res, const platform::Error& e) {
  writeJSON(res, 500, Ordered{{"error", e.message}});
  return Reply::written();
}

}  // namespace

// Details may be long: the list ends where a reply's room does
// (kMaxListBytes), and no alert past it is read. A failed read answers an
// empty list.
Reply Alerts::listAlertsHTTP(const Request& req, Response& res, const User&) {
  ListReply list;
  if (!eachAlert(req.query("status"), listLimit(req), [&list](const Alert& a) { return list.add(a); })) {
    return ListReply().write(res);
  }
  return list.write(res);
}

Reply Alerts::getAlertHTTP(const Request& req, Response&, const User&) {
  return getWithTimeline(req.pathValue("id"));
}

Reply Alerts::ackAlertHTTP(const Request& req, Response&, const User& user) {
  return AckAlert(req.pathValue("id"), user.Name);
}

Reply Alerts::resolveAlertHTTP(const Request& req, Response&, const User& user) {
  return ResolveAlert(req.pathValue("id"), user.Name);
}

Reply Alerts::snoozeAlertHTTP(const Request& req, Response&, const User& user) {
  return SnoozeAlert(req.pathValue("id"), user.Name, snoozeLength(req));
}

platform::Status Alerts::knownPolicy(std::string_view id) {
  if (id.empty()) return {};
  auto body = deps_.store.getBody("policy", id);
  if (body) return {};
  if (body.error().isNotFound()) return errors::kUnknownPolicy.unexpected();
  return tl::unexpected(body.error());
}

// A raise or resolution the database refused answers 500, as the
// Alertmanager route does, so that the sender tries again; deduplication by
// key makes the retry safe.
Reply Alerts::inboundAlert(const Request& req, Response& res, const User&) {
  InboundAlert in;
  if (!decode(req, in)) return errors::kInvalidRequest.error();
  if (in.Key.empty()) in.Key = in.Summary;
  if (in.Key.empty()) return errors::kKeyOrSummary.error();
  if (in.Source.empty()) in.Source = "api";
  // The caller writes its tags itself, so a wrong one is its to correct.
  if (auto ok = prepareTags("tags", in.Tags); !ok) return ok.error();
  const std::string key = "ext:" + in.Key;
  if (in.Status == "resolved") {
    if (auto resolved = ResolveAlertKey(key, in.Source); !resolved) return storageFailure(res, resolved.error());
    return okReply();
  }
  if (in.Summary.empty()) in.Summary = key;
  if (auto known = knownPolicy(in.Policy); !known) {
    if (known.error().kind == platform::ErrorKind::invalid) return known.error();
    return storageFailure(res, known.error());
  }
  auto raised = RaiseAlert(key, in.Source, in.Summary, in.Detail, in.Severity, in.Policy, {.tags = in.Tags});
  if (!raised) return storageFailure(res, raised.error());
  return Ordered{{"id", raised->alert.ID}, {"new", raised->created}};
}

// Alertmanager sends the whole notification again after any answer but 2xx,
// and deduplication by key makes that safe; so an element that could not be
// stored answers 500 with the database's error, after the others were
// processed. A 200 would lose that alert for good.
Reply Alerts::alertmanager(const Request& req, Response& res, const User&) {
  if (req.bodyTooLarge) return errors::kAlertBatchTooLarge.error();
  AMNotification in;
  if (!decode(req, in, kMaxAlertmanagerBody)) return errors::kInvalidRequest.error();
  // Large batches are welcome but worth a line: they say how big a storm
  // the grouping passes on at once.
  if (req.body.size() > kMaxJSONBody) {
    platform::logf("alertmanager: {} alerts in a body of {:.1f} MiB", in.Alerts.size(),
                   static_cast<double>(req.body.size()) / (1 << 20));
  }
  const std::string policy = req.query("policy");
  if (auto known = knownPolicy(policy); !known) {
    if (known.error().kind == platform::ErrorKind::invalid) return known.error();
    return storageFailure(res, known.error());
  }
  int processed = 0;
  std::optional<platform::Error> failed;
  for (const AMAlert& element : in.Alerts) {
    const AMChange c = amChange(element);
    if (c.resolve) {
      if (auto s = ResolveAlertKey(c.key, "alertmanager"); !s && !failed) failed = s.error();
      continue;
    }
    auto raised = RaiseAlert(c.key, "alertmanager", c.summary, c.detail, c.severity, policy,
                             {.tags = c.tags, .occurrence = c.occurrence});
    if (raised) {
      ++processed;
    } else if (!failed) {
      failed = raised.error();
    }
  }
  if (failed) return storageFailure(res, *failed);
  return Ordered{{"processed", processed}};
}

}  // namespace tolvern
