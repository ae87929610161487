// The alert lifecycle: each operation is one conditional statement, then its
// timeline entry and announcement (see lifecycle.h).
#include "tolvern/alerts/lifecycle.h"

#include <optional>

#include "tolvern/api/errors.h"
#include "tolvern/store/ids.h"

namespace tolvern {

using platform::Result;
using platform::Status;

namespace {

// Reads and writes both give kAlertColumns, so that one scanner, scanAlert, serves the rows of
// either.
const std::string kSelect = std::string("SELECT ") + kAlertColumns + " FROM alerts";
const std::string kReturning = std::string(" RETURNING ") + kAlertColumns;

// The open alert of the key is replaced in place by a raise; a key without
// one gets a new row. The conflict target is the partial index of open
// alerts, so a resolved alert of the key is never touched.
const std::string kRaise =
    std::string("INSERT INTO alerts (") + kAlertColumns +
    ") VALUES (?1,?2,?3,?4,?5,?6,'firing',?7,0,?8,?9,?9,1,'',0,0,0,'')"
    " ON CONFLICT (key) WHERE status IN ('firing','acked') DO UPDATE SET"
    " count=count+1, updated=excluded.updated, summary=excluded.summary, detail=excluded.detail" +
    kReturning;

// The state test sits in the WHERE clause, so a second resolution matches no row and keeps the
// first resolved_at.
const std::string kResolveKey =
    "UPDATE alerts SET status='resolved', next_at=0, resolved_at=?1, updated=?1"
    " WHERE key=?2 AND status IN ('firing','acked')" +
    kReturning;
const std::string kResolve =
    "UPDATE alerts SET status='resolved', next_at=0, resolved_at=?1, updated=?1"
    " WHERE id=?2 AND status IN ('firing','acked')" +
    kReturning;
// Only 'firing' matches, so a second acknowledgement cannot overwrite acked_by. Setting next_at to
// 0 clears the due time, the same value a raise without a policy stores.
const std::string kAck =
    "UPDATE alerts SET status='acked', next_at=0, acked_by=?1, acked_at=?2, updated=?2"
    " WHERE id=?3 AND status='firing'" +
    kReturning;
// The status stays 'firing', so a snoozed alert can still be acknowledged, or snoozed again with
// the new end replacing the old one.
const std::string kSnooze = "UPDATE alerts SET next_at=?1, snooze_until=?1 WHERE id=?2 AND status='firing'" + kReturning;

}  // namespace

// Arguments are bound in the order given, so callers must list them by the statement's ?1, ?2
// numbering. The three outcomes stay apart: an error, an empty optional for no row, and the alert.
template <class... Args>
Result<std::optional<Alert>> Alerts::one(std::string_view sql, const Args&... args) {
  std::optional<Alert> out;
  bool unreadable = false;
  auto ran = st_.db().query(
      sql,
      [&](const platform::sqlite::Row& row) {
        Alert a;
        if (scanAlert(row, a)) {
          out = std::move(a);
        } else {
          // Remembered so that a row that matched but cannot be decoded is not mistaken for no
          // match, which resolveKey would report as success.
          unreadable = true;
        }
      },
      args...);
  if (!ran) return tl::unexpected(ran.error());
  if (!out && unreadable) return platform::internal("the alert's row cannot be read");
  return out;
}

Result<Alerts::Raised> Alerts::raise(std::string_view key, std::string_view source, std::string_view summary,
                                     std::string_view detail, std::string_view severity, std::string_view policyID) {
  const int64_t now = hooks_.now();
  const std::string id = newID();
  // 0 means nothing is scheduled; with a policy the due time is the moment of the raise.
  const int64_t nextAt = policyID.empty() ? 0 : now;
  // The nine values fill ?1 to ?9; `now` is ?9, which the statement uses twice. An empty severity
  // becomes "warning" here, before the row is written.
  auto written = one(kRaise, id, key, source, summary, detail, severity.empty() ? "warning" : severity, policyID,
                       nextAt, now);
  if (!written) return tl::unexpected(written.error());
  if (!*written) return platform::internal("the raise returned no alert");
  Raised r{std::move(**written), false};
  // The conflict branch does not update the id, so RETURNING gives back the open alert's own id.
  // An id other than the new one therefore means the raise was folded in: created stays false, and
  // no timeline entry or announcement follows.
  if (r.alert.ID != id) return r;
  r.created = true;
  st_.addEvent("alert", r.alert.ID, "created", r.alert.Source, r.alert.Summary, now);
  announce(r.alert, "firing", alertText(r.alert), now);
  return r;
}

Status Alerts::resolveKey(std::string_view key, std::string_view actor) {
  const int64_t now = hooks_.now();
  auto written = one(kResolveKey, now, key);
  if (!written) return tl::unexpected(written.error());
  // No open alert has this key, so a repeated resolution succeeds without a second timeline entry
  // or announcement.
  if (!*written) return {};
  st_.addEvent("alert", (*written)->ID, "resolved", actor, "resolved", now);
  announce(**written, "resolved", "Resolved: " + (*written)->Summary, now);
  return {};
}

Status Alerts::resolve(std::string_view id, std::string_view actor) {
  const int64_t now = hooks_.now();
  auto written = one(kResolve, now, id);
  if (!written) return tl::unexpected(written.error());
  // No refusal is passed: a known id that matched no row is resolved already, which counts as
  // success, while an unknown id still gives the not-found error.
  if (!*written) return refuse(id, std::nullopt);
  st_.addEvent("alert", id, "resolved", actor, "resolved", now);
  announce(**written, "resolved", "Resolved: " + (*written)->Summary, now);
  return {};
}

Status Alerts::ack(std::string_view id, std::string_view actor) {
  const int64_t now = hooks_.now();
  auto written = one(kAck, actor, now, id);
  if (!written) return tl::unexpected(written.error());
  // The write matches nothing when the alert is acked, resolved or unknown; refuse tells the
  // unknown id from the other two.
  if (!*written) return refuse(id, errors::kAckFiringOnly);
  st_.addEvent("alert", id, "acked", actor, "acknowledged", now);
  announce(**written, "acked", "Acknowledged by " + std::string(actor) + ": " + (*written)->Summary, now);
  return {};
}

Status Alerts::snooze(std::string_view id, std::string_view actor, std::chrono::seconds duration) {
  const int64_t now = hooks_.now();
  // Both sides are in seconds: at now = 1000, a snooze of 30 minutes stores 1000 + 1800 = 2800.
  auto written = one(kSnooze, now + duration.count(), id);
  if (!written) return tl::unexpected(written.error());
  if (!*written) return refuse(id, errors::kSnoozeFiringOnly);
  // A snooze leaves the status as it was, so it gets a timeline entry but no announcement.
  st_.addEvent("alert", id, "snoozed", actor, "snoozed for " + durationText(duration), now);
  return {};
}

Status Alerts::refuse(std::string_view id, std::optional<AppError> refusal) {
  // An alert never returns to firing and is never re-opened, so the state
  // read here still explains why the write found nothing to change.
  auto a = get(id);
  // Passes on the not-found error as well as a failure of the read itself, so neither is reported
  // as a wrong state.
  if (!a) return tl::unexpected(a.error());
  if (!refusal) return {};
  return refusal->unexpected();
}

void Alerts::announce(const Alert& a, std::string_view status, std::string message, int64_t now) {
  Note n;
  n.Status = std::string(status);
  n.Kind = "alert";
  n.Title = a.Summary;
  n.Message = std::move(message);
  if (status != "acked") {
    n.Severity = a.Severity;
    n.Link = hooks_.link;
  }
  n.Time = now;
  hooks_.announce(n);
}

Result<Alert> Alerts::get(std::string_view id) {
  // The id is bound as a parameter and never joined into the SQL text.
  auto found = one(kSelect + " WHERE id=?", id);
  if (!found) return tl::unexpected(found.error());
  if (!*found) return platform::notFound();
  return std::move(**found);
}

Result<Alert> Alerts::getWithTimeline(std::string_view id) {
  auto a = get(id);
  // The timeline is read only once the alert is found; an error from get goes back unchanged.
  if (a) a->Timeline = st_.events("alert", id);
  return a;
}

std::vector<Alert> Alerts::list(std::string_view status, int limit) {
  // `created` holds whole seconds, so rowid settles the order of alerts made in the same second,
  // the later insert first.
  const std::string order = " ORDER BY created DESC, rowid DESC LIMIT ?";
  std::vector<Alert> out;
  auto scan = [&out](const platform::sqlite::Row& row) {
    Alert a;
    // LIMIT counts rows before they are decoded, so skipped rows can leave the list shorter than
    // the limit even when more alerts exist.
    if (scanAlert(row, a)) out.push_back(std::move(a));
  };
  Status read;
  if (status == "open") {
    read = st_.db().query(kSelect + " WHERE status IN ('firing','acked')" + order, scan, limit);
  } else if (status == "firing" || status == "acked" || status == "resolved") {
    read = st_.db().query(kSelect + " WHERE status=?" + order, scan, status, limit);
  } else {
    // An empty or unknown filter ends here and lists alerts of every status.
    read = st_.db().query(kSelect + order, scan, limit);
  }
  if (!read) return {};
  return out;
}

// For 5400 seconds, h = 1, m = 5400 % 3600 / 60 = 30 and s = 0, giving "1h30m0s"; 45 seconds give
// "0m45s". Parts are not padded: 3605 seconds give "1h0m5s".
std::string Alerts::durationText(std::chrono::seconds d) {
  const int64_t total = d.count();
  const int64_t h = total / 3600;
  const int64_t m = total % 3600 / 60;
  const int64_t s = total % 60;
  std::string out;
  if (h != 0) out += std::to_string(h) + "h";
  return out + std::to_string(m) + "m" + std::to_string(s) + "s";
}

}  // namespace tolvern
