// The notify area: delivery of notes. A broadcast publishes a note to topics
// and queues one delivery per enabled channel that its rule lets the note
// reach (by mail or webhook); a page
// tells one person on their personal topic and by mail; console links; the
// channel test. Every delivery runs on the outbound loop and is not awaited
// by whoever raised the note. Each channel has a few deliveries in flight
// and the rest of its notes waiting in order, up to a bound, so that a storm
// of alerts towards a slow channel costs a bounded number of sockets and of
// bytes; the mails of pages wait the same way. The records are note.h's and
// channel.h's.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/clock.h"
#include "platform/curl_loop.h"
#include "platform/http.h"
#include "platform/http_client.h"
#include "platform/result.h"
#include "platform/sqlite.h"
#include "tolvern/api/reply.h"
#include "tolvern/notify/channel.h"
#include "tolvern/notify/note.h"
#include "tolvern/store/store.h"
#include "tolvern/topics/topics.h"

namespace tolvern {

struct SMTPConfig {
  std::string Host;      // empty: no mail can be sent
  std::string Port;      // empty: "587"
  std::string User;      // empty: no authentication
  std::string Password;  // held in memory only; never logged or stored
  std::string From;      // sender address
};

// The deliveries one channel has in flight at once; the mails of pages have
// as many.
inline constexpr size_t kChannelInFlight = 4;
// The notes that may wait behind them, per channel (and the mails of pages).
// A note that finds its channel's queue full is dropped and counted: the
// alerts themselves are stored and published in full, and a thousand notes
// waiting already tell of a storm. The log says when dropping begins and
// how many were dropped once the queue has drained.
inline constexpr size_t kChannelQueue = 1000;

// One mail: recipient, subject, body.
using MailFn = std::function<platform::Status(const std::string& to, const std::string& subject, const std::string& body)>;

class Notify {
 public:
  struct Deps {
    Store& store;
    const platform::Clock& clock;
    platform::CurlLoop& outbound;
    Topics& topics;
    std::string url;      // public base URL without trailing "/"; empty: no links
    std::string version;  // the build's, in the webhooks' User-Agent
    SMTPConfig smtp;
    // When present, every mail goes through it instead of SMTP. It is called
    // on the delivery thread and must return promptly.
    MailFn mailer;
    // When present, webhook deliveries send through it as it is, without the
    // outbound address guard.
    std::shared_ptr<platform::http::Client> httpClient;
  };
  // Every delivery must have ended before the area is destroyed: stopping
  // the outbound loop ends them.
  explicit Notify(Deps deps) : deps_(std::move(deps)) {}

  // Publishes the note to each topic in order, then queues one delivery per
  // enabled channel whose rule takes the note (receives, channel.h) and
  // returns without waiting for them; failures are
  // logged ("publish %s: %v", "channel %q: %v"). A text longer than a topic
  // message may be (kMaxMessageBody) reaches the topics clipped, with the
  // marker and the link; the channels get it whole.
  void broadcast(const std::vector<std::string>& topics, const Note& note);
  // Queues one delivery of the note to the channel, behind the channel's
  // earlier ones: it starts once fewer than kChannelInFlight of the
  // channel's run, and is dropped when kChannelQueue wait already. A
  // failure is logged ("channel %q: %v"). Returns at once.
  void deliver(const Channel& channel, std::shared_ptr<const Note> note);
  // Delivers the note to one channel, by mail or webhook, now: the channel
  // test's way, which waits behind no queue. Returns at once; `done` gets
  // the outcome once, on the delivery thread, and must not block.
  void sendChannel(const Channel& channel, const Note& note, std::function<void(platform::Status)> done);
  // One mail, through the mailer when given, else over SMTP. Returns at
  // once; `done` as for sendChannel.
  void Mail(const std::string& to, const std::string& subject, const std::string& body,
            std::function<void(platform::Status)> done);
  // Pages people in two halves, for passes that page many at once: the
  // pages' topic messages are stored inside the caller's transaction, and
  // the returned call, run once that has committed, hands them to the
  // topics' subscribers and starts the mails. Neither half waits on anyone.
  // A page's text is clipped to the topic limit as a broadcast's is, and its
  // mail carries the same text.
  platform::Result<std::function<void()>> stagePages(platform::sqlite::Pool::Tx& tx, const std::vector<Page>& pages);
  // The public base URL, "/#" and the view; empty without a public URL.
  [[nodiscard]] std::string link(std::string_view view) const;
  // The client for webhooks: the given one when there is one, else a fresh
  // guarded client that refuses internal addresses unless `allowPrivate`.
  [[nodiscard]] std::shared_ptr<platform::http::Client> outboundClient(bool allowPrivate);

  Reply testChannelHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);

 private:
  // The mail of a page, in the background, when the person has an address
  // and mail is set up.
  void mailPage(const std::string& to, std::string subject, std::string text);

  // One queued piece of work of a lane: it starts its delivery and calls
  // `finished` once when that has ended, on any thread.
  using Job = std::function<void(std::function<void()> finished)>;
  // The deliveries to one destination: a channel, or the mail server for
  // pages. Guarded by lanesMu_.
  struct Lane {
    std::string label;  // how its log lines begin: channel "ops"
    std::string noun;   // what waits: "notes", "mails"
    size_t running = 0;
    std::deque<Job> waiting;
    uint64_t dropped = 0;  // since the queue was last empty
    bool pumping = false;  // a call of pump() is starting jobs
  };
  void enqueue(const std::string& key, std::string_view label, std::string_view noun, Job job);
  // Starts waiting jobs while the lane has room; forgets the lane once it is
  // idle. Jobs that end at once are counted within the same call, so that a
  // lane never recurses into itself.
  void pump(const std::string& key);
  void jobEnded(const std::string& key);

  Deps deps_;
  std::mutex lanesMu_;
  std::unordered_map<std::string, Lane> lanes_;
};

}  // namespace tolvern
