// The settings record and the one application object. Every HTTP handler and
// background job is an operation of `Server`; each area of the system
// implements its operations in its own unit (auth.cpp, notify.cpp, ...).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.h"
#include "platform/result.h"
#include "platform/router.h"
#include "platform/tasks.h"
#include "tolvern/auth.h"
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
  // When present, every mail goes through it instead of SMTP.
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
  void runDueMonitors(Time now);  // monitor.cpp
  void runEscalations(Time now);  // oncall.cpp
  void pruneOldData(Time now);    // store: retention

  // --- Accounts and access (auth.cpp) ---
  using UserHandler = void (Server::*)(const platform::http::Request&, platform::http::Response&, const User&);
  // The access check around a user or administrator route: answers 401 or
  // 403 itself, else calls `inner` with the authenticated user.
  [[nodiscard]] platform::http::Handler auth(Access access, UserHandler inner);

  // --- Configuration resources (api/resources.cpp) ---

  // --- Topics (notify/topics.cpp) ---

  // --- Notifications (notify/*.cpp) ---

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

  std::mutex anaMu_;  // guards anaSecret_ and anaTry_
  std::string anaSecret_;
  std::map<std::string, std::vector<int64_t>> anaTry_;

  platform::StopSignal stop_;
  platform::Workers wg_{stop_};
};

}  // namespace tolvern
