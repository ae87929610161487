// The settings record and the one application object. `Server` builds the
// areas in dependency order (each from the Deps record of what it uses),
// runs the periodic workers, serves HTTP through the route table and stops
// everything in reverse. It declares no operation or handler of its own:
// those are the areas' (see docs/ARCHITECTURE.md), which it hands out for
// start-up and for tests.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/curl_loop.h"
#include "platform/http_client.h"
#include "platform/http_server.h"
#include "platform/result.h"
#include "platform/tasks.h"
#include "tolvern/access/access.h"
#include "tolvern/alerts/alerts.h"
#include "tolvern/analytics/analytics.h"
#include "tolvern/backup/backups.h"
#include "tolvern/incidents/incidents.h"
#include "tolvern/maintenance/maintenance.h"
#include "tolvern/monitor/monitors.h"
#include "tolvern/notify/notify.h"
#include "tolvern/oncall/escalation.h"
#include "tolvern/resources/resources.h"
#include "tolvern/status/public_status.h"
#include "tolvern/store/store.h"
#include "tolvern/topics/topics.h"
#include "tolvern/update/update.h"

namespace tolvern {

using Clock = std::chrono::system_clock;
using Time = platform::Time;

// The settings, filled once at start-up; the server keeps its own copy.
struct Options {
  std::string DataDir;
  std::string URL;  // public base URL without trailing "/"; empty: no links
  std::string MetricsToken;
  SMTPConfig SMTP;
  int MessageDays = 30;
  int CheckDays = 30;
  int HitDays = 365;
  // Between start-up and the first retention pass, and between passes.
  std::chrono::milliseconds PruneInterval = std::chrono::hours(1);
  // Between start-up and the first roll-up of closed analytics days, and
  // between passes.
  std::chrono::milliseconds RollUpInterval = std::chrono::minutes(1);
  // How often an idle topic stream sends a keepalive frame.
  std::chrono::milliseconds Keepalive = kKeepalive;
  bool TrustProxy = false;
  std::string Version;  // the build's, set by the entry point
  // Name servers for every outbound lookup ("10.0.0.2,[::1]:5353"); empty:
  // the system's (/etc/resolv.conf, /etc/hosts).
  std::string DNSServers;
  // Outbound transfers (webhooks, mails, probes) that may run at once; the
  // rest wait their turn in order. Zero: 256, or a quarter of the open-file
  // limit when that is less.
  size_t OutboundConnections = 0;
  bool AutoUpdate = false;
  std::string UpdateServer;
  std::string UpdateRepo;
  // Asks the main thread to restart in place from the executable at the
  // given path, and returns at once; safe from any thread, HTTP workers and
  // periodic workers included. The main thread then stops HTTP, the workers
  // and the store and replaces the process; when the new executable cannot
  // start, it logs why and exits 1.
  std::function<platform::Status(const std::string& path)> Restart;
  // The clock; the system clock when absent.
  std::function<Time()> Now;
  // When present, webhook deliveries and probes send through it as it is,
  // without the outbound address guard.
  std::shared_ptr<platform::http::Client> HTTPClient;
  // When present, every mail goes through it instead of SMTP. It is called
  // on the delivery thread and must return promptly.
  MailFn Mailer;
};

class Server {
 public:
  enum class Stop {
    graceful,  // workers and streams end, requests in progress get 10 s
    restart,   // HTTP closes at once, then the workers end
  };

  // Builds every area on the open store; nothing runs yet.
  Server(Options opts, std::shared_ptr<Store> store);
  // Stops gracefully unless stopped already.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts the delivery queue and the outbound loop, the periodic workers
  // (the monitor pass every second, the escalation pass every five, the
  // automatic incidents' resolution every second, retention every
  // PruneInterval, the roll-up of closed analytics days every
  // RollUpInterval) and, with AutoUpdate, the automatic update loop;
  // returns at once.
  void Start();
  // Routes and the listener, then serving; fails on a bad route table or an
  // address that cannot be bound.
  platform::Status serve(platform::http::ServerConfig config);
  [[nodiscard]] const platform::http::Server& http() const { return *http_; }
  [[nodiscard]] const platform::CurlLoop& outbound() const { return outbound_; }

  // The whole graceful stop stays within about ten seconds whatever a peer
  // does: the stop signal ends the workers and streams, stopping the
  // outbound loop ends every transfer at once, and requests in progress get
  // what is left of the budget, less the two seconds the final close may
  // take. Then the store closes. Only the first call has an effect.
  void stop(Stop how);

  [[nodiscard]] const Options& opts() const { return opts_; }
  [[nodiscard]] const platform::Clock& clock() const { return clock_; }
  [[nodiscard]] Store& store() { return *store_; }

  // The areas, for start-up and tests.
  Topics& topics() { return topics_; }
  Notify& notify() { return notify_; }
  Access& access() { return access_; }
  Alerts& alerts() { return alerts_; }
  Maintenance& maintenance() { return maintenance_; }
  Escalation& escalation() { return escalation_; }
  Monitors& monitors() { return monitors_; }
  Incidents& incidents() { return incidents_; }
  PublicStatus& status() { return status_; }
  Analytics& analytics() { return analytics_; }
  Updates& updates() { return updates_; }
  Resources& resources() { return resources_; }
  Backups& backups() { return backups_; }

 private:
  // The hourly retention pass: each area trims its own tables.
  void pruneOldData(Time now);

  const Options opts_;
  const platform::Clock clock_;
  std::shared_ptr<Store> store_;
  platform::StopSignal stop_;
  // Every outbound mail, probe and channel test; and the queue's webhook
  // deliveries, on a loop of their own. Stopped before the areas whose
  // callbacks they run are destroyed.
  platform::CurlLoop outbound_;
  platform::CurlLoop deliveries_;

  // In dependency order: each is built from those above it.
  Topics topics_;
  Notify notify_;
  Access access_;
  Alerts alerts_;
  Maintenance maintenance_;
  Escalation escalation_;
  Monitors monitors_;
  Incidents incidents_;
  PublicStatus status_;
  Analytics analytics_;
  Updates updates_;
  Resources resources_;
  Backups backups_;

  platform::Workers workers_{stop_};
  std::shared_ptr<platform::http::Server> http_;
  bool stopped_ = false;
};

}  // namespace tolvern
