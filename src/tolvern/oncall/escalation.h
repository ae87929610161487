// The on-call area: escalation and who is on call. Every five seconds the
// pass does three things. Acknowledgements that ran out (a policy's
// ackTimeoutMin) fire their alerts again, back at the first step. The
// firing alerts whose next step is due each run one step of their policy. A
// step tells the step's users, the people on call in its schedules and
// every member of its all-members schedules, each once, and delivers to its
// channels; it writes "escalated" to the alert's timeline and schedules the
// next step, the repeat, or the end. Last, the incoming person of each
// handoff coming within a schedule's notifyBeforeMin is told once
// ("You are on call for ... from ...").
//
// A step is planned from the alert as read, then written with one
// conditional statement that still requires that state (firing, the same
// step and due time), so an acknowledgement, snooze or resolution that came
// in between wins and the step does nothing. A step, its timeline entry,
// the topic messages of its pages and its channel deliveries are stored
// together or not at all, and only what committed is handed on (to the
// topics' subscribers, by mail, to the channels). A storage error while
// planning or writing leaves the alert due for the next pass. The steps of
// a pass are written in groups of at most kChunk alerts, each group in one
// transaction, so that a pass over thousands of due alerts shares its
// commits without holding the database writer for long.
//
// A monitor's alert (key "monitor:" and the monitor's id) waits while a
// maintenance window covers the monitor: no step runs and no acknowledgement
// runs out, and the first pass after the window takes it up where it was.
//
// A notice is recorded in the table `oncall_notices` (schedule, handoff,
// person) in the transaction that stores its page, so each goes once,
// however often the pass runs and across restarts; rows of handoffs more
// than a week past are pruned.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/http.h"
#include "platform/result.h"
#include "platform/sqlite.h"
#include "tolvern/access/access.h"
#include "tolvern/alerts/alerts.h"
#include "tolvern/api/reply.h"
#include "tolvern/maintenance/maintenance.h"
#include "tolvern/notify/channel.h"
#include "tolvern/notify/note.h"
#include "tolvern/store/store.h"

namespace tolvern {

// One delivery of a step's note to a channel named by the step; both kept
// alive by the caller until the delivery is staged.
struct ChannelNote {
  const Channel* channel;  // as stored (its target sealed)
  const Note* note;
};

class Escalation {
 public:
  // Pages people in two halves: stores the pages inside the steps'
  // transaction and gives what hands them on once that has committed.
  // Neither half may block.
  using PageFn =
      std::function<platform::Result<std::function<void()>>(platform::sqlite::Pool::Tx&, const std::vector<Page>&)>;
  // Delivers to channels in the same two halves.
  using ChannelFn = std::function<platform::Result<std::function<void()>>(platform::sqlite::Pool::Tx&,
                                                                          const std::vector<ChannelNote>&)>;
  struct Deps {
    Store& store;
    const platform::Clock& clock;
    Access& access;  // the people of a step
    Alerts& alerts;  // the due alerts and the steps' writes
    PageFn page;
    std::string link;             // the console's alerts view; may be empty
    ChannelFn channels = {};      // absent: the channels of steps are left out
    std::string oncallLink = {};  // the console's on-call view, in notices; may be empty
    Maintenance* maintenance = nullptr;  // absent: no alert ever waits for a window
  };
  static constexpr size_t kChunk = 512;
  // How many handoffs each on-call row shows, and how far ahead it looks.
  static constexpr size_t kShownHandoffs = 5;
  static constexpr int64_t kHandoffHorizon = 90 * 86400;

  explicit Escalation(Deps deps) : deps_(std::move(deps)) {}

  // The pass of the escalation worker, every five seconds: expireAcks, then
  // escalate, then sendNotices, all at `now`.
  void runEscalations(platform::Time now);
  // Fires again every acknowledged alert whose policy's ackTimeoutMin has
  // passed since its acknowledgement (Unix seconds); gives how many.
  size_t expireAcks(int64_t now);
  // One step of every firing alert due at `now` (Unix seconds), in the order
  // of the due query. Returns the number of steps that ran.
  size_t escalate(int64_t now);
  // Tells the incoming person of every handoff in (now, now +
  // notifyBeforeMin] of each schedule that has not been told of it yet;
  // gives how many were told.
  size_t sendNotices(int64_t now);
  // Retention: the records of notices of handoffs a week before `now`.
  void prune(platform::Time now);

  // GET /api/v1/oncall: per schedule, who is on call now and one shift
  // later, the zone, and the next handoffs with their local times and
  // whether the incoming person has been told.
  Reply onCallNow(const platform::http::Request& req, platform::http::Response& res, const User& user);

 private:
  class Pass;
  struct Plan;
  struct Told;
  // Plans, writes and pages the steps of these alerts, kChunk at a time.
  size_t run(Pass& pass, std::vector<Alert> due);
  // The step of one alert as read; `skip` when a storage error leaves it
  // for the next pass.
  Plan plan(Pass& pass, Alert a, bool& skip);
  // Writes the planned steps of one group in `tx`, each only while its alert
  // is still as planned, with their entries, pages and deliveries; gives the
  // number of steps that ran (an escalation ended for a missing or empty
  // policy is none) and sets `send` to what hands them on after the commit.
  platform::Result<size_t> write(platform::sqlite::Pool::Tx& tx, const std::vector<Plan>& plans, int64_t now,
                                 std::function<void()>& send);
  // Whether the alert is a monitor's whose maintenance window is in force.
  bool waitsForMaintenance(const Alert& a, int64_t now);

  Deps deps_;
};

}  // namespace tolvern
