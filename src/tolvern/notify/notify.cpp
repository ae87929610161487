// Delivery of notes: the broadcast to topics and channels, the queue of
// each channel, one channel by mail or webhook, mail over SMTP, pages,
// console links and the channel test (notify.h).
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
  size_t next = 0;
  std::string failures;  // joined by line feeds
  std::function<void(Status)> done;
};

void mailNext(const std::shared_ptr<MailRound>& round) {
  if (round->next == round->to.size()) {
    if (round->failures.empty()) return round->done({});
    return round->done(platform::invalid(round->failures));
  }
  const std::string& to = round->to[round->next++];
  round->notify->Mail(to, round->subject, round->text, [round](Status s) {
    if (!s) round->failures += (round->failures.empty() ? "" : "\n") + s.error().message;
    mailNext(round);
  });
}

std::vector<std::string> addressesOf(std::string_view target) {
  std::vector<std::string> out;
  for (;;) {
    const size_t comma = target.find(',');
    if (auto a = platform::trimSpace(target.substr(0, comma)); !a.empty()) out.emplace_back(a);
    if (comma == std::string_view::npos) return out;
    target.remove_prefix(comma + 1);
  }
}

}  // namespace

void Notify::broadcast(const std::vector<std::string>& topics, const Note& note) {
  // A topic message holds what a publish may send; a longer note is clipped
  // rather than lost. Channels get it whole.
  const std::string body = note.text(kMaxMessageBody);
  for (const auto& topic : topics) {
    if (auto published = deps_.topics.Publish(topic, note.subject(), body, note.priority(), note.tags()); !published) {
      platform::logf("publish {}: {}", topic, published.error().message);
    }
  }
  // A channel that fails to decode ends the list there, unreported. Each
  // channel's rule chooses whether the note is for it.
  Listing<Channel> channels = listOf<Channel>(deps_.store, "channel");
  std::erase_if(channels.items, [&note](const Channel& c) { return !receives(c, note); });
  if (channels.items.empty()) return;
  // One hand-over for all, and one copy of the note that every channel's
  // queue shares; each channel is then a delivery of its own.
  deps_.outbound.post([this, enabled = std::move(channels.items), shared = std::make_shared<const Note>(note)] {
    for (const Channel& channel : enabled) deliver(channel, shared);
  });
}

void Notify::deliver(const Channel& channel, std::shared_ptr<const Note> note) {
  enqueue("channel:" + channel.ID, "channel " + platform::quote(channel.Name), "notes",
          [this, channel, note = std::move(note)](std::function<void()> finished) {
            sendChannel(channel, *note, [name = channel.Name, finished = std::move(finished)](Status s) {
              if (!s) platform::logf("channel {}: {}", platform::quote(name), s.error().message);
              finished();
            });
          });
}

void Notify::enqueue(const std::string& key, std::string_view label, std::string_view noun, Job job) {
  {
    std::lock_guard lock(lanesMu_);
    Lane& lane = lanes_[key];
    if (lane.label.empty()) {
      lane.label = label;
      lane.noun = noun;
    }
    if (lane.waiting.size() >= kChannelQueue) {
      if (lane.dropped++ == 0) {
        platform::logf("{}: {} {} are waiting for delivery; newer {} are dropped until they have gone", lane.label,
                       kChannelQueue, lane.noun, lane.noun);
      }
      return;
    }
    lane.waiting.push_back(std::move(job));
  }
  pump(key);
}

void Notify::pump(const std::string& key) {
  std::unique_lock lock(lanesMu_);
  auto found = lanes_.find(key);
  if (found == lanes_.end() || found->second.pumping) return;
  // A reference stays valid while other lanes come and go; the lane itself
  // is not erased while it pumps.
  Lane& lane = found->second;
  lane.pumping = true;
  while (lane.running < kChannelInFlight && !lane.waiting.empty()) {
    if (deps_.outbound.stopping()) {
      // Each would fail at once with "shutting down": one line for all.
      platform::logf("{}: {} waiting {} were not sent: shutting down", lane.label, lane.waiting.size(), lane.noun);
      lane.waiting.clear();
      break;
    }
    Job job = std::move(lane.waiting.front());
    lane.waiting.pop_front();
    ++lane.running;
    lock.unlock();
    job([this, key] { jobEnded(key); });
    lock.lock();
  }
  lane.pumping = false;
  if (lane.waiting.empty() && lane.dropped > 0) {
    platform::logf("{}: {} {} were dropped while {} waited for delivery", lane.label, lane.dropped, lane.noun,
                   kChannelQueue);
    lane.dropped = 0;
  }
  if (lane.running == 0 && lane.waiting.empty()) lanes_.erase(key);
}

void Notify::jobEnded(const std::string& key) {
  {
    std::lock_guard lock(lanesMu_);
    auto it = lanes_.find(key);
    if (it == lanes_.end()) return;
    --it->second.running;
    // The pump under way sees the free place itself.
    if (it->second.pumping) return;
  }
  pump(key);
}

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

  WebhookBody rendered = webhookBody(channel.Format, note);
  platform::http::ClientRequest req;
  req.method = "POST";
  req.url = deps_.store.open(channel.Target);
  req.headers.emplace_back("Content-Type", rendered.contentType);
  for (auto& h : rendered.headers) req.headers.push_back(std::move(h));
  req.headers.emplace_back("User-Agent", "Tolvern/" + deps_.version);
  req.body = std::move(rendered.body);
  req.timeout = vastra::netguard::kRequestLimit;
  outboundClient(channel.AllowPrivate)
      ->send(std::move(req), [done = std::move(done)](platform::Result<platform::http::ClientResponse> r) {
        if (!r) return done(tl::unexpected(r.error()));
        if (r->status >= 300) return done(platform::invalid("the webhook answered " + r->statusLine));
        done({});
      });
}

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

platform::Result<std::function<void()>> Notify::stagePages(platform::sqlite::Pool::Tx& tx,
                                                           const std::vector<Page>& pages) {
  std::vector<Message> drafts;
  std::vector<std::string> to;
  drafts.reserve(pages.size());
  to.reserve(pages.size());
  for (const Page& p : pages) {
    Message m;
    m.Topic = personalTopic(p.userID);
    m.Title = p.note->subject();
    m.Body = p.note->text(kMaxMessageBody);  // clipped as a broadcast's is
    m.Priority = p.note->priority();
    m.Tags = p.note->tags();
    drafts.push_back(std::move(m));
    to.emplace_back(p.email);
  }
  auto stored = deps_.topics.stageMessages(tx, std::move(drafts));
  if (!stored) return tl::unexpected(stored.error());
  // Each mail carries what its message does: the title and the text.
  return [this, messages = std::move(*stored), to = std::move(to)]() {
    for (size_t i = 0; i < messages.size(); ++i) {
      deps_.topics.hub().publish(messages[i]);
      mailPage(to[i], messages[i].Title, messages[i].Body);
    }
  };
}

void Notify::mailPage(const std::string& to, std::string subject, std::string text) {
  if (to.empty() || (!deps_.mailer && deps_.smtp.Host.empty())) return;
  // The mails of pages share one queue: they all go to the one mail server.
  deps_.outbound.post([this, to, subject = std::move(subject), text = std::move(text)] {
    enqueue("mail", "pages by email", "mails", [this, to, subject, text](std::function<void()> finished) {
      Mail(to, subject, text, [to, finished = std::move(finished)](Status s) {
        // No view shows a failed page, so the log is where it is seen.
        if (!s) platform::logf("email to {}: {}", to, s.error().message);
        finished();
      });
    });
  });
}

std::string Notify::link(std::string_view view) const {
  if (deps_.url.empty()) return "";
  return deps_.url + "/#" + std::string(view);
}

std::shared_ptr<platform::http::Client> Notify::outboundClient(bool allowPrivate) {
  if (deps_.httpClient) return deps_.httpClient;
  return std::make_shared<platform::http::LoopClient>(
      deps_.outbound, [allowPrivate] { return std::make_unique<GuardHooks>(allowPrivate); });
}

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

}  // namespace tolvern
