// The settings record and the one application object. Every HTTP handler and
// background job is an operation of `Server`; each area of the system
// implements its operations in its own folder (access/, topics/, ...).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/curl_loop.h"
#include "platform/http.h"
#include "platform/http_client.h"
#include "platform/result.h"
#include "platform/router.h"
#include "platform/tasks.h"
#include "tolvern/access/access.h"
#include "tolvern/incidents/incident.h"
#include "tolvern/notify/channel.h"
#include "tolvern/topics/hub.h"
#include "tolvern/notify/note.h"
#include "tolvern/status/status.h"
#include "tolvern/store/store.h"

namespace tolvern {

// Who may use a route: anyone, any signed-in user or API key, or
// administrators only.
enum class Access { open, user, admin };

inline constexpr std::string_view kVersion = "v0.1.4";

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
  std::string Version{kVersion};
  bool AutoUpdate = false;
  std::string UpdateServer;
  std::string UpdateRepo;
  // Restart in place from the executable at the given path; returns only on
  // failure.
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

class Server {
 public:
  Server(Options opts, std::shared_ptr<Store> st);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The only clock of the system.
  [[nodiscard]] Time now() const;
  [[nodiscard]] int64_t unixNow() const;

  // Starts the three periodic workers; returns at once.
  void Start();
  // Adds one worker that runs `job` once per period until `stop` closes.
  void every(std::chrono::milliseconds period, std::function<void()> job);
  // Closes `stop` and waits until every worker has returned.
  void stopWorkers();

  // The complete request handler: the route table. Fails on a duplicate or
  // ambiguous pattern.
  [[nodiscard]] platform::Result<std::shared_ptr<platform::http::Router>> Handler();
  // Runs before routing on every request: the security headers.
  static void secureHeaders(const platform::http::Request& req, platform::http::Response& res);

  [[nodiscard]] const Options& opts() const { return opts_; }
  [[nodiscard]] Store& st() { return *st_; }
  [[nodiscard]] const platform::StopSignal& stop() const { return stop_; }

  // --- Periodic jobs, each owned by its area ---
  void runDueMonitors(Time now);  // monitor/scheduler.cpp
  void runEscalations(Time now);  // oncall/escalation.cpp
  void pruneOldData(Time now);    // store: retention

  // --- Accounts and access (access/auth.cpp) ---
  using UserHandler = void (Server::*)(const platform::http::Request&, platform::http::Response&, const User&);
  // The access check around a user or administrator route: answers 401 or
  // 403 itself, else calls `inner` with the authenticated user.
  [[nodiscard]] platform::http::Handler auth(Access access, UserHandler inner);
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
  // The login throttle over loginTry_. `throttled` is true when the address
  // has 10 or more failed or unfinished attempts in the last 10 minutes;
  // otherwise it counts the attempt starting at `startedAt` as under way,
  // until `noteFailure` turns it into a failure or `endAttempt` removes it.
  bool throttled(const std::string& addr, int64_t startedAt);
  void noteFailure(const std::string& addr, int64_t startedAt);
  void endAttempt(const std::string& addr, int64_t startedAt);
  // The number of users; 0 when the query fails.
  [[nodiscard]] int64_t countUsers();
  // Creates the administrator "Admin" when both are given and there is no
  // user yet; a refusal is logged and start-up goes on.
  void BootstrapAdmin(const std::string& email, const std::string& password);
  void getState(const platform::http::Request& req, platform::http::Response& res);
  void setup(const platform::http::Request& req, platform::http::Response& res);
  void apiLogin(const platform::http::Request& req, platform::http::Response& res);
  void logoutHTTP(const platform::http::Request& req, platform::http::Response& res);

  // Users and API keys (access/users.cpp). Lookups give the not-found error when
  // there is no such user.
  platform::Result<User> userByID(std::string_view id);
  platform::Result<User> userByAPIKey(std::string_view keyHash);
  platform::Result<User> userByEmail(std::string_view email);
  // Every user by name (byte order); a failed query gives an empty list.
  std::vector<User> listUsers();
  platform::Result<User> createUser(std::string_view name, std::string_view email, std::string_view password,
                                    std::string_view role, std::string_view phone);
  // Ends every session of the user when the new hash is stored.
  platform::Status setPassword(std::string_view id, std::string_view password);
  struct NewAPIKey {
    std::string id;
    std::string token;  // the whole key; only its hash is stored
  };
  platform::Result<NewAPIKey> createAPIKey(std::string_view owner, std::string_view name);
  void listUsersHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);
  void createUserHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);
  void deleteUser(const platform::http::Request& req, platform::http::Response& res, const User& user);
  void passwordHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);
  void listKeys(const platform::http::Request& req, platform::http::Response& res, const User& user);
  void createKeyHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);
  void deleteKey(const platform::http::Request& req, platform::http::Response& res, const User& user);

 private:
  // Guarded by loginMu_: the size of loginTry_ at which addresses whose
  // attempts have all left the window are swept.
  size_t loginSweepAt_ = kLoginSweepMin;

 public:
  // --- Configuration resources (resources/resources.cpp) ---
  // The four routes of every configuration kind; each finds its kind by the
  // collection segment of the path ("/api/v1/channels/{id}").
  void listResource(const platform::http::Request& req, platform::http::Response& res, const User& user);
  void createResource(const platform::http::Request& req, platform::http::Response& res, const User& user);
  void replaceResource(const platform::http::Request& req, platform::http::Response& res, const User& user);
  void deleteResource(const platform::http::Request& req, platform::http::Response& res, const User& user);
  // What belongs to a monitor (state, checks, daily rows) and to a website
  // (hits), deleted before the record itself; failures are not reported.
  void deleteMonitorData(const std::string& id);  // monitor/scheduler.cpp
  void deleteWebsiteData(const std::string& id);  // analytics/hits.cpp

  // --- Topics (topics/topics.cpp) ---
  // Stores the message, then hands it to the live subscribers of its topic;
  // "event" stays empty. Fails, storing and delivering nothing, on a topic
  // that breaks the name rule or a failed insert.
  platform::Result<Message> Publish(std::string_view topic, std::string_view title, std::string_view body, int priority,
                                    std::vector<std::string> tags);
  // At most `limit` stored messages of the topic from Unix second `since` on,
  // oldest first (one second in the order of insertion). A failed query gives
  // an empty list.
  std::vector<Message> MessagesSince(std::string_view topic, int64_t since, int limit);
  // The stored messages a stream replays for its "since" value: "all", a Unix
  // second, a duration back from now, or the id of a message of this topic
  // (those after it).
  std::vector<Message> replaySince(std::string_view topic, std::string_view since);
  void publishHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);
  // GET /{topic}/sse and /{topic}/json: the mode comes from the path.
  void subscribeHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);
  void historyHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);
  // The hub; it ends every open stream when `stop` closes.
  [[nodiscard]] Hub& hub();

 private:
  std::shared_ptr<Hub> hub_ = std::make_shared<Hub>();
  std::once_flag hubStop_;  // hub() ties the hub to `stop` once
  const std::chrono::milliseconds keepalive_ = keepaliveInterval();

 public:
  // --- Notifications (notify/*.cpp) ---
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
  // The public base URL, "/#" and the view; empty without a public URL.
  [[nodiscard]] std::string link(std::string_view view) const;
  // The client for webhooks and probes: HTTPClient of Options when given,
  // else a fresh guarded client that refuses internal addresses unless
  // `allowPrivate`.
  [[nodiscard]] std::shared_ptr<platform::http::Client> outboundClient(bool allowPrivate);
  void testChannelHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);

  // --- Incidents (incidents/incidents.cpp) ---
  // Declares an incident and links the given alerts that exist (the others
  // are skipped); an empty severity is "sev2".
  platform::Result<Incident> DeclareIncident(std::string_view title, std::string_view severity,
                                             std::string_view summary, std::string_view lead,
                                             std::string_view actor, const std::vector<std::string>& alertIDs);
  // Applies the patch, writes the "update" entry and announces it when
  // anything worth a line changed or a note was given.
  platform::Result<Incident> UpdateIncident(std::string_view id, std::string_view actor, const IncidentPatch& patch);
  platform::Status CommentIncident(std::string_view id, std::string_view actor, std::string_view text);
  // Broadcasts to the topic "incidents" and every enabled channel.
  void announceIncident(const Incident& inc, std::string_view status, std::string_view text);
  [[nodiscard]] std::string postmortemTemplate(const Incident& inc);
  platform::Status deleteIncident(std::string_view id);
  // Stores the incident's id on the alert; false when no alert has that id.
  bool linkAlert(std::string_view alertID, std::string_view incidentID);
  // The display name of a user id; empty when it names no user.
  [[nodiscard]] std::string userName(std::string_view id);
  void listIncidentsHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);
  void declareHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);
  void getIncidentHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);
  void updateIncidentHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);
  void commentHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);
  void postmortemHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);
  void deleteIncidentHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);

 private:
  IncidentLocks incidentLocks_;

 public:
  // --- Public status and metrics (status/) ---
  // GET /metrics behind the metrics token (metrics.cpp).
  void metrics(const platform::http::Request& req, platform::http::Response& res);
  MetricsData metricsData();

  // --- Public pages (api/routes.cpp) ---
  void consoleHTTP(const platform::http::Request& req, platform::http::Response& res);
  void statusPageHTTP(const platform::http::Request& req, platform::http::Response& res);
  void healthHTTP(const platform::http::Request& req, platform::http::Response& res);
  void serveTracker(const platform::http::Request& req, platform::http::Response& res);

 private:
  Options opts_;
  std::shared_ptr<Store> st_;

  std::mutex mu_;  // guards running_
  std::set<std::string> running_;

  std::mutex loginMu_;  // guards loginTry_
  std::map<std::string, std::vector<int64_t>> loginTry_;

  // API keys recently found, by the key's hash, each for a few seconds, so
  // that a script's requests do not each look up its key. Any change to a
  // user or a key empties it and bumps keyGen_; a lookup that began before
  // the change does not store what it read.
  struct KnownKey {
    User user;
    std::chrono::steady_clock::time_point until;
  };
  std::mutex keyMu_;  // guards knownKeys_ and keyGen_
  std::unordered_map<std::string, KnownKey> knownKeys_;
  std::uint64_t keyGen_ = 0;
  std::optional<User> userOfKey(const std::string& keyHash);
  void forgetKeys();

  std::mutex anaMu_;  // guards anaSecret_ and anaTry_
  std::string anaSecret_;
  std::map<std::string, std::vector<int64_t>> anaTry_;

  platform::StopSignal stop_;
  platform::Workers wg_{stop_};

  // Every outbound webhook and mail (notify/delivery.cpp). Declared last, so
  // that it stops first: its callbacks may still use the members above.
  platform::CurlLoop outbound_;
};

}  // namespace tolvern
