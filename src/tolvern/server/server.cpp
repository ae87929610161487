// The application object: its clock, its periodic workers and their stop.
#include "tolvern/server/server.h"

namespace tolvern {

Server::Server(Options opts, std::shared_ptr<Store> st)
    : opts_(std::move(opts)),
      st_(std::move(st)),
      alerts_(*st_, {[this] { return unixNow(); }, [this](const Note& n) { broadcast({"alerts"}, n); },
                     link("alerts")}),
      escalation_(*st_, {[this](std::string_view id) { return userByID(id); },
                         [this](platform::sqlite::Pool::Tx& tx, const std::vector<Page>& pages) {
                           return stagePages(tx, pages);
                         },
                         link("alerts")}) {}

Server::~Server() { stopWorkers(); }

Time Server::now() const { return opts_.Now ? opts_.Now() : Clock::now(); }

int64_t Server::unixNow() const {
  return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
}

void Server::Start() {
  using std::chrono::seconds;
  every(seconds(1), [this] { runDueMonitors(now()); });
  every(seconds(5), [this] { runEscalations(now()); });
  every(opts_.PruneInterval, [this] { pruneOldData(now()); });
}

void Server::every(std::chrono::milliseconds period, std::function<void()> job) { wg_.every(period, std::move(job)); }

void Server::stopWorkers() {
  stop_.close();
  // Every delivery, channel test and mail in flight ends now with "shutting
  // down", so that no peer can hold the stop up.
  outbound_.stop();
  wg_.wait();
  // Results that came in before the stop are recorded; later ones are not.
  monitorTasks_.stop();
}

void Server::pruneOldData(Time now) { st_->prune(now, opts_.MessageDays, opts_.CheckDays, opts_.HitDays); }

}  // namespace tolvern
