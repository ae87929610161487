// The alerts area: the lifecycle over the `alerts` table, raising
// (deduplicated by key), acknowledging, snoozing and resolving, each with its
// timeline entry and its announcement; the reads of one alert and of a list;
// the alert routes and the inbound endpoints (alerts_http.cpp); and every
// other write to the table: the escalation's steps, the incident link and
// retention. The record is alert.h's.
//
// Every change is one statement that tests the alert's state and writes it
// at once (a conditional UPDATE, or an INSERT whose conflict with the open
// alert of the key folds the raise into it), so the state test and the write
// can never disagree, however many raises, acknowledgements, escalation steps
// and resolutions run at the same moment. The partial unique index
// `alerts_open` holds one open alert per key in the database itself.
// Timeline entries and announcements follow a write that changed a row, and
// only such a write: in its transaction, so that the change, its entry and
// its announcement's deliveries (the staging hook) commit together or not
// at all.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/http.h"
#include "platform/result.h"
#include "platform/sqlite.h"
#include "tolvern/access/user.h"
#include "tolvern/alerts/alert.h"
#include "tolvern/api/errors.h"
#include "tolvern/api/reply.h"
#include "tolvern/notify/note.h"
#include "tolvern/store/store.h"

namespace tolvern {

// An Alertmanager webhook carries whatever its grouping produced, often
// thousands of alerts: its route reads bodies up to 32 MiB and answers a
// larger one 413 (a 4xx is final for Alertmanager, so the limit is named).
inline constexpr size_t kMaxAlertmanagerBody = size_t{32} << 20;

// What a raise may carry beyond its texts.
struct RaiseExtras {
  std::vector<std::string> tags{};  // valid tags (api/tags.h); a fold replaces the open alert's
  // When the origin's occurrence began, in Unix nanoseconds (Alertmanager's
  // startsAt). A raise into the open alert counts only when its occurrence
  // began later than the latest one seen: a sender's repeat of the same
  // occurrence refreshes the texts and tags and changes neither count nor
  // updated. 0: every raise counts, as a monitor's do.
  int64_t occurrence = 0;
};

class Alerts {
 public:
  struct Deps {
    Store& store;
    const platform::Clock& clock;
    std::function<void(const Note&)> announce;  // to the topic "alerts" and every channel; must not block
    std::string link;                           // the console's alerts view; may be empty
    // When set, announcements are staged through it inside the change's
    // transaction instead (a topic message and a delivery per channel that
    // commit with the alert), and the call it gives runs after the commit;
    // `announce` is then not called.
    std::function<platform::Result<std::function<void()>>(platform::sqlite::Pool::Tx&, const Note&)> stage = {};
  };
  struct RaisedAlert {
    Alert alert;
    bool created = false;
  };

  explicit Alerts(Deps deps) : deps_(std::move(deps)) {}

  // Folds the raise into the open alert of the key (count, summary, detail,
  // tags and updated change; nothing else; see RaiseExtras for repeats of
  // one occurrence), or creates a firing alert, writes "created" and
  // announces it; `created` tells which. A new alert with a policy is due at
  // once. Texts over their limits are clipped, never refused
  // (clipAlertTexts), the key included.
  platform::Result<RaisedAlert> RaiseAlert(std::string_view key, std::string_view source, std::string_view summary,
                                           std::string_view detail, std::string_view severity,
                                           std::string_view policyID, const RaiseExtras& extras = {});
  // Resolves the open alert of the key (clipped as a raise clips it), if
  // there is one; fails only when the database does.
  platform::Status ResolveAlertKey(std::string_view key, std::string_view actor);
  // An alert resolved already is a success that changes nothing.
  platform::Status ResolveAlert(std::string_view id, std::string_view actor);
  // Only a firing alert: "only a firing alert can be acknowledged".
  platform::Status AckAlert(std::string_view id, std::string_view actor);
  // Only a firing alert: "only a firing alert can be snoozed". Escalation
  // resumes at the end with the step that was due.
  platform::Status SnoozeAlert(std::string_view id, std::string_view actor, std::chrono::seconds duration);

  // The alert without its timeline, or the not-found error.
  platform::Result<Alert> getAlert(std::string_view id);
  // The alert with its timeline.
  platform::Result<Alert> getWithTimeline(std::string_view id);
  // Newest first: "open" (firing or acked), "firing", "acked", "resolved",
  // or every alert for any other filter. Unreadable rows are skipped; a
  // failed query gives an empty list.
  std::vector<Alert> listAlerts(std::string_view status, int limit);
  // The same list given to `each` one alert at a time, each read only when
  // the one before was taken: the walk ends when `each` answers false. A
  // failed read ends it with the error.
  platform::Status eachAlert(std::string_view status, int limit, const std::function<bool(const Alert&)>& each);
  // The number of alerts of one status; 0 when the query fails.
  int64_t countByStatus(std::string_view status);

  // Stores the incident's id on the alert; false when no alert has that id.
  // Its status does not matter; a link elsewhere is replaced.
  bool linkAlert(std::string_view alertID, std::string_view incidentID);

  // ---- the escalation's writes ----
  // The firing alerts whose next step is due at `now` (Unix seconds), in
  // the order of the due index, with what a step uses of them: id, summary,
  // detail, severity, policy, step, due time and key.
  platform::Result<std::vector<Alert>> dueForEscalation(int64_t now);
  // Inside the caller's transaction: moves the alert on to `step`, due at
  // `nextAt` (0: none), only while it is still firing at the step and due
  // time it was planned from; false when it changed meanwhile (acknowledged,
  // snoozed or resolved).
  platform::Result<bool> advanceStep(platform::sqlite::Pool::Tx& tx, const Alert& planned, int64_t step,
                                     int64_t nextAt, int64_t now);
  // Inside the caller's transaction: the alert is due no more (its policy is
  // gone or empty), under the same condition.
  platform::Result<bool> endEscalation(platform::sqlite::Pool::Tx& tx, const Alert& planned);
  // The acknowledged alerts of a policy whose acknowledgement came at or
  // before `ackedBy` (Unix seconds), earliest first, with what a re-fire
  // uses of them: id, summary, detail, severity, policy, acked_by, acked_at
  // and key.
  platform::Result<std::vector<Alert>> ackedBefore(std::string_view policyID, int64_t ackedBy);
  // An acknowledgement that ran out: the alert fires again, back at the
  // first step and due at once, its acknowledgement cleared, only while it
  // is still acknowledged as read (the same acked_at). Then the entry
  // "refired" by "tolvern" with `why`, and the firing announcement. False
  // when it changed meanwhile (resolved).
  platform::Result<bool> fireAgain(const Alert& acked, std::string_view why);

  // Retention: resolved alerts that belong to no incident, resolved 90
  // calendar days before `now`.
  void prune(platform::Time now);

  Reply listAlertsHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);
  Reply getAlertHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);
  Reply ackAlertHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);
  Reply resolveAlertHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);
  Reply snoozeAlertHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);
  // POST /api/v1/alerts: one alert raised or resolved under "ext:".
  Reply inboundAlert(const platform::http::Request& req, platform::http::Response& res, const User& user);
  // POST /api/v1/integrations/alertmanager: a webhook of alerts under "am:",
  // its body up to kMaxAlertmanagerBody; a body over 1 MiB is logged.
  Reply alertmanager(const platform::http::Request& req, platform::http::Response& res, const User& user);

 private:
  // The note of a change of status; the acknowledgement carries no severity
  // and no link.
  Note noteOf(const Alert& a, std::string_view status, std::string message, int64_t now) const;
  // One conditional write (a statement giving kAlertColumns) with its
  // timeline entry and announcement, in one transaction: `after` gives, for
  // the alert written, the entry and the note (nullopt: none), run only when
  // a row changed. The alert written, or nothing when no row matched.
  struct Change {
    std::string kind, actor, text;  // the entry
    int64_t time = 0;
    std::optional<Note> note;
  };
  template <class... Args>
  platform::Result<std::optional<Alert>> change(std::string_view sql,
                                                const std::function<std::optional<Change>(const Alert&)>& after,
                                                const Args&... args);
  // After a conditional write changed nothing: the not-found error for an
  // unknown id, else `refusal` (success without one).
  platform::Status refuse(std::string_view id, std::optional<AppError> refusal);
  // Runs a statement that gives kAlertColumns (a read, or a write with
  // RETURNING): its alert, or nothing when no row matched.
  template <class Db, class... Args>
  static platform::Result<std::optional<Alert>> one(Db& db, std::string_view sql, const Args&... args);
  // Success for an empty id or a stored policy; "unknown escalation policy"
  // (invalid) when there is none; the database's error otherwise.
  platform::Status knownPolicy(std::string_view id);

  Deps deps_;
};

}  // namespace tolvern
