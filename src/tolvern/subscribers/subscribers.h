// The subscribers area: visitors of the status page who asked to be told of
// public incidents and maintenance by e-mail, and the Atom feed of the same
// news.
//
// Subscribing is double opt-in: POST /status/subscribe mails a confirmation
// link, and only a confirmed address is told anything. The answer is the
// same whatever the address's state (new, waiting, confirmed); an address
// gets at most kAddressMails mails of subscribing an hour, and a client
// address may ask kClientRequests times an hour (then 429). The links' tokens
// are stored as SHA-256 hashes only: the confirmation token is random, the
// unsubscribe token an HMAC of the subscriber's id under a key of the area's
// own (sealed in the store), so that every mail can carry it. The links open
// a small page whose button does the deed (a POST), so that a mail scanner
// that follows links changes nothing.
//
// Notices: runNotices, every few seconds, reads the public incidents the
// status page shows (PublicStatus::shownIncidents) and makes one notice of
// each incident's public entries that no notice has covered yet, and one of
// each event of the maintenance windows the page shows
// (PublicStatus::shownMaintenanceEvents) since the pass before. A notice
// goes to the subscribers confirmed when it was made. Its mails are claimed
// in chunks into subscriber_sends, one row per subscriber, and sent through
// Notify::Mail on the area's own lane: kMailsInFlight at a time, on a thread
// of the area, so that a batch of any size holds no worker, keeps the
// outbound loop free for checks and alert deliveries, keeps its memory to a
// chunk and costs the writer a transaction per few dozen mails. Each row
// records whether its mail went, so a restart goes on where the batch was:
// after a stop, a mail that the stop cut off goes again and no other; after
// a crash, the mails whose outcome was not yet written (kRecordEvery and
// those in flight at most) go once more; a recorded one never goes twice,
// and a failed one is tried kMailAttempts times.
//
// The tables subscribers, subscriber_notices, subscriber_sends,
// subscriber_told and subscriber_cursors are the area's; its pure rules are
// notice.h's, the feed's rendering feed.h's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/curl_loop.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/result.h"
#include "platform/tasks.h"
#include "tolvern/access/user.h"
#include "tolvern/api/reply.h"
#include "tolvern/notify/notify.h"
#include "tolvern/status/public_status.h"
#include "tolvern/store/store.h"
#include "tolvern/subscribers/client_limit.h"
#include "tolvern/subscribers/feed.h"
#include "tolvern/subscribers/notice.h"

namespace tolvern {

// Mails of subscribing (confirmation, "already subscribed") one address
// gets in an hour; later requests are answered alike and mail nothing.
inline constexpr int64_t kAddressMails = 3;
// Subscription requests one client address may make in an hour, and the
// client addresses whose requests are remembered (ClientLimit).
inline constexpr size_t kClientRequests = 10;
inline constexpr size_t kClientsRemembered = 65536;
// How long a confirmation link works.
inline constexpr int64_t kConfirmSeconds = 24 * 3600;
// Subscriber mails handed to the mail server at once.
inline constexpr size_t kMailsInFlight = 4;
// Mails of subscribing that may wait for the mail server; past that, while
// it is slow or down, they are dropped (logged at most once a minute) and
// the visitor asks again.
inline constexpr size_t kUrgentQueue = 1000;
// Rows of a notice's mails claimed in one transaction, and read at once.
inline constexpr int64_t kClaimChunk = 500;
inline constexpr int64_t kLoadChunk = 64;
// Outcomes of mails written together; sooner once no mail is in flight.
inline constexpr size_t kRecordEvery = 16;
// Tries of one mail, and the wait before the next: this times the tries so
// far.
inline constexpr int64_t kMailAttempts = 3;
inline constexpr int64_t kRetrySeconds = 60;
// How far back a pass asks for maintenance events: after a longer stop the
// older ones are past news and not told.
inline constexpr int64_t kMaintenanceLookback = 3600;

// One subscriber as administrators see it.
struct SubscriberRow {
  std::string ID;
  std::string Email;
  std::string State;  // "pending" or "confirmed"
  int64_t Created = 0;
  int64_t Confirmed = 0;  // 0 while pending
};
void to_json(platform::json::Ordered& j, const SubscriberRow& s);

// One notice and how far its mails have gone.
struct NoticeRow {
  int64_t ID = 0;
  std::string Kind;
  std::string Event;
  std::string Title;
  int64_t At = 0;
  int64_t Created = 0;
  int64_t Finished = 0;  // 0 while mails wait
  int64_t Sent = 0;
  int64_t Failed = 0;
  int64_t Waiting = 0;  // queued, retried later or in flight
};
void to_json(platform::json::Ordered& j, const NoticeRow& n);

class Subscribers {
 public:
  struct Deps {
    Store& store;
    const platform::Clock& clock;
    // Only asked whether it is stopping: no mail starts then.
    const platform::CurlLoop& outbound;
    Notify& notify;             // Mail
    PublicStatus& status;       // the public incidents as the page shows them
    std::string url;            // the public base URL; the links of the mails need it
    bool mailPossible = false;  // an SMTP server or a mail function is set
    bool trustProxy = false;    // for the client address of the limit
  };
  explicit Subscribers(Deps deps);
  ~Subscribers();
  Subscribers(const Subscribers&) = delete;
  Subscribers& operator=(const Subscribers&) = delete;

  // Whether visitors may subscribe now: administrators have opened it, and
  // mail and the public URL are set up.
  [[nodiscard]] bool available() const;
  [[nodiscard]] bool configured() const { return deps_.mailPossible && !deps_.url.empty(); }
  // Opens or closes subscriptions (closing keeps those subscribed, and
  // their mails); opening is refused while mail or the public URL is not
  // set up.
  platform::Status setOpen(bool open);

  // A visitor asks for `address` from `client` (its address): the same
  // success for a new, waiting or confirmed address, with a mail to it
  // unless it had kAddressMails this hour. Refused: subscriptions closed, a
  // malformed address, the client's limit reached (throttled).
  platform::Status Subscribe(std::string_view address, const std::string& client);
  // Confirms the subscription of a confirmation token; kSubscriptionLink
  // for a token that names none or has expired. Confirming again succeeds.
  platform::Status confirm(std::string_view token);
  // Ends the subscription of an unsubscribe token; kSubscriptionLink for
  // one that names none.
  platform::Status unsubscribe(std::string_view token);
  // Removes a subscriber by id, with its mails still waiting; not found
  // when there is none.
  platform::Status removeSubscriber(std::string_view id);

  // The notices of the public incidents' new entries and of the
  // maintenance events since the last pass (at most kMaintenanceLookback
  // ago; see the header), then a wake-up of the lane, which also picks up
  // mails due for another try. A maintenance event is stored whether or not
  // anyone is subscribed, for the feed. Runs on a periodic worker.
  void runNotices(platform::Time now);

  // The feed's record, read afresh.
  Feed feed(int64_t now);

  // Every subscriber, newest first; the last notices, newest first.
  platform::Result<std::vector<SubscriberRow>> subscribers();
  platform::Result<std::vector<NoticeRow>> notices(int64_t limit);

  // Ends the lane after the mail under way and records what came back of
  // the mails in flight (the outbound loop stops first, ending them). Then
  // nothing more is sent.
  void stop();
  // Drops waiting subscriptions whose link expired, the mail rows of notices
  // finished a week ago, notices finished 90 days ago and the marks of
  // entries told 400 days ago.
  void prune(platform::Time now);

  // The public routes: GET and POST /status/subscribe (whether the form is
  // offered; the request), the two links' pages and their buttons, and GET
  // /status.atom.
  Reply subscriptionHTTP(const platform::http::Request& req, platform::http::Response& res);
  Reply subscribeHTTP(const platform::http::Request& req, platform::http::Response& res);
  Reply confirmPage(const platform::http::Request& req, platform::http::Response& res);
  Reply confirmHTTP(const platform::http::Request& req, platform::http::Response& res);
  Reply unsubscribePage(const platform::http::Request& req, platform::http::Response& res);
  Reply unsubscribeHTTP(const platform::http::Request& req, platform::http::Response& res);
  Reply feedHTTP(const platform::http::Request& req, platform::http::Response& res);
  // Administrators': the subscribers, removing one, the notices, and the
  // setting that opens subscriptions.
  Reply listSubscribersHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);
  Reply removeSubscriberHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);
  Reply noticesHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);
  Reply settingsHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);
  Reply setSettingsHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);

 private:
  // One mail of a notice to one subscriber, read from its row.
  struct Send {
    int64_t notice = 0;
    int64_t seq = 0;
    std::string id;  // the subscriber's, for the unsubscribe link
    std::string to;
  };
  // A mail of subscribing: sent first, not stored.
  struct Urgent {
    std::string to;
    MailText text;
  };
  // What came back of one mail of a notice.
  struct Outcome {
    int64_t notice = 0;
    int64_t seq = 0;
    bool sent = false;
    bool stopping = false;  // failed because the server stops: not a try
    std::string error;
  };
  struct NoticeText {
    std::string subject;
    std::string body;
  };

  // The status page's address, and a link of the area's routes.
  [[nodiscard]] std::string page() const { return deps_.url + "/status"; }
  [[nodiscard]] std::string link(std::string_view path, std::string_view token) const;
  // The key of the unsubscribe tokens, made (and every stored hash made
  // anew) when there is none or it does not open. Never call it inside a
  // transaction: it may write.
  std::string key();
  std::string unsubscribeToken(std::string_view subscriberID);
  // Stores notices (those of incidents only when someone is there to tell),
  // the entries they cover and where the maintenance events were read up
  // to, in one transaction.
  platform::Status storeNotices(const std::vector<Notice>& notices,
                                const std::vector<std::pair<std::string, std::string>>& told, int64_t maintenanceUpTo);

  // The lane, on tasks_: posts one pump unless one is already posted.
  void wake();
  void pump();
  // Claims the next chunk of the oldest notice still claiming: false when
  // nothing was claimed.
  bool claim();
  std::vector<Send> loadDue(int64_t now);
  // Records the outcomes and marks `read` as handed over, in one
  // transaction.
  void record(const std::vector<Outcome>& outcomes, const std::vector<Send>& read, int64_t now);
  void finishNotices(int64_t now);
  std::shared_ptr<const NoticeText> textOf(int64_t notice);
  void start(const Send& send, std::shared_ptr<const NoticeText> text);
  void start(Urgent mail);
  void mailEnded();

  Deps deps_;
  std::atomic<bool> open_{false};
  ClientLimit clients_;

  std::mutex keyMu_;  // guards key_
  std::string key_;

  std::mutex feedMu_;  // guards the two below: one build per second
  int64_t feedSecond_ = -1;
  std::shared_ptr<const std::string> feedBody_;

  platform::LogLimit droppedLog_{std::chrono::seconds(60)};
  std::mutex mu_;  // guards the lane's state below
  std::deque<Urgent> urgent_;
  std::vector<Outcome> outcomes_;  // came back, not yet taken by the lane
  std::set<int64_t> removed_;      // subscribers removed since the lane last looked
  size_t inFlight_ = 0;
  bool pumpPosted_ = false;
  bool stopped_ = false;
  // The lane thread's own: the rows read and not yet started, the outcomes
  // not yet written, the texts of their notices, whether rows left in
  // flight by an earlier run were put back.
  std::deque<Send> batch_;
  std::vector<Outcome> pending_;
  std::map<int64_t, std::shared_ptr<const NoticeText>> texts_;
  bool recovered_ = false;
  platform::JobQueue tasks_;
};

}  // namespace tolvern
