// The alert lifecycle: each operation is one conditional statement, then its
// timeline entry and announcement; the escalation's writes, the incident
// link and retention (alerts.h).
#include "tolvern/alerts/alerts.h"

#include <optional>

#include "platform/text.h"

#include "tolvern/api/errors.h"
#include "tolvern/api/limits.h"
#include "tolvern/api/tags.h"
#include "tolvern/store/ids.h"

namespace tolvern {

using platform::Result;
using platform::Status;

namespace {

const std::string kSelect = std::string("SELECT ") + kAlertColumns + " FROM alerts";
const std::string kReturning = std::string(" RETURNING ") + kAlertColumns;

// The open alert of the key is replaced in place by a raise; a key without
// one gets a new row. The conflict target is the partial index of open
// alerts, so a resolved alert of the key is never touched. A raise that
// names no occurrence (0), or one that began after the latest seen, is a
// new raise; another is its sender's repeat (RaiseExtras). The right-hand
// sides read the row as it was.
const std::string kNewOccurrence = "(excluded.occurrence=0 OR excluded.occurrence>occurrence)";
const std::string kRaise =
    std::string("INSERT INTO alerts (") + kAlertColumns +
    ",occurrence) VALUES (?1,?2,?3,?4,?5,?6,'firing',?7,0,?8,?9,?9,1,'',0,0,0,'',?10,?11)"
    " ON CONFLICT (key) WHERE status IN ('firing','acked') DO UPDATE SET"
    " count=count+" + kNewOccurrence + ", updated=CASE WHEN " + kNewOccurrence +
    " THEN excluded.updated ELSE updated END, occurrence=MAX(occurrence,excluded.occurrence),"
    " summary=excluded.summary, detail=excluded.detail, tags=excluded.tags" +
    kReturning;

const std::string kResolveKey =
    "UPDATE alerts SET status='resolved', next_at=0, resolved_at=?1, updated=?1"
    " WHERE key=?2 AND status IN ('firing','acked')" +
    kReturning;
const std::string kResolve =
    "UPDATE alerts SET status='resolved', next_at=0, resolved_at=?1, updated=?1"
    " WHERE id=?2 AND status IN ('firing','acked')" +
    kReturning;
const std::string kAck =
    "UPDATE alerts SET status='acked', next_at=0, acked_by=?1, acked_at=?2, updated=?2"
    " WHERE id=?3 AND status='firing'" +
    kReturning;
const std::string kSnooze = "UPDATE alerts SET next_at=?1, snooze_until=?1 WHERE id=?2 AND status='firing'" + kReturning;

}  // namespace

template <class Db, class... Args>
Result<std::optional<Alert>> Alerts::one(Db& db, std::string_view sql, const Args&... args) {
  std::optional<Alert> out;
  bool unreadable = false;
  auto ran = db.query(
      sql,
      [&](const platform::sqlite::Row& row) {
        Alert a;
        if (scanAlert(row, a)) {
          out = std::move(a);
        } else {
          unreadable = true;
        }
      },
      args...);
  if (!ran) return tl::unexpected(ran.error());
  if (!out && unreadable) return platform::internal("the alert's row cannot be read");
  return out;
}

template <class... Args>
Result<std::optional<Alert>> Alerts::change(std::string_view sql,
                                            const std::function<std::optional<Change>(const Alert&)>& after,
                                            const Args&... args) {
  std::optional<Alert> written;
  std::optional<Note> note;
  std::function<void()> staged;
  auto ran = deps_.store.db().transaction([&](platform::sqlite::Pool::Tx& tx) -> Status {
    auto w = one(tx, sql, args...);
    if (!w) return tl::unexpected(w.error());
    written = std::move(*w);
    if (!written) return {};
    auto c = after(*written);
    if (!c) return {};
    if (auto added = Store::addEvents(tx, {{"alert", written->ID, c->kind, c->actor, c->text, c->time}}); !added) {
      return added;
    }
    note = std::move(c->note);
    if (note && deps_.stage) {
      auto s = deps_.stage(tx, *note);
      if (!s) return tl::unexpected(s.error());
      staged = std::move(*s);
    }
    return {};
  });
  if (!ran) return tl::unexpected(ran.error());
  if (staged) {
    staged();
  } else if (note && !deps_.stage && deps_.announce) {
    deps_.announce(*note);
  }
  return written;
}

Result<Alerts::RaisedAlert> Alerts::RaiseAlert(std::string_view key, std::string_view source, std::string_view summary,
                                     std::string_view detail, std::string_view severity, std::string_view policyID,
                                     const RaiseExtras& extras) {
  const int64_t now = deps_.clock.unixNow();
  const std::string id = newID();
  const int64_t nextAt = policyID.empty() ? 0 : now;
  if (severity.empty()) severity = "warning";
  const AlertTexts t = clipAlertTexts(key, source, summary, detail, severity);
  auto written = change(
      kRaise,
      [&](const Alert& a) -> std::optional<Change> {
        if (a.ID != id) return std::nullopt;  // folded into the open alert of the key
        return Change{"created", a.Source, a.Summary, now, noteOf(a, "firing", alertText(a), now)};
      },
      id, t.key, t.source, t.summary, t.detail, t.severity, policyID, nextAt, now, joinTags(extras.tags),
      extras.occurrence);
  if (!written) return tl::unexpected(written.error());
  if (!*written) return platform::internal("the raise returned no alert");
  RaisedAlert r{std::move(**written), false};
  r.created = r.alert.ID == id;
  return r;
}

Status Alerts::ResolveAlertKey(std::string_view key, std::string_view actor) {
  const int64_t now = deps_.clock.unixNow();
  // The key as a raise of it stored it; the actor is a source word, clipped
  // as a raise's source is.
  auto written = change(
      kResolveKey,
      [&](const Alert& a) -> std::optional<Change> {
        return Change{"resolved", platform::clipUTF8(actor, limits::kName), "resolved", now,
                      noteOf(a, "resolved", "Resolved: " + a.Summary, now)};
      },
      now, clipAlertKey(key));
  if (!written) return tl::unexpected(written.error());
  return {};
}

Status Alerts::ResolveAlert(std::string_view id, std::string_view actor) {
  const int64_t now = deps_.clock.unixNow();
  auto written = change(
      kResolve,
      [&](const Alert& a) -> std::optional<Change> {
        return Change{"resolved", std::string(actor), "resolved", now,
                      noteOf(a, "resolved", "Resolved: " + a.Summary, now)};
      },
      now, id);
  if (!written) return tl::unexpected(written.error());
  if (!*written) return refuse(id, std::nullopt);
  return {};
}

Status Alerts::AckAlert(std::string_view id, std::string_view actor) {
  const int64_t now = deps_.clock.unixNow();
  auto written = change(
      kAck,
      [&](const Alert& a) -> std::optional<Change> {
        return Change{"acked", std::string(actor), "acknowledged", now,
                      noteOf(a, "acked", "Acknowledged by " + std::string(actor) + ": " + a.Summary, now)};
      },
      actor, now, id);
  if (!written) return tl::unexpected(written.error());
  if (!*written) return refuse(id, errors::kAckFiringOnly);
  return {};
}

Status Alerts::SnoozeAlert(std::string_view id, std::string_view actor, std::chrono::seconds duration) {
  const int64_t now = deps_.clock.unixNow();
  auto written = change(
      kSnooze,
      [&](const Alert&) -> std::optional<Change> {
        return Change{"snoozed", std::string(actor), "snoozed for " + platform::formatSeconds(duration.count()), now,
                      std::nullopt};
      },
      now + duration.count(), id);
  if (!written) return tl::unexpected(written.error());
  if (!*written) return refuse(id, errors::kSnoozeFiringOnly);
  return {};
}

Status Alerts::refuse(std::string_view id, std::optional<AppError> refusal) {
  // A resolved alert is never re-opened and an alert leaves the table only
  // by retention, so the read here tells an unknown id from one whose state
  // refused the change.
  auto a = getAlert(id);
  if (!a) return tl::unexpected(a.error());
  if (!refusal) return {};
  return refusal->unexpected();
}

Note Alerts::noteOf(const Alert& a, std::string_view status, std::string message, int64_t now) const {
  Note n;
  n.Status = std::string(status);
  n.Kind = "alert";
  n.Title = a.Summary;
  n.Message = std::move(message);
  if (status != "acked") {
    n.Severity = a.Severity;
    n.Link = deps_.link;
  }
  n.Time = now;
  n.Tags = a.Tags;
  n.RoutingSeverity = a.Severity;
  return n;
}

Result<Alert> Alerts::getAlert(std::string_view id) {
  auto found = one(deps_.store.db(), kSelect + " WHERE id=?", id);
  if (!found) return tl::unexpected(found.error());
  if (!*found) return platform::notFound();
  return std::move(**found);
}

Result<Alert> Alerts::getWithTimeline(std::string_view id) {
  auto a = getAlert(id);
  if (a) a->Timeline = deps_.store.events("alert", id);
  return a;
}

Status Alerts::eachAlert(std::string_view status, int limit, const std::function<bool(const Alert&)>& each) {
  std::string where;
  if (status == "open") {
    where = " WHERE status IN ('firing','acked')";
  } else if (status == "firing" || status == "acked" || status == "resolved") {
    where = " WHERE status=?";
  }
  const bool bound = where.find('?') != std::string::npos;
  // The order is found on the keys alone, so that no detail text enters the
  // sort; then each row is read as the list takes it, and none after the
  // list is full.
  std::vector<int64_t> rows;
  auto key = [&rows](const platform::sqlite::Row& row) { rows.push_back(row.int64(0)); };
  const std::string order = "SELECT rowid FROM alerts" + where + " ORDER BY created DESC, rowid DESC LIMIT ?";
  auto listed = bound ? deps_.store.db().query(order, key, status, limit) : deps_.store.db().query(order, key, limit);
  if (!listed) return listed;
  // A row still has to match the filter: its status may have changed since.
  const std::string one = kSelect + (where.empty() ? " WHERE rowid=?" : where + " AND rowid=?");
  for (int64_t rowid : rows) {
    std::optional<Alert> found;
    auto scan = [&found](const platform::sqlite::Row& row) {
      Alert a;
      if (scanAlert(row, a)) found = std::move(a);
    };
    auto read = bound ? deps_.store.db().query(one, scan, status, rowid) : deps_.store.db().query(one, scan, rowid);
    if (!read) return read;
    if (found && !each(*found)) break;
  }
  return {};
}

std::vector<Alert> Alerts::listAlerts(std::string_view status, int limit) {
  std::vector<Alert> out;
  auto read = eachAlert(status, limit, [&out](const Alert& a) {
    out.push_back(a);
    return true;
  });
  if (!read) return {};
  return out;
}

int64_t Alerts::countByStatus(std::string_view status) {
  int64_t n = 0;
  auto read = deps_.store.db().query("SELECT COUNT(*) FROM alerts WHERE status=?",
                                     [&](const platform::sqlite::Row& row) { n = row.int64(0); }, status);
  return read ? n : 0;
}

bool Alerts::linkAlert(std::string_view alertID, std::string_view incidentID) {
  // One statement finds and links the alert: an id that names no alert
  // changes no row.
  auto changed = deps_.store.db().execChanges("UPDATE alerts SET incident_id=? WHERE id=?", incidentID, alertID);
  return changed && *changed > 0;
}

namespace {

// The due alerts with what a step uses of them, in the order of the due
// index.
const std::string kDue =
    "SELECT id,summary,detail,severity,policy_id,step,next_at,key FROM alerts"
    " WHERE status='firing' AND next_at>0 AND next_at<=? ORDER BY next_at";
// A step's write, valid only while the alert is still as planned.
constexpr std::string_view kAdvance =
    "UPDATE alerts SET step=?1, next_at=?2, updated=?3 WHERE id=?4 AND status='firing' AND step=?5 AND next_at=?6";
constexpr std::string_view kStop = "UPDATE alerts SET next_at=0 WHERE id=?1 AND status='firing' AND next_at=?2";
// The acknowledgements of a policy that have run out, and the re-fire of
// one, valid only while it is still that acknowledgement.
constexpr std::string_view kAckedBefore =
    "SELECT id,summary,detail,severity,policy_id,acked_by,acked_at,key FROM alerts"
    " WHERE status='acked' AND policy_id=?1 AND acked_at<=?2 ORDER BY acked_at";
const std::string kFireAgain =
    "UPDATE alerts SET status='firing', step=0, next_at=?1, updated=?1, acked_by='', acked_at=0"
    " WHERE id=?2 AND status='acked' AND acked_at=?3" +
    kReturning;

}  // namespace

Result<std::vector<Alert>> Alerts::dueForEscalation(int64_t now) {
  std::vector<Alert> due;
  auto read = deps_.store.db().query(
      kDue,
      [&due](const platform::sqlite::Row& row) {
        for (int col : {0, 1, 2, 3, 4}) {
          if (row.type(col) != SQLITE_TEXT) return;
        }
        if (row.type(5) != SQLITE_INTEGER || row.type(6) != SQLITE_INTEGER) return;
        Alert a;
        a.ID = row.text(0);
        a.Summary = row.text(1);
        a.Detail = row.text(2);
        a.Severity = row.text(3);
        a.PolicyID = row.text(4);
        a.Step = row.int64(5);
        a.NextAt = row.int64(6);
        a.Key = row.text(7);
        a.Status = "firing";
        due.push_back(std::move(a));
      },
      now);
  if (!read) return tl::unexpected(read.error());
  return due;
}

Result<bool> Alerts::advanceStep(platform::sqlite::Pool::Tx& tx, const Alert& planned, int64_t step, int64_t nextAt,
                                 int64_t now) {
  auto changed = tx.exec(kAdvance, step, nextAt, now, planned.ID, planned.Step, planned.NextAt);
  if (!changed) return tl::unexpected(changed.error());
  return *changed == 1;
}

Result<bool> Alerts::endEscalation(platform::sqlite::Pool::Tx& tx, const Alert& planned) {
  auto changed = tx.exec(kStop, planned.ID, planned.NextAt);
  if (!changed) return tl::unexpected(changed.error());
  return *changed == 1;
}

Result<std::vector<Alert>> Alerts::ackedBefore(std::string_view policyID, int64_t ackedBy) {
  std::vector<Alert> out;
  auto read = deps_.store.db().query(
      kAckedBefore,
      [&out](const platform::sqlite::Row& row) {
        for (int col : {0, 1, 2, 3, 4, 5}) {
          if (row.type(col) != SQLITE_TEXT) return;
        }
        if (row.type(6) != SQLITE_INTEGER) return;
        Alert a;
        a.ID = row.text(0);
        a.Summary = row.text(1);
        a.Detail = row.text(2);
        a.Severity = row.text(3);
        a.PolicyID = row.text(4);
        a.AckedBy = row.text(5);
        a.AckedAt = row.int64(6);
        a.Key = row.text(7);
        a.Status = "acked";
        out.push_back(std::move(a));
      },
      policyID, ackedBy);
  if (!read) return tl::unexpected(read.error());
  return out;
}

Result<bool> Alerts::fireAgain(const Alert& acked, std::string_view why) {
  const int64_t now = deps_.clock.unixNow();
  auto written = change(
      kFireAgain,
      [&](const Alert& a) -> std::optional<Change> {
        return Change{"refired", "tolvern", std::string(why), now,
                      noteOf(a, "firing", "Firing again (" + std::string(why) + "): " + alertText(a), now)};
      },
      now, acked.ID, acked.AckedAt);
  if (!written) return tl::unexpected(written.error());
  return written->has_value();
}

void Alerts::prune(platform::Time now) {
  if (auto cut = localDaysBefore(platform::unixSeconds(now), 90)) {
    (void)deps_.store.db().exec(
        "DELETE FROM alerts WHERE status = 'resolved' AND resolved_at < ?1 AND incident_id = ''", *cut);
  }
}

}  // namespace tolvern
