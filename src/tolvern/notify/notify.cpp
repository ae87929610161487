// Delivery of notes: the broadcast to topics and channels staged in a
// transaction, the queue's sender, one channel by mail or webhook, mail over
// SMTP, pages, console links, the channel test and a channel's deliveries
// (notify.h).
#include "tolvern/notify/notify.h"

#include "platform/log.h"
#include "platform/mail.h"
#include "platform/text.h"
#include "tolvern/api/errors.h"
#include "tolvern/api/reply.h"
#include "vastra/netguard/netguard.h"

namespace tolvern {

using platform::Status;
using platform::http::Request;
using platform::http::Response;

namespace {

// The address guard on one transfer of the outbound loop.
class GuardHooks : public platform::http::TransferHooks {
 public:
  explicit GuardHooks(bool allowPrivate) : guard_(allowPrivate) {}
  // A guard that could not be set on the handle is returned as an error, not ignored: the transfer
  // must not count as prepared without it.
  Status prepare(CURL* easy) override {
    if (CURLcode rc = guard_.apply(easy); rc != CURLE_OK) return platform::internal(curl_easy_strerror(rc));
    return {};
  }
  std::optional<std::string> explain(CURL* easy, CURLcode code) const override { return guard_.explain(easy, code); }

 private:
  vastra::netguard::CurlGuard guard_;
};

// The mails of one e-mail channel, one address after the other.
struct MailRound {
  Notify* notify = nullptr;
  std::vector<std::string> to;
  std::string subject;
  std::string text;
  // Index into `to` of the next address; it equals to.size() once the last mail was handed to
  // Mail().
  size_t next = 0;
  std::string failures;  // joined by line feeds
  std::function<void(Status)> done;
};

// Each mail's callback calls this again, so the mails go out strictly one after another. With two
// addresses `next` goes 0, 1, 2, and the third call ends the round. An empty list ends at once
// with success.
void mailNext(const std::shared_ptr<MailRound>& round) {
  if (round->next == round->to.size()) {
    if (round->failures.empty()) return round->done({});
    return round->done(platform::invalid(round->failures));
  }
  // `next` moves on before Mail() is called, because Mail() can call back before it returns; the
  // nested call would otherwise take the same address again. The reference stays valid while the
  // callback holds the round, whose list no longer changes.
  const std::string& to = round->to[round->next++];
  round->notify->Mail(to, round->subject, round->text, [round](Status s) {
    // A failed address does not stop the round: its message is kept for the final error, and the
    // next address still gets its mail.
    if (!s) round->failures += (round->failures.empty() ? "" : "\n") + s.error().message;
    mailNext(round);
  });
}

// Splits at commas, trims each part and drops the blank ones: "a, ,b" gives "a" and "b", and an
// empty target gives no address. Duplicates are kept.
std::vector<std::string> addressesOf(std::string_view target) {
  std::vector<std::string> out;
  for (;;) {
    // Without a further comma this is npos, so substr takes all that is left, and the loop ends
    // after that part.
    const size_t comma = target.find(',');
    if (auto a = platform::trimSpace(target.substr(0, comma)); !a.empty()) out.emplace_back(a);
    if (comma == std::string_view::npos) return out;
    target.remove_prefix(comma + 1);
  }
}

}  // namespace

// The queue is built from deps_, not from the parameter, which has been moved from by then. This
// needs deps_ declared before queue_ in the class, since members are initialised in the order of
// their declaration.
Notify::Notify(Deps deps)
    : deps_(std::move(deps)),
      queue_({deps_.store, deps_.clock,
              [this](const DeliveryQueue::Item& item, const Channel* channel) { return sendQueued(item, channel); },
              [this] {
                // Either loop shutting down is enough to hold the queue back: webhooks run on the
                // deliveries loop when there is one, mails on the outbound loop.
                return deps_.outbound.stopping() || (deps_.deliveries != nullptr && deps_.deliveries->stopping());
              }}) {}

void Notify::start() {
  // The loop's thread starts with its first work: here, not with a
  // broadcast's first delivery.
  deps_.outbound.post([] {});
  if (deps_.deliveries != nullptr) deps_.deliveries->post([] {});
  queue_.start();
}

std::vector<Channel> Notify::channelsFor(const Note& note, const std::vector<Channel>& channels) const {
  // Each enabled channel's rule chooses whether the note is for it.
  std::vector<Channel> out;
  for (const Channel& c : channels) {
    if (c.Enabled && receives(c, note)) out.push_back(c);
  }
  return out;
}

// The result must be called only after the transaction has committed: it shows the messages to the
// subscribers and wakes the lanes, neither of which a rollback could undo. On an error the caller
// has to roll back, as messages may already be staged when the queue fails.
platform::Result<std::function<void()>> Notify::stageBroadcast(platform::sqlite::Pool::Tx& tx,
                                                               const std::vector<std::string>& topics,
                                                               const Note& note) {
  // A topic message holds what a publish may send; a longer note is clipped
  // rather than lost. Channels get it whole.
  std::vector<Message> drafts;
  for (const auto& topic : topics) {
    if (!validTopic(topic)) {
      // A bad topic costs only its own message; the other topics and the channels still get the
      // note.
      platform::logf("publish {}: {}", topic, errors::kTopicRule.message);
      continue;
    }
    Message m;
    m.Topic = topic;
    m.Title = note.subject();
    m.Body = note.text(kMaxMessageBody);
    m.Priority = note.priority();
    m.Tags = note.tags();
    drafts.push_back(std::move(m));
  }
  auto messages = deps_.topics.stageMessages(tx, std::move(drafts));
  if (!messages) return tl::unexpected(messages.error());
  // A channel that fails to decode ends the list there, unreported.
  const auto stored = queue_.channels(tx);
  DeliveryQueue::Staged staged;
  if (auto queued = queue_.stage(tx, note, targetsOf(channelsFor(note, *stored)), staged); !queued) {
    return tl::unexpected(queued.error());
  }
  return [this, messages = std::move(*messages), staged = std::move(staged)] {
    for (const Message& m : messages) deps_.topics.hub().publish(m);
    queue_.committed(staged);
  };
}

// One target per webhook, one per address of a mail channel: a webhook and a mail channel with two
// addresses give three. Each target is a delivery of its own, so a failing address is retried
// without mailing the others again.
std::vector<DeliveryQueue::Target> Notify::targetsOf(const std::vector<Channel>& channels) const {
  std::vector<DeliveryQueue::Target> targets;
  for (const Channel& c : channels) {
    if (c.Kind != "email") {
      // A channel of an unknown kind is queued here too; sendQueued() then answers its attempt
      // with an error.
      targets.push_back({c.ID, ""});
      continue;
    }
    // A mail channel with no usable address sends nothing.
    for (auto& to : addressesOf(deps_.store.open(c.Target))) targets.push_back({c.ID, std::move(to)});
  }
  return targets;
}

// Takes the channels as given: neither Enabled nor their rules are looked at here, unlike in
// stageBroadcast(). The result is likewise for after the commit.
platform::Result<std::function<void()>> Notify::stageToChannels(platform::sqlite::Pool::Tx& tx, const Note& note,
                                                                const std::vector<Channel>& channels) {
  DeliveryQueue::Staged staged;
  if (auto queued = queue_.stage(tx, note, targetsOf(channels), staged); !queued) return tl::unexpected(queued.error());
  return [this, staged = std::move(staged)] { queue_.committed(staged); };
}

void Notify::broadcast(const std::vector<std::string>& topics, const Note& note) {
  std::function<void()> after;
  auto stored = deps_.store.db().transaction([&](platform::sqlite::Pool::Tx& tx) -> Status {
    auto staged = stageBroadcast(tx, topics, note);
    if (!staged) return tl::unexpected(staged.error());
    // Only kept here and called after transaction() has succeeded, so a failed commit publishes
    // nothing.
    after = std::move(*staged);
    return {};
  });
  if (!stored) return platform::logf("broadcast: {}", stored.error().message);
  after();
}

// Renders everything now and returns a closure with its own copies, so that it can start later, on
// another thread, without the item or the channel. The item's note must not be null: it is
// dereferenced for mails and webhooks alike.
DeliveryQueue::Start Notify::sendQueued(const DeliveryQueue::Item& item, const Channel* channel) {
  auto mail = [this](std::string to, std::string subject, std::string text) -> DeliveryQueue::Start {
    return [this, to = std::move(to), subject = std::move(subject), text = std::move(text)](
               std::function<void(Sent)> done) {
      Mail(to, subject, text, [done = std::move(done)](Status s) {
        Sent sent;
        sent.mail = true;
        if (!s) sent.error = s.error().message;
        done(std::move(sent));
      });
    };
  };
  // A page's mail carries what its topic message does.
  if (channel == nullptr) return mail(item.address, item.note->subject(), item.note->text(kMaxMessageBody));
  if (channel->Kind == "email") return mail(item.address, item.note->subject(), item.note->text());
  if (channel->Kind != "webhook") {
    // The failure goes through `done` as any attempt's does, so the queue gets its one outcome for
    // this delivery as well.
    return [](std::function<void(Sent)> done) {
      Sent sent;
      sent.error = std::string(errors::kUnknownChannelKind.message);
      done(std::move(sent));
    };
  }
  // The stored note is shared by other deliveries and const, so the id goes into a copy. The JSON
  // format then carries the same id as the delivery header.
  Note note = *item.note;
  note.ID = item.id;
  auto client = outboundClient(channel->AllowPrivate, deps_.deliveries);
  // Mutable because the request is moved out when it is sent: this start works once, and a retry
  // needs a new one from sendQueued().
  return [client = std::move(client), req = webhookRequest(*channel, note, item.id)](
             std::function<void(Sent)> done) mutable {
    client->send(std::move(req), [done = std::move(done)](platform::Result<platform::http::ClientResponse> r) {
      Sent sent;
      if (!r) {
        sent.error = r.error().message;
      } else {
        sent.status = r->status;
        // A 204 leaves the error empty; a 429 sets it and passes on the receiver's Retry-After.
        if (r->status >= 300) {
          sent.error = "the webhook answered " + r->statusLine;
          sent.retryAfter = r->headers.get("Retry-After");
        }
      }
      done(std::move(sent));
    });
  };
}

// Sends directly, past the queue: one try, nothing stored. `done` may run before this returns, for
// instance for an unknown kind.
void Notify::sendChannel(const Channel& channel, const Note& note, std::function<void(Status)> done) {
  if (channel.Kind == "email") {
    auto round = std::make_shared<MailRound>();
    round->notify = this;
    round->to = addressesOf(deps_.store.open(channel.Target));
    round->subject = note.subject();
    round->text = note.text();
    round->done = std::move(done);
    return mailNext(round);
  }
  if (channel.Kind != "webhook") return done(errors::kUnknownChannelKind.unexpected());

  outboundClient(channel.AllowPrivate)
      ->send(webhookRequest(channel, note, ""),
             [done = std::move(done)](platform::Result<platform::http::ClientResponse> r) {
               if (!r) return done(tl::unexpected(r.error()));
               if (r->status >= 300) return done(platform::invalid("the webhook answered " + r->statusLine));
               done({});
             });
}

// The id decides between two uses: a queued delivery has one and gets the delivery header and a
// pooled connection; a direct send passes "" and gets neither.
platform::http::ClientRequest Notify::webhookRequest(const Channel& channel, const Note& note,
                                                     std::string_view id) const {
  WebhookBody rendered = webhookBody(channel.Format, note);
  platform::http::ClientRequest req;
  req.method = "POST";
  req.url = deps_.store.open(channel.Target);
  req.headers.emplace_back("Content-Type", rendered.contentType);
  for (auto& h : rendered.headers) req.headers.push_back(std::move(h));
  req.headers.emplace_back("User-Agent", "Tolvern/" + deps_.version);
  if (!id.empty()) {
    req.headers.emplace_back(kDeliveryHeader, id);
    // A queue's deliveries to one receiver keep their connection; the guard
    // checked it when it was opened, under the same setting. A connection
    // is kept only once its answer has been read to the end: an answer of
    // up to 16 KiB is, a longer one ends the connection.
    req.pool = channel.AllowPrivate ? "webhooks, private allowed" : "webhooks";
    req.keepBody = size_t{16} << 10;
  }
  // Moved last, after the content type and the headers were taken from `rendered`.
  req.body = std::move(rendered.body);
  req.timeout = vastra::netguard::kRequestLimit;
  return req;
}

// A mailer in deps_ replaces SMTP altogether and answers within the call. Failures before sending,
// such as no SMTP host or a message that cannot be composed, also reach `done` before this
// returns.
void Notify::Mail(const std::string& to, const std::string& subject, const std::string& body,
                  std::function<void(Status)> done) {
  if (deps_.mailer) return done(deps_.mailer(to, subject, body));
  const SMTPConfig& smtp = deps_.smtp;
  if (smtp.Host.empty()) return done(errors::kNoSMTP.unexpected());
  auto message = platform::mail::compose(smtp.From, to, subject, platform::mail::date(deps_.clock.now()), body);
  if (!message) return done(tl::unexpected(message.error()));
  platform::mail::send(deps_.outbound, {smtp.Host, smtp.Port.empty() ? "587" : smtp.Port, smtp.User, smtp.Password},
                       smtp.From, to, std::move(*message), std::move(done));
}

// Every page gets a message on its user's personal topic; a mail is added only where there is an
// address and mail is possible.
platform::Result<std::function<void()>> Notify::stagePages(platform::sqlite::Pool::Tx& tx,
                                                           const std::vector<Page>& pages) {
  std::vector<Message> drafts;
  drafts.reserve(pages.size());
  // The mails of one note, which pages of one step share.
  std::vector<std::pair<const Note*, std::vector<DeliveryQueue::Target>>> mails;
  for (const Page& p : pages) {
    Message m;
    m.Topic = personalTopic(p.userID);
    m.Title = p.note->subject();
    m.Body = p.note->text(kMaxMessageBody);  // clipped as a broadcast's is
    m.Priority = p.note->priority();
    m.Tags = p.note->tags();
    drafts.push_back(std::move(m));
    if (p.email.empty() || !mailPossible()) continue;
    // Compares note pointers, and only with the last group: pages with notes A, A, B, A make three
    // groups, the last a second queued note for A. Callers keep pages of one note together to have
    // it stored once.
    if (mails.empty() || mails.back().first != p.note) mails.emplace_back(p.note, std::vector<DeliveryQueue::Target>{});
    mails.back().second.push_back({"", std::string(p.email)});
  }
  auto stored = deps_.topics.stageMessages(tx, std::move(drafts));
  if (!stored) return tl::unexpected(stored.error());
  DeliveryQueue::Staged staged;
  // All groups add to the same `staged`, so one committed() call covers them. The note pointers
  // are still used here, so the notes must outlive this call.
  for (const auto& [note, to] : mails) {
    if (auto queued = queue_.stage(tx, *note, to, staged); !queued) return tl::unexpected(queued.error());
  }
  return [this, messages = std::move(*stored), staged = std::move(staged)]() {
    for (const Message& m : messages) deps_.topics.hub().publish(m);
    queue_.committed(staged);
  };
}

// Without a configured URL the link is empty, and Note::text() then leaves out its line.
std::string Notify::link(std::string_view view) const {
  if (deps_.url.empty()) return "";
  return deps_.url + "/#" + std::string(view);
}

// A client given in deps_ is used as it is: the loop and `allowPrivate` then have no effect here.
// Otherwise a null loop means the outbound one.
std::shared_ptr<platform::http::Client> Notify::outboundClient(bool allowPrivate, platform::CurlLoop* loop) {
  if (deps_.httpClient) return deps_.httpClient;
  return std::make_shared<platform::http::LoopClient>(
      loop != nullptr ? *loop : deps_.outbound, [allowPrivate] { return std::make_unique<GuardHooks>(allowPrivate); });
}

// Enabled is not checked, so a disabled channel can be tested before it is switched on.
Reply Notify::testChannelHTTP(const Request& req, Response& res, const User&) {
  auto channel = getOf<Channel>(deps_.store, "channel", req.pathValue("id"));
  if (!channel) return channel.error();
  Note note;
  note.Status = "test";
  note.Kind = "alert";
  note.Title = "test";
  note.Time = deps_.clock.unixNow();
  // The reply waits on the delivery without a thread: the outbound loop
  // finishes it.
  auto later = res.later();
  // The callback holds `later` until the outcome is known, which for a mail channel is after its
  // last address.
  sendChannel(*channel, note, [later](Status s) {
    Response reply;
    // Every failure of the delivery answers 400 with its message.
    if (!s) {
      answer(reply, platform::Error{platform::ErrorKind::invalid, s.error().message});
    } else {
      answer(reply, okReply());
    }
    later->finish(std::move(reply));
  });
  return Reply::written();
}

Reply Notify::deliveriesHTTP(const Request& req, Response&, const User&) {
  auto channel = getOf<Channel>(deps_.store, "channel", req.pathValue("id"));
  if (!channel) return channel.error();
  // Two separate reads: an attempt recorded between them can show in one and not in the other.
  return platform::json::Ordered{{"queued", queue_.queued(channel->ID)}, {"attempts", queue_.attempts(channel->ID)}};
}

}  // namespace tolvern
