// The analytics area: collecting tracker reports into `hits`, the checks of
// a report, the secret that keys visitor identifiers, the per-address rate
// limit of reports, the count of hits waiting for their group commit, the
// statistics routes and deleting a website's hits. The report rules are
// tracker.h's, the statistics stats.h's, the website record website.h's.
//
// A dashboard, and the summary of every website, waits for one of the
// kDashboards computations as a later reply, so that many open at once hold
// neither a thread of the HTTP server nor more than two of the database's
// readers. Closed UTC days are rolled up (stats.h).
//
// A report never holds a worker for its insert: `collect` checks it
// (`accept`), hands the row to the next group commit of the pool's writer
// and returns; the 204 follows the commit as a later reply. The hits waiting
// for a commit are bounded (kMaxQueued), and a report that finds the queue
// full is dropped like any other refused report: the sender gets 204
// whatever happened.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/clock.h"
#include "platform/http.h"
#include "platform/tasks.h"
#include "tolvern/analytics/tracker.h"
#include "tolvern/api/reply.h"
#include "tolvern/store/store.h"

namespace tolvern {

struct User;

class Analytics {
 public:
  struct Deps {
    Store& store;
    const platform::Clock& clock;
    bool trustProxy = false;  // client addresses (the rate limit's) from forwarding headers
  };
  explicit Analytics(Deps deps) : deps_(deps) {}
  ~Analytics() { stop(); }
  Analytics(const Analytics&) = delete;
  Analytics& operator=(const Analytics&) = delete;

  // At most this many dashboards and summaries are computed at once; the
  // others wait in line holding neither a thread nor a database connection.
  static constexpr size_t kDashboards = 2;
  // A day is rolled up once this long has passed since its end, so that
  // reports under way at midnight are in.
  static constexpr int64_t kRollUpGrace = 300;

  // An address may have this many accepted reports in any window of
  // kRateWindow seconds; more are dropped.
  static constexpr size_t kRateLimit = 120;
  static constexpr int64_t kRateWindow = 60;
  // The rate limit remembers at most this many addresses; a new one beyond
  // them takes the place of the address seen longest ago, so that a flood
  // of addresses forgets the quiet ones first and never every limit at once.
  static constexpr size_t kMaxAddresses = 20000;
  // At most this many hits wait for a commit; reports beyond it are dropped,
  // so that a flood costs bounded memory and never starves other writes.
  static constexpr size_t kMaxQueued = 8192;

  // The row a report gives, received at Unix second `now`, or nothing when
  // it is dropped: sent with "DNT: 1" or "Sec-GPC: 1", too long, malformed, from a robot, for an unknown website
  // or another host, or over its address's rate limit. Only a report that
  // gives a row counts against its address.
  std::optional<Hit> accept(const platform::http::Request& req, int64_t now);

  // The secret of visitor identifiers, cached after the first call. It is
  // read from the "setting"/"analytics" document; when that is missing, does
  // not open or is empty, a new one is made and stored sealed (a failure to
  // store it is ignored: the new secret then lives as long as the process).
  std::string secret();

  // Whether a report from `address` at Unix second `now` may be stored;
  // counts it when it may.
  bool hitAllowed(const std::string& address, int64_t now);

  // Takes a place in the write queue: false when it is full. Every place
  // taken is given back with `release` once its insert has ended.
  bool reserve();
  void release();

  // A website's hits and roll-ups, deleted before its record; a failure is
  // not reported.
  void deleteWebsiteData(const std::string& id);
  // Retention: hits older than `days` calendar days before `now`, and the
  // roll-ups of every day they reach into (those days are rolled up again
  // from the hits left).
  void prune(platform::Time now, int days);

  // Rolls up, one website and day per step, oldest first, every closed day
  // of every website that has hits and no roll-up, until there is none left
  // or `stop` closes; logs its progress when there are many. Returns the
  // number of days rolled up.
  size_t rollUp(platform::Time now, const platform::StopSignal& stop);
  // The days of a website with hits and no roll-up that have been closed
  // for the grace at `now`, oldest first.
  std::vector<int64_t> daysToRollUp(const std::string& website, int64_t now);

  // Ends the dashboards' threads after the computations under way and those
  // waiting.
  void stop() { dashboards_.stop(); }

  // POST and OPTIONS /api/send: a tracker report, stored when it passes every
  // check; always 204 with the CORS headers.
  Reply collect(const platform::http::Request& req, platform::http::Response& res);
  Reply websiteStatsHandler(const platform::http::Request& req, platform::http::Response& res, const User& user);
  Reply websiteSummary(const platform::http::Request& req, platform::http::Response& res, const User& user);

 private:
  Deps deps_;
  // One address's accepted reports in the window, and its place in byAge_.
  struct Tries {
    std::vector<int64_t> times;
    std::list<std::string>::iterator age;
  };
  std::mutex mu_;  // guards secret_, tries_ and byAge_
  std::string secret_;
  std::unordered_map<std::string, Tries> tries_;
  std::list<std::string> byAge_;  // the addresses of tries_, the one seen longest ago first

  std::atomic<size_t> queued_{0};

  // The threads of the dashboards' computations.
  platform::TaskPool dashboards_{kDashboards};
};

}  // namespace tolvern
