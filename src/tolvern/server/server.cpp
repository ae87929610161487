// The application object: the areas built in dependency order, the
// periodic workers, HTTP, and the stop in reverse (server.h).
#include "tolvern/server/server.h"

#include <algorithm>
#include <unordered_map>

#include "tolvern/api/routes.h"

namespace tolvern {

namespace {

// The channel deliveries of escalation steps, handed to the channels' queues
// once the steps have committed: each note once, shared by the channels it
// goes to, copied before the caller's records go.
platform::Result<std::function<void()>> deliverAfterCommit(Notify& notify, const std::vector<ChannelNote>& out) {
  std::unordered_map<const Note*, std::shared_ptr<const Note>> shared;
  std::vector<std::pair<Channel, std::shared_ptr<const Note>>> deliveries;
  deliveries.reserve(out.size());
  for (const ChannelNote& d : out) {
    auto& note = shared[d.note];
    if (!note) note = std::make_shared<const Note>(*d.note);
    deliveries.emplace_back(*d.channel, note);
  }
  return [&notify, deliveries = std::move(deliveries)] {
    for (const auto& [channel, note] : deliveries) notify.deliver(channel, note);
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
      topics_({*store_, clock_, stop_, opts_.Keepalive}),
      notify_({*store_, clock_, outbound_, topics_, opts_.URL, opts_.Version, opts_.SMTP, opts_.Mailer,
               opts_.HTTPClient}),
      access_({*store_, clock_, opts_.URL, opts_.TrustProxy}),
      alerts_({*store_, clock_, [this](const Note& n) { notify_.broadcast({"alerts"}, n); }, notify_.link("alerts")}),
      maintenance_({*store_, clock_}),
      escalation_({*store_, clock_, access_, alerts_,
                   [this](platform::sqlite::Pool::Tx& tx, const std::vector<Page>& pages) {
                     return notify_.stagePages(tx, pages);
                   },
                   notify_.link("alerts"),
                   [this](platform::sqlite::Pool::Tx&, const std::vector<ChannelNote>& out) {
                     return deliverAfterCommit(notify_, out);
                   },
                   notify_.link("oncall"), &maintenance_}),
      monitors_({*store_, clock_, outbound_, alerts_, opts_.HTTPClient,
                 [this](const Monitor& m, const StatusChange& change) { tellIncidents(incidents_, m, change); },
                 &maintenance_}),
      incidents_({*store_, clock_, access_, alerts_,
                  [this](const Note& n) { notify_.broadcast({"incidents"}, n); }, notify_.link("incidents")}),
      status_({clock_, monitors_, incidents_, alerts_, opts_.MetricsToken, &maintenance_}),
      subscribers_({*store_, clock_, outbound_, notify_, status_, opts_.URL,
                    !opts_.SMTP.Host.empty() || static_cast<bool>(opts_.Mailer), opts_.TrustProxy}),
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
  workers_.every(seconds(1), [this] { monitors_.runDueMonitors(clock_.now()); });
  // The resolution of the incidents that monitors opened and that stayed up.
  workers_.every(seconds(1), [this] { incidents_.runAutoResolve(clock_.now()); });
  workers_.every(seconds(5), [this] { escalation_.runEscalations(clock_.now()); });
  workers_.every(seconds(5), [this] { subscribers_.runNotices(clock_.now()); });
  workers_.every(opts_.PruneInterval, [this] { pruneOldData(clock_.now()); });
  workers_.every(opts_.RollUpInterval, [this] { (void)analytics_.rollUp(clock_.now(), stop_); });
  if (opts_.AutoUpdate) updates_.startAutoUpdate();
}

platform::Status Server::serve(platform::http::ServerConfig config) {
  auto router = Handler(Areas{access_, topics_, notify_, alerts_, escalation_, monitors_, incidents_, status_,
                              analytics_, updates_, resources_, backups_, maintenance_, subscribers_});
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
  workers_.wait();
  monitors_.stop();
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(stopBy - std::chrono::steady_clock::now()) -
              std::chrono::seconds(2);
  if (how == Stop::graceful && http_) http_->shutdown(std::max(left, std::chrono::milliseconds(0)));
  http_.reset();
  // No request is left to read the store; the threads of the status builds,
  // of stream replays and of dashboards end before it closes.
  status_.stop();
  // After the outbound loop: what came back of the mails in flight is
  // recorded before the store closes.
  subscribers_.stop();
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
  subscribers_.prune(now);
}

}  // namespace tolvern
