// The notify area: delivery of notes. A broadcast publishes a note to topics
// and queues one delivery per enabled channel that its rule lets the note
// reach (by mail or webhook) in the database, inside the transaction of
// what caused it (stageBroadcast) or in one of its own (broadcast); a page
// tells one person on their personal topic and queues their mail the same
// way; console links; the channel test; each channel's deliveries and their
// figures. The queue itself (delivery_queue.h) sends a few deliveries per
// channel at a time, tries failed ones again, keeps every attempt and folds
// storms into digests; its rules are delivery.h's, the records note.h's and
// channel.h's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/curl_loop.h"
#include "platform/http.h"
#include "platform/http_client.h"
#include "platform/result.h"
#include "platform/sqlite.h"
#include "tolvern/api/reply.h"
#include "tolvern/notify/channel.h"
#include "tolvern/notify/delivery.h"
#include "tolvern/notify/delivery_queue.h"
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

// The header that carries a queued delivery's id (also the "id" of the
// "json" format), the same on every attempt of it.
inline constexpr std::string_view kDeliveryHeader = "X-Tolvern-Delivery";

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
    // The loop of the queue's webhook deliveries, apart from the checks' and
    // the mails' so that a storm of deliveries never delays a check; the
    // outbound loop when absent.
    platform::CurlLoop* deliveries = nullptr;
  };
  // Every delivery must have ended before the area is destroyed: stopping
  // the outbound loop ends them.
  explicit Notify(Deps deps);
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Starts the delivery queue's thread and the outbound loops', with the
  // server's other threads, so that no broadcast adds one. Deliveries left
  // queued by an earlier run (a killed one too) go out from here on.
  void start();
  // Ends the queue's thread once the outbound loop has stopped: the outcomes
  // that came in are recorded, the deliveries still queued stay for the next
  // start.
  void stop() { queue_.stop(); }
  // One pass of the queue, for tests that run it on their own clock
  // without start().
  void runDeliveries() { queue_.runOnce(); }

  // Inside the caller's transaction: the note's message on each valid topic
  // in order (an invalid name is logged, "publish %s: %v", and skipped) and
  // one queued delivery per channel it goes to (channelsFor): one per
  // address for a mail channel. The returned call, run once the transaction
  // has committed, hands the messages to the topics' subscribers and wakes
  // the queue; it does not wait. A text longer than a topic message may be
  // (kMaxMessageBody) reaches the topics clipped, with the marker and the
  // link; the channels get it whole. Fails when the database does.
  platform::Result<std::function<void()>> stageBroadcast(platform::sqlite::Pool::Tx& tx,
                                                         const std::vector<std::string>& topics, const Note& note);
  // The same in a transaction of its own, for callers without one; a
  // failure is logged ("broadcast: %v"). Returns without waiting for any
  // delivery.
  void broadcast(const std::vector<std::string>& topics, const Note& note);
  // Inside the caller's transaction: one queued delivery of the note to each
  // of `channels` (one per address for a mail channel), whatever their rules
  // say, as an escalation step that names them sends it; which of them are
  // enabled is the caller's choice. The returned call, run once the
  // transaction has committed, wakes the queue.
  platform::Result<std::function<void()>> stageToChannels(platform::sqlite::Pool::Tx& tx, const Note& note,
                                                          const std::vector<Channel>& channels);
  // The channels a note goes to, of those stored: the enabled ones. The one
  // place that chooses.
  [[nodiscard]] std::vector<Channel> channelsFor(const Note& note, const std::vector<Channel>& channels) const;
  // Delivers the note to one channel, by mail or webhook, now: the channel
  // test's way, which waits behind no queue. Returns at once; `done` gets
  // the outcome once, on the delivery thread, and must not block.
  void sendChannel(const Channel& channel, const Note& note, std::function<void(platform::Status)> done);
  // One mail, through the mailer when given, else over SMTP. Returns at
  // once; `done` as for sendChannel.
  void Mail(const std::string& to, const std::string& subject, const std::string& body,
            std::function<void(platform::Status)> done);
  // Pages people in two halves, for passes that page many at once: the
  // pages' topic messages, and their mails when mail is set up, are stored
  // inside the caller's transaction (the mails as deliveries of the page
  // mails' queue), and the returned call, run once that has committed, hands
  // the messages to the topics' subscribers and wakes the queue. Neither half
  // waits on anyone. A page's text is clipped to the topic limit as a
  // broadcast's is, and its mail carries the same text.
  platform::Result<std::function<void()>> stagePages(platform::sqlite::Pool::Tx& tx, const std::vector<Page>& pages);
  // The public base URL, "/#" and the view; empty without a public URL.
  [[nodiscard]] std::string link(std::string_view view) const;
  // The client for webhooks: the given one when there is one, else a fresh
  // guarded client on `loop` (the outbound loop when null) that refuses
  // internal addresses unless `allowPrivate`.
  [[nodiscard]] std::shared_ptr<platform::http::Client> outboundClient(bool allowPrivate,
                                                                       platform::CurlLoop* loop = nullptr);

  // Each channel's deliveries, for the metrics.
  std::vector<ChannelDeliveries> deliveryFigures() { return queue_.figures(); }
  // A channel's last attempts, newest first ("" for the page mails).
  std::vector<Attempt> deliveryAttempts(std::string_view channelID) { return queue_.attempts(channelID); }

  Reply testChannelHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);
  // GET /api/v1/channels/{id}/deliveries: {"queued": N, "attempts": [...]},
  // the channel's last attempts newest first.
  Reply deliveriesHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);

 private:
  // The deliveries of a note to these channels: one per webhook, one per
  // address of a mail channel.
  std::vector<DeliveryQueue::Target> targetsOf(const std::vector<Channel>& channels) const;
  // The queue's sender: one delivery by mail or webhook, carrying its id,
  // rendered and ready to start.
  DeliveryQueue::Start sendQueued(const DeliveryQueue::Item& item, const Channel* channel);
  // The webhook request of the note to the channel; `id`, when not empty,
  // goes in kDeliveryHeader, and the request keeps its connection.
  [[nodiscard]] platform::http::ClientRequest webhookRequest(const Channel& channel, const Note& note,
                                                             std::string_view id) const;
  [[nodiscard]] bool mailPossible() const { return deps_.mailer || !deps_.smtp.Host.empty(); }

  Deps deps_;
  DeliveryQueue queue_;
};

}  // namespace tolvern
