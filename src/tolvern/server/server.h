// The settings record and the one application object. `Server` ties the
// areas together: the settings, the store, the clock, the periodic workers
// and the state each area owns (in a small class of the area's folder:
// LoginThrottle, KeyCache, Hub, the outbound loop). Its members are thin: the
// operations areas call on one another and the handlers the route table
// (api/routes.cpp) names, each implemented in its area's folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/curl_loop.h"
#include "platform/http.h"
#include "platform/http_client.h"
#include "platform/result.h"
#include "platform/router.h"
#include "platform/tasks.h"
#include "tolvern/access/access.h"
#include "tolvern/access/key_cache.h"
#include "tolvern/access/throttle.h"
#include "tolvern/alerts/alert.h"
#include "tolvern/alerts/lifecycle.h"
#include "tolvern/analytics/analytics.h"
#include "tolvern/api/reply.h"
#include "tolvern/incidents/incident.h"
#include "tolvern/monitor/probe.h"
#include "tolvern/monitor/scheduler.h"
#include "tolvern/monitor/state.h"
#include "tolvern/notify/channel.h"
#include "tolvern/notify/note.h"
#include "tolvern/oncall/escalation.h"
#include "tolvern/status/status.h"
#include "tolvern/store/store.h"
#include "tolvern/topics/hub.h"
#include "tolvern/topics/topics.h"
#include "tolvern/update/update.h"

namespace tolvern {

// Who may use a route: anyone, any signed-in user or API key, or
// administrators only.
enum class Access { open, user, admin };

using Clock = std::chrono::system_clock;
using Time = Clock::time_point;

struct SMTPConfig {
  std::string Host;      // empty: no mail can be sent
  std::string Port;      // empty: "587"
  std::string User;      // empty: no authentication
  std::string Password;  // held in memory only; never logged or stored
  std::string From;      // sender address
};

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
  bool TrustProxy = false;
  std::string Version;  // the build's, set by the entry point
  // Name servers for every outbound lookup ("10.0.0.2,[::1]:5353"); empty:
  // the system's (/etc/resolv.conf, /etc/hosts).
  std::string DNSServers;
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
  std::function<platform::Status(const std::string& to, const std::string& subject, const std::string& body)> Mailer;
};

// Names: a capitalised member is an operation other areas call (Publish,
// Mail, BootstrapAdmin); names the system already gives an operation stay as
// they are (broadcast, userByID). A handler takes the suffix `HTTP` only where
// its plain name is taken by an operation (publishHTTP beside Publish).
// Handlers return a Reply (api/reply.h); state belongs in a class of its
// area, held in the private section, never in public members.
class Server {
 public:
  Server(Options opts, std::shared_ptr<Store> st);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // ---- The spine (server/server.cpp) ----
  // The only clock of the system.
  [[nodiscard]] Time now() const;
  [[nodiscard]] int64_t unixNow() const;
  // Starts the three periodic workers; returns at once.
  void Start();
  // Adds one worker that runs `job` once per period until `stop` closes.
  void every(std::chrono::milliseconds period, std::function<void()> job);
  // Closes `stop` and waits until every worker has returned.
  void stopWorkers();
  [[nodiscard]] const Options& opts() const { return opts_; }
  [[nodiscard]] Store& st() { return *st_; }
  [[nodiscard]] const platform::StopSignal& stop() const { return stop_; }
  void pruneOldData(Time now);  // store retention, hourly (PruneInterval)

  // ---- The route table (api/routes.cpp) ----
  // The complete request handler. Fails on a duplicate or ambiguous pattern.
  [[nodiscard]] platform::Result<std::shared_ptr<platform::http::Router>> Handler();
  // Runs before routing on every request: the security headers.
  static void secureHeaders(const platform::http::Request& req, platform::http::Response& res);
  Reply consoleHTTP(const platform::http::Request& req, platform::http::Response& res);
  Reply statusPageHTTP(const platform::http::Request& req, platform::http::Response& res);
  Reply healthHTTP(const platform::http::Request& req, platform::http::Response& res);
  Reply serveTracker(const platform::http::Request& req, platform::http::Response& res);

  // ---- Access: sessions and sign-in (access/auth.cpp) ----
  using UserFn = std::function<Reply(const platform::http::Request&, platform::http::Response&, const User&)>;
  // The access check around a user or administrator route: answers 401 or
  // 403 itself, else calls `inner` with the authenticated user.
  [[nodiscard]] platform::http::Handler auth(Access access, UserFn inner);
  // The user of the request: a valid session cookie first, then an API key
  // (bearer token or HTTP Basic password). A database failure counts as none.
  [[nodiscard]] std::optional<User> authenticate(const platform::http::Request& req);
  // Signs in: on success a session row exists and its cookie is on `res`.
  // Fails with the throttled kind (429), the unauthorized kind (wrong e-mail
  // or password) or the database's error.
  platform::Result<User> login(platform::http::Response& res, const platform::http::Request& req,
                               std::string_view email, std::string_view password);
  // Deletes the request's session, if any, and sets the clearing cookie.
  void logout(platform::http::Response& res, const platform::http::Request& req);
  // The number of users; 0 when the query fails.
  [[nodiscard]] int64_t countUsers();
  // Creates the administrator "Admin" when both are given and there is no
  // user yet; a refusal is logged and start-up goes on.
  void BootstrapAdmin(const std::string& email, const std::string& password);
  Reply getState(const platform::http::Request& req, platform::http::Response& res);
  Reply setup(const platform::http::Request& req, platform::http::Response& res);
  Reply apiLogin(const platform::http::Request& req, platform::http::Response& res);
  Reply logoutHTTP(const platform::http::Request& req, platform::http::Response& res);

  // ---- Access: users and API keys (access/users.cpp) ----
  // Lookups give the not-found error when there is no such user.
  platform::Result<User> userByID(std::string_view id);
  platform::Result<User> userByAPIKey(std::string_view keyHash);
  platform::Result<User> userByEmail(std::string_view email);
  // Every user by name (byte order); a failed query gives an empty list.
  std::vector<User> listUsers();
  platform::Result<User> createUser(std::string_view name, std::string_view email, std::string_view password,
                                    std::string_view role, std::string_view phone);
  // Ends every session of the user when the new hash is stored.
  platform::Status setPassword(std::string_view id, std::string_view password);
  // Deletes the user (their sessions and keys go with the row); the
  // not-found error when there was none.
  platform::Status removeUser(std::string_view id);
  struct NewAPIKey {
    std::string id;
    std::string token;  // the whole key; only its hash is stored
  };
  platform::Result<NewAPIKey> createAPIKey(std::string_view owner, std::string_view name);
  // The owner's keys, oldest first; unreadable rows are skipped, a failed
  // query gives an empty list.
  std::vector<APIKey> listAPIKeys(std::string_view owner);
  // Deletes the owner's key of that id, if there is one; nothing tells
  // whether there was.
  void deleteAPIKey(std::string_view owner, std::string_view id);
  Reply listUsersHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);
  Reply createUserHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);
  Reply deleteUser(const platform::http::Request& req, platform::http::Response& res, const User& user);
  Reply passwordHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);
  Reply listKeys(const platform::http::Request& req, platform::http::Response& res, const User& user);
  Reply createKeyHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);
  Reply deleteKey(const platform::http::Request& req, platform::http::Response& res, const User& user);

  // ---- Topics (topics/topics.cpp) ----
  // Stores the message, then hands it to the live subscribers of its topic;
  // "event" stays empty. Fails, storing and delivering nothing, on a topic
  // that breaks the name rule or a failed insert.
  platform::Result<Message> Publish(std::string_view topic, std::string_view title, std::string_view body, int priority,
                                    std::vector<std::string> tags);
  // Stores messages inside the caller's transaction, for writes that must
  // commit with them: each draft's topic, title, body, priority and tags,
  // with its id and time given here. The caller hands them to the
  // subscribers (hub()) once the transaction has committed. Fails as
  // Publish does, storing none.
  platform::Result<std::vector<Message>> stageMessages(platform::sqlite::Pool::Tx& tx, std::vector<Message> drafts);
  // At most `limit` stored messages of the topic from Unix second `since` on,
  // oldest first (one second in the order of insertion). A failed query gives
  // an empty list.
  std::vector<Message> MessagesSince(std::string_view topic, int64_t since, int limit);
  // The stored messages a stream replays for its "since" value: "all", a Unix
  // second, a duration back from now, or the id of a message of this topic
  // (those after it).
  std::vector<Message> replaySince(std::string_view topic, std::string_view since);
  // The same replay read in pages: where it starts, and the next page of at
  // most `n` messages after the cursor, which it moves on. A failed query
  // ends the replay.
  ReplayCursor replayStart(std::string_view topic, std::string_view since);
  std::vector<Message> replayPage(std::string_view topic, ReplayCursor& cursor, int n);
  // The hub; it ends every open stream when `stop` closes.
  [[nodiscard]] Hub& hub();
  Reply publishHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);
  // GET /{topic}/sse and /{topic}/json: the mode comes from the path.
  Reply subscribeHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);
  Reply historyHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);

  // ---- Notifications (notify/delivery.cpp) ----
  // Publishes the note to each topic in order, then starts one delivery per
  // enabled channel and returns without waiting for them; failures are
  // logged ("publish %s: %v", "channel %q: %v").
  void broadcast(const std::vector<std::string>& topics, const Note& note);
  // Delivers the note to one channel, by mail or webhook. Returns at once;
  // `done` gets the outcome once, on the delivery thread, and must not block.
  void sendChannel(const Channel& channel, const Note& note, std::function<void(platform::Status)> done);
  // One mail, through the Mailer hook when given, else over SMTP. Returns at
  // once; `done` as for sendChannel.
  void Mail(const std::string& to, const std::string& subject, const std::string& body,
            std::function<void(platform::Status)> done);
  // Pages one person: the note on their topic now, and a mail in the
  // background when they have an address and mail is set up.
  void notifyUser(const User& user, const Note& note);
  // The same in two halves, for passes that page many people: the pages'
  // topic messages are stored inside the caller's transaction, and the
  // returned call, run once that has committed, hands them to the topics'
  // subscribers and starts the mails. Neither half waits on anyone.
  platform::Result<std::function<void()>> stagePages(platform::sqlite::Pool::Tx& tx, const std::vector<Page>& pages);
  // The public base URL, "/#" and the view; empty without a public URL.
  [[nodiscard]] std::string link(std::string_view view) const;
  // The client for webhooks and probes: HTTPClient of Options when given,
  // else a fresh guarded client that refuses internal addresses unless
  // `allowPrivate`.
  [[nodiscard]] std::shared_ptr<platform::http::Client> outboundClient(bool allowPrivate);
  Reply testChannelHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);

  // ---- Alerts (alerts/alerts.cpp, alerts/alerts_http.cpp) ----
  struct RaisedAlert {
    Alert alert;
    bool created = false;
  };
  // Folds into the open alert of the key, or creates a firing alert and
  // announces it; `created` tells which.
  platform::Result<RaisedAlert> RaiseAlert(std::string_view key, std::string_view source, std::string_view summary,
                                           std::string_view detail, std::string_view severity,
                                           std::string_view policyID);
  // Resolves the open alert of the key, if any.
  void ResolveAlertKey(std::string_view key, std::string_view actor);
  platform::Status ResolveAlert(std::string_view id, std::string_view actor);
  platform::Status AckAlert(std::string_view id, std::string_view actor);
  platform::Status SnoozeAlert(std::string_view id, std::string_view actor, std::chrono::seconds duration);
  // The alert without its timeline, or the not-found error.
  platform::Result<Alert> getAlert(std::string_view id);
  std::vector<Alert> listAlerts(std::string_view status, int limit);
  Reply listAlertsHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);
  Reply getAlertHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);
  Reply ackAlertHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);
  Reply resolveAlertHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);
  Reply snoozeAlertHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);
  // POST /api/v1/alerts: one alert raised or resolved under "ext:".
  Reply inboundAlert(const platform::http::Request& req, platform::http::Response& res, const User& user);
  // POST /api/v1/integrations/alertmanager: a webhook of alerts under "am:".
  Reply alertmanager(const platform::http::Request& req, platform::http::Response& res, const User& user);

  // ---- Escalation and on-call (oncall/oncall.cpp) ----
  void runEscalations(Time now);  // every 5 s
  // One step of every firing alert that is due at `now` (Unix seconds).
  void escalate(int64_t now);
  // One step of one firing alert.
  void runStep(std::string_view id, int64_t now);
  // GET /api/v1/oncall: per schedule, who is on call now and one shift later.
  Reply onCallNow(const platform::http::Request& req, platform::http::Response& res, const User& user);

  // ---- Monitors (monitor/monitors.cpp) ----
  // The pass of the monitor worker, every second: starts a check of every
  // enabled monitor that is due and not already being checked.
  void runDueMonitors(Time now);
  // One check of `m` for the pass at `t` (Unix seconds). Returns at once:
  // the probe runs on the outbound loop, the recording on the monitor tasks;
  // the id leaves the running set at the end.
  void checkMonitor(const Monitor& m, int64_t t);
  // The probe of the monitor's kind; `done` as for tolvern::runCheck.
  void runCheck(const Monitor& m, std::function<void(ProbeResult)> done);
  // Folds one result into the state read before it and raises or resolves
  // the monitor's alert. Called with the monitor's lock held. A result that
  // cannot be stored is logged and leaves the state as it was: false.
  bool recordResult(const Monitor& m, int64_t t, std::chrono::nanoseconds elapsed,
                    const std::optional<std::string>& failure, const MonitorState& before);
  // The state as the console and the status page show it: the defaults when
  // there is no row (or it cannot be read), with uptime30.
  MonitorState monitorState(const std::string& id);
  platform::Status saveState(const MonitorState& s);
  // n (checks, fails) pairs by UTC day, oldest first, the last for today.
  std::vector<DayCount> dailyUptime(const std::string& id, int n, Time now);
  std::vector<CheckRow> recentChecks(const std::string& id, int limit);
  // A ping of the enabled heartbeat monitor with this token: true when one
  // took it; an error when its state could not be read or stored.
  platform::Result<bool> Heartbeat(std::string_view token);
  // What belongs to a monitor (state, checks, daily rows), deleted before
  // the record itself; failures are not reported. A check still under way
  // records nothing.
  void deleteMonitorData(const std::string& id);
  Reply heartbeatHTTP(const platform::http::Request& req, platform::http::Response& res);
  Reply checksHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);
  Reply monitorStatesHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);

  // ---- Website analytics (analytics/hits.cpp) ----
  // A website's hits, deleted before its record; a failure is not reported.
  void deleteWebsiteData(const std::string& id);
  // POST and OPTIONS /api/send: a tracker report, stored when it passes every
  // check; always 204 with the CORS headers.
  Reply collect(const platform::http::Request& req, platform::http::Response& res);
  Reply websiteStatsHandler(const platform::http::Request& req, platform::http::Response& res, const User& user);
  Reply websiteSummary(const platform::http::Request& req, platform::http::Response& res, const User& user);

  // ---- Self-update (update/update_http.cpp) ----
  // The updater's configuration, built afresh on each call.
  [[nodiscard]] vastra::selfupdate::Config updateConfig() const;
  // The automatic update loop on the caller's thread until `ctx` ends.
  void RunAutoUpdate(const vastra::selfupdate::Context& ctx);
  // The automatic update loop on a thread of the update area; it ends when
  // the server is destroyed.
  void startAutoUpdate();
  Reply updateStatus(const platform::http::Request& req, platform::http::Response& res, const User& user);
  Reply updateApply(const platform::http::Request& req, platform::http::Response& res, const User& user);

  // ---- Incidents (incidents/incidents.cpp) ----
  // Declares an incident and links the given alerts that exist (the others
  // are skipped); an empty severity is "sev2".
  platform::Result<Incident> DeclareIncident(std::string_view title, std::string_view severity,
                                             std::string_view summary, std::string_view lead,
                                             std::string_view actor, const std::vector<std::string>& alertIDs);
  // Applies the patch, writes the "update" entry and announces it when
  // anything worth a line changed or a note was given. Updates of one
  // incident take turns.
  platform::Result<Incident> UpdateIncident(std::string_view id, std::string_view actor, const IncidentPatch& patch);
  platform::Status CommentIncident(std::string_view id, std::string_view actor, std::string_view text);
  // Broadcasts to the topic "incidents" and every enabled channel.
  void announceIncident(const Incident& inc, std::string_view status, std::string_view text);
  [[nodiscard]] std::string postmortemTemplate(const Incident& inc);
  // Removes the document only: its timeline and its alerts' links stay.
  platform::Status deleteIncident(std::string_view id);
  // Stores the incident's id on the alert; false when no alert has that id.
  bool linkAlert(std::string_view alertID, std::string_view incidentID);
  // The display name of a user id; empty when it names no user.
  [[nodiscard]] std::string userName(std::string_view id);
  Reply listIncidents(const platform::http::Request& req, platform::http::Response& res, const User& user);
  Reply declareHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);
  Reply getIncident(const platform::http::Request& req, platform::http::Response& res, const User& user);
  Reply updateIncidentHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);
  Reply commentHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);
  Reply postmortemHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);
  Reply deleteIncidentHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);

  // ---- Public status and metrics (status/) ----
  // GET /status.json, never an error (status/status.cpp).
  Reply statusJSON(const platform::http::Request& req, platform::http::Response& res);
  // The status data read afresh; what cannot be read is left out.
  StatusData statusData();
  // Builds the reply of `second` on the status thread and hands it to the
  // cache's waiters.
  void buildStatus(int64_t second);
  // GET /metrics behind the metrics token (status/metrics.cpp).
  Reply metrics(const platform::http::Request& req, platform::http::Response& res);
  // The gauges, read afresh; failed reads count as nothing.
  MetricsData metricsData();

 private:
  // The mail of a page, in the background, when the person has an address
  // and mail is set up (notify/delivery.cpp).
  void mailPage(const User& user, const Note& note);
  void mailPage(const std::string& to, std::string subject, std::string text);
  // The user of a session token while it is valid; none otherwise.
  std::optional<User> userOfSession(const std::string& token);
  // Stores a session of the user for a fresh token; its expiry second.
  platform::Result<int64_t> createSession(const std::string& userID, const std::string& token);
  // The heartbeat branch of checkMonitor, on a monitor task; false when
  // nothing could be stored.
  bool evaluateHeartbeatCheck(const Monitor& m, int64_t t);
  // The stored state of a monitor about to be recorded (the defaults when it
  // has none); nullopt, logged, when it cannot be read.
  std::optional<MonitorState> stateForCheck(const Monitor& m);

  Options opts_;
  std::shared_ptr<Store> st_;

  Alerts alerts_;          // alerts; after opts_ and st_, which they are built from
  Escalation escalation_;  // oncall
  // Success for an empty id or a stored policy; "unknown escalation policy"
  // (invalid) when there is none; the database's error otherwise.
  platform::Status knownPolicy(std::string_view id);

  LoginThrottle throttle_;  // access
  KeyCache keys_;           // access
  Analytics analytics_;     // analytics
  UpdateSettings updateSettings();
  Updates upd_{updateSettings()};  // update: checks and installations, with its own lock

  IncidentLocks incidentLocks_;  // incidents
  StatusCache statusCache_;      // status

  MonitorScheduler monitors_;            // monitor
  MonitorData monitorData_{st_->db()};   // monitor
  // Recording of results and heartbeat evaluations, handed over by the
  // outbound loop and the monitor pass; as many as the database has
  // connections.
  platform::TaskPool monitorTasks_{4};  // monitor
  // The one thread that builds the status reply, at most once a second.
  platform::JobQueue statusTasks_;  // status

  std::shared_ptr<Hub> hub_ = std::make_shared<Hub>();  // topics
  std::once_flag hubStop_;  // hub() ties the hub to `stop` once
  const std::chrono::milliseconds keepalive_ = keepaliveInterval();

  platform::StopSignal stop_;
  platform::Workers wg_{stop_};
  platform::JobQueue replayReads_;  // topics: the pages of stream replays

  // Every outbound webhook, mail and probe (notify/delivery.cpp,
  // monitor/probe.cpp). Declared last, so that it stops first: its callbacks
  // may still use the members above.
  platform::CurlLoop outbound_{platform::CurlLoopConfig{{opts_.DNSServers}}};
};

}  // namespace tolvern
