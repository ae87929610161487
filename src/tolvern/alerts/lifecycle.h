// The alert lifecycle over the `alerts` table: raising (deduplicated by key),
// acknowledging, snoozing and resolving, each with its timeline entry and
// its announcement, and the reads of one alert and of a list.
//
// Every change is one statement that tests the alert's state and writes it
// at once (a conditional UPDATE, or an INSERT whose conflict with the open
// alert of the key folds the raise into it), so the state test and the write
// can never disagree, however many raises, acknowledgements, escalation steps
// and resolutions run at the same moment. The partial unique index
// `alerts_open` holds one open alert per key in the database itself.
// Timeline entries and announcements follow a write that changed a row, and
// only such a write.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "tolvern/api/errors.h"
#include "tolvern/alerts/alert.h"
#include "tolvern/notify/note.h"
#include "tolvern/store/store.h"

namespace tolvern {

class Alerts {
 public:
  struct Hooks {
    std::function<int64_t()> now;              // the server's clock, Unix seconds
    std::function<void(const Note&)> announce;  // to the topic "alerts" and every channel; must not block
    std::string link;                           // the console's alerts view; may be empty
  };
  struct Raised {
    Alert alert;
    bool created = false;
  };

  Alerts(Store& st, Hooks hooks) : st_(st), hooks_(std::move(hooks)) {}

  // Folds the raise into the open alert of the key (count, summary, detail
  // and updated change; nothing else), or creates a firing alert, writes
  // "created" and announces it. A new alert with a policy is due at once.
  platform::Result<Raised> raise(std::string_view key, std::string_view source, std::string_view summary,
                                 std::string_view detail, std::string_view severity, std::string_view policyID);
  // Resolves the open alert of the key, if there is one; fails only when
  // the database does.
  platform::Status resolveKey(std::string_view key, std::string_view actor);
  // An alert resolved already is a success that changes nothing.
  platform::Status resolve(std::string_view id, std::string_view actor);
  // Only a firing alert: "only a firing alert can be acknowledged".
  platform::Status ack(std::string_view id, std::string_view actor);
  // Only a firing alert: "only a firing alert can be snoozed". Escalation
  // resumes at the end with the step that was due.
  platform::Status snooze(std::string_view id, std::string_view actor, std::chrono::seconds duration);

  // The alert without its timeline, or the not-found error.
  platform::Result<Alert> get(std::string_view id);
  // The alert with its timeline.
  platform::Result<Alert> getWithTimeline(std::string_view id);
  // Newest first: "open" (firing or acked), "firing", "acked", "resolved",
  // or every alert for any other filter. Unreadable rows are skipped; a
  // failed query gives an empty list.
  std::vector<Alert> list(std::string_view status, int limit);

  // A duration as hours, minutes and seconds, the hours left out when zero:
  // 30m0s, 1h30m0s.
  static std::string durationText(std::chrono::seconds d);

 private:
  // Announces a change of status; the acknowledgement carries no severity
  // and no link.
  void announce(const Alert& a, std::string_view status, std::string message, int64_t now);
  // After a conditional write changed nothing: the not-found error for an
  // unknown id, else `refusal` (success without one).
  platform::Status refuse(std::string_view id, std::optional<AppError> refusal);
  // Runs a statement that gives kAlertColumns (a read, or a write with
  // RETURNING): its alert, or nothing when no row matched.
  template <class... Args>
  platform::Result<std::optional<Alert>> one(std::string_view sql, const Args&... args);

  Store& st_;
  Hooks hooks_;
};

}  // namespace tolvern
