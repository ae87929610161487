// Escalation: every five seconds the firing alerts whose next step is due
// each run one step of their policy. A step tells the step's users and the
// people on call in its schedules, each once, writes "escalated" to the
// alert's timeline and schedules the next step, the repeat, or the end.
//
// A step is planned from the alert as read, then written with one
// conditional statement that still requires that state (firing, the same
// step and due time), so an acknowledgement, snooze or resolution that came
// in between wins and the step does nothing. Only a step whose write
// succeeded notifies anyone. A storage error while planning or writing
// leaves the alert due for the next pass. The writes of a pass are committed
// in groups of at most kChunk alerts, so that a pass over thousands of due
// alerts shares its commits without holding the database writer for long.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "tolvern/access/access.h"
#include "tolvern/alerts/alert.h"
#include "tolvern/notify/note.h"
#include "tolvern/store/store.h"

namespace tolvern {

class Escalation {
 public:
  struct Hooks {
    std::function<platform::Result<User>(std::string_view id)> userByID;
    std::function<void(const User&, const Note&)> notifyUser;
    std::string link;  // the console's alerts view; may be empty
  };
  static constexpr size_t kChunk = 256;

  Escalation(Store& st, Hooks hooks) : st_(st), hooks_(std::move(hooks)) {}

  // One step of every firing alert due at `now` (Unix seconds), in the order
  // of the due query. Returns the number of steps that ran.
  size_t escalate(int64_t now);
  // One step of one alert, if it is firing.
  void runStep(std::string_view id, int64_t now);

 private:
  class Pass;
  struct Plan;
  // Plans, writes and announces a group of alerts.
  size_t run(Pass& pass, std::vector<Alert> group);

  Store& st_;
  Hooks hooks_;
};

}  // namespace tolvern
