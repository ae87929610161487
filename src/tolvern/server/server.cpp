// The application object: the areas built in dependency order, the
// periodic workers, HTTP, and the stop in reverse (server.h).
#include "tolvern/server/server.h"

#include <algorithm>
#include <unordered_map>

#include "tolvern/api/routes.h"

namespace tolvern {

namespace {

// The channel deliveries of escalation steps, queued in the steps'
// transaction: each note once, to the channels its steps name.
platform::Result<std::function<void()>> deliverInStep(Notify& notify, platform::sqlite::Pool::Tx& tx,
                                                      const std::vector<ChannelNote>& out) {
  std::vector<std::pair<const Note*, std::vector<Channel>>> byNote;
  for (const ChannelNote& d : out) {
    auto it = std::find_if(byNote.begin(), byNote.end(), [&](const auto& e) { return e.first == d.note; });
    if (it == byNote.end()) it = byNote.insert(byNote.end(), {d.note, {}});
    it->second.push_back(*d.channel);
  }
  std::vector<std::function<void()>> afters;
  for (const auto& [note, channels] : byNote) {
    auto staged = notify.stageToChannels(tx, *note, channels);
    if (!staged) return tl::unexpected(staged.error());
    afters.push_back(std::move(*staged));
  }
  return [afters = std::move(afters)] {
    for (const auto& after : afters) after();
  };
}

// A monitor's status change, told to the incidents area in its own terms.
void tellIncidents(Incidents& incidents, const Monitor& m, const StatusChange& change) {
  const IncidentMonitor about{m.ID, m.Name, m.Severity, m.Public, m.incidentResolve().count()};
  if (change.down) {
    incidents.MonitorDown(about, change.failure, change.alertID);
  } else {
    incidents.MonitorUp(about, change.downSince, change.at);
  }
}

}  // namespace

Server::Server(Options opts, std::shared_ptr<Store> store)
    : opts_(std::move(opts)),
      clock_(opts_.Now),
      store_(std::move(store)),
      outbound_(platform::CurlLoopConfig{{opts_.DNSServers}, opts_.OutboundConnections}),
      deliveries_(platform::CurlLoopConfig{{opts_.DNSServers}, opts_.OutboundConnections}),
      topics_({*store_, clock_, stop_, opts_.Keepalive}),
      notify_({*store_, clock_, outbound_, topics_, opts_.URL, opts_.Version, opts_.SMTP, opts_.Mailer,
               opts_.HTTPClient, &deliveries_}),
      access_({*store_, clock_, opts_.URL, opts_.TrustProxy}),
      alerts_({*store_, clock_, [this](const Note& n) { notify_.broadcast({"alerts"}, n); }, notify_.link("alerts"),
               [this](platform::sqlite::Pool::Tx& tx, const Note& n) {
                 return notify_.stageBroadcast(tx, {"alerts"}, n);
               }}),
      maintenance_({*store_, clock_}),
      escalation_({*store_, clock_, access_, alerts_,
                   [this](platform::sqlite::Pool::Tx& tx, const std::vector<Page>& pages) {
                     return notify_.stagePages(tx, pages);
                   },
                   notify_.link("alerts"),
                   [this](platform::sqlite::Pool::Tx& tx, const std::vector<ChannelNote>& out) {
                     return deliverInStep(notify_, tx, out);
                   },
                   notify_.link("oncall"), &maintenance_}),
      monitors_({*store_, clock_, outbound_, alerts_, opts_.HTTPClient,
                 [this](const Monitor& m, const StatusChange& change) { tellIncidents(incidents_, m, change); },
                 &maintenance_}),
      incidents_({*store_, clock_, access_, alerts_,
                  [this](const Note& n) { notify_.broadcast({"incidents"}, n); }, notify_.link("incidents")}),
      status_({clock_, monitors_, incidents_, alerts_, notify_, opts_.MetricsToken, &maintenance_}),
      analytics_({*store_, clock_, opts_.TrustProxy}),
      updates_({.clock = clock_,
                .store = *store_,
                .version = opts_.Version,
                .autoUpdate = opts_.AutoUpdate,
                .updateServer = opts_.UpdateServer,
                .updateRepo = opts_.UpdateRepo,
                .dataDir = opts_.DataDir,
                .restart = opts_.Restart}),
      resources_({*store_, clock_, monitors_, analytics_}),
      backups_({clock_, stop_, opts_.DataDir}) {}

Server::~Server() { stop(Stop::graceful); }

void Server::Start() {
  using std::chrono::seconds;
  notify_.start();
  workers_.every(seconds(1), [this] { monitors_.runDueMonitors(clock_.now()); });
  // The resolution of the incidents that monitors opened and that stayed up.
  workers_.every(seconds(1), [this] { incidents_.runAutoResolve(clock_.now()); });
  workers_.every(seconds(5), [this] { escalation_.runEscalations(clock_.now()); });
  workers_.every(opts_.PruneInterval, [this] { pruneOldData(clock_.now()); });
  workers_.every(opts_.RollUpInterval, [this] { (void)analytics_.rollUp(clock_.now(), stop_); });
  if (opts_.AutoUpdate) updates_.startAutoUpdate();
}

platform::Status Server::serve(platform::http::ServerConfig config) {
  auto router = Handler(Areas{access_, topics_, notify_, alerts_, escalation_, monitors_, incidents_, status_,
                              analytics_, updates_, resources_, backups_, maintenance_});
  if (!router) return tl::unexpected(router.error());
  http_ = std::make_shared<platform::http::Server>(std::move(config), *router);
  if (auto ok = http_->listen(); !ok) return ok;
  http_->serve();
  return {};
}

void Server::stop(Stop how) {
  if (stopped_) return;
  stopped_ = true;
  const auto stopBy = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  if (how == Stop::restart && http_) http_->close();
  stop_.close();
  // Every delivery, channel test and mail in flight ends now with "shutting
  // down", so that no peer can hold the stop up.
  outbound_.stop();
  deliveries_.stop();
  // The outcomes that came in are recorded; what is still queued waits in
  // the database for the next start.
  notify_.stop();
  workers_.wait();
  monitors_.stop();
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(stopBy - std::chrono::steady_clock::now()) -
              std::chrono::seconds(2);
  if (how == Stop::graceful && http_) http_->shutdown(std::max(left, std::chrono::milliseconds(0)));
  http_.reset();
  // No request is left to read the store; the threads of the status builds,
  // of stream replays and of dashboards end before it closes.
  status_.stop();
  topics_.stop();
  backups_.stop();
  analytics_.stop();
  (void)store_->Close();
}

void Server::pruneOldData(Time now) {
  analytics_.prune(now, opts_.HitDays);
  topics_.prune(now, opts_.MessageDays);
  monitors_.prune(now, opts_.CheckDays);
  access_.prune(now);
  alerts_.prune(now);
  escalation_.prune(now);
}

}  // namespace tolvern
