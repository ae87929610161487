// Delivery of notes: the broadcast to topics and channels, one channel by
// mail or webhook, mail over SMTP, pages to one person, console links and
// the channel test. Every delivery runs on the outbound loop and is not
// awaited by whoever raised the note.
#include "platform/log.h"
#include "platform/mail.h"
#include "platform/text.h"
#include "tolvern/api/errors.h"
#include "tolvern/api/reply.h"
#include "tolvern/server/server.h"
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
  Server* server = nullptr;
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
  round->server->Mail(to, round->subject, round->text, [round](Status s) {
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

void Server::broadcast(const std::vector<std::string>& topics, const Note& note) {
  for (const auto& topic : topics) {
    if (auto published = Publish(topic, note.subject(), note.text(), note.priority(), note.tags()); !published) {
      platform::logf("publish {}: {}", topic, published.error().message);
    }
  }
  // A channel that fails to decode ends the list there, unreported.
  Listing<Channel> channels = listOf<Channel>(*st_, "channel");
  std::erase_if(channels.items, [](const Channel& c) { return !c.Enabled; });
  if (channels.items.empty()) return;
  // One hand-over for all; each channel is then a delivery of its own.
  outbound_.post([this, enabled = std::move(channels.items), note] {
    for (const Channel& channel : enabled) {
      sendChannel(channel, note, [name = channel.Name](Status s) {
        if (!s) platform::logf("channel {}: {}", platform::quote(name), s.error().message);
      });
    }
  });
}

void Server::sendChannel(const Channel& channel, const Note& note, std::function<void(Status)> done) {
  if (channel.Kind == "email") {
    auto round = std::make_shared<MailRound>();
    round->server = this;
    round->to = addressesOf(st_->open(channel.Target));
    round->subject = note.subject();
    round->text = note.text();
    round->done = std::move(done);
    return mailNext(round);
  }
  if (channel.Kind != "webhook") return done(errors::kUnknownChannelKind.unexpected());

  WebhookBody rendered = webhookBody(channel.Format, note);
  platform::http::ClientRequest req;
  req.method = "POST";
  req.url = st_->open(channel.Target);
  req.headers.emplace_back("Content-Type", rendered.contentType);
  for (auto& h : rendered.headers) req.headers.push_back(std::move(h));
  req.headers.emplace_back("User-Agent", "Tolvern/" + opts_.Version);
  req.body = std::move(rendered.body);
  req.timeout = vastra::netguard::kRequestLimit;
  outboundClient(channel.AllowPrivate)
      ->send(std::move(req), [done = std::move(done)](platform::Result<platform::http::ClientResponse> r) {
        if (!r) return done(tl::unexpected(r.error()));
        if (r->status >= 300) return done(platform::invalid("the webhook answered " + r->statusLine));
        done({});
      });
}

void Server::Mail(const std::string& to, const std::string& subject, const std::string& body,
                  std::function<void(Status)> done) {
  if (opts_.Mailer) return done(opts_.Mailer(to, subject, body));
  const SMTPConfig& smtp = opts_.SMTP;
  if (smtp.Host.empty()) return done(errors::kNoSMTP.unexpected());
  auto message = platform::mail::compose(smtp.From, to, subject, platform::mail::date(now()), body);
  if (!message) return done(tl::unexpected(message.error()));
  platform::mail::send(outbound_, {smtp.Host, smtp.Port.empty() ? "587" : smtp.Port, smtp.User, smtp.Password},
                       smtp.From, to, std::move(*message), std::move(done));
}

void Server::notifyUser(const User& user, const Note& note) {
  (void)Publish("u-" + user.ID, note.subject(), note.text(), note.priority(), note.tags());
  mailPage(user, note);
}

platform::Result<std::function<void()>> Server::stagePages(platform::sqlite::Pool::Tx& tx,
                                                           const std::vector<Page>& pages) {
  std::vector<Message> drafts;
  std::vector<std::string> to;
  drafts.reserve(pages.size());
  to.reserve(pages.size());
  for (const Page& p : pages) {
    Message m;
    m.Topic = "u-" + p.user->ID;
    m.Title = p.note->subject();
    m.Body = p.note->text();
    m.Priority = p.note->priority();
    m.Tags = p.note->tags();
    drafts.push_back(std::move(m));
    to.push_back(p.user->Email);
  }
  auto stored = stageMessages(tx, std::move(drafts));
  if (!stored) return tl::unexpected(stored.error());
  // Each mail carries what its message does: the title and the text.
  return [this, messages = std::move(*stored), to = std::move(to)]() {
    for (size_t i = 0; i < messages.size(); ++i) {
      hub().publish(messages[i]);
      mailPage(to[i], messages[i].Title, messages[i].Body);
    }
  };
}

void Server::mailPage(const User& user, const Note& note) { mailPage(user.Email, note.subject(), note.text()); }

void Server::mailPage(const std::string& to, std::string subject, std::string text) {
  if (to.empty() || (!opts_.Mailer && opts_.SMTP.Host.empty())) return;
  outbound_.post([this, to, subject = std::move(subject), text = std::move(text)] {
    Mail(to, subject, text, [to](Status s) {
      // No view shows a failed page, so the log is where it is seen.
      if (!s) platform::logf("email to {}: {}", to, s.error().message);
    });
  });
}

std::string Server::link(std::string_view view) const {
  if (opts_.URL.empty()) return "";
  return opts_.URL + "/#" + std::string(view);
}

std::shared_ptr<platform::http::Client> Server::outboundClient(bool allowPrivate) {
  if (opts_.HTTPClient) return opts_.HTTPClient;
  return std::make_shared<platform::http::LoopClient>(
      outbound_, [allowPrivate] { return std::make_unique<GuardHooks>(allowPrivate); });
}

Reply Server::testChannelHTTP(const Request& req, Response& res, const User&) {
  auto channel = getOf<Channel>(*st_, "channel", req.pathValue("id"));
  if (!channel) return channel.error();
  Note note;
  note.Status = "test";
  note.Kind = "alert";
  note.Title = "test";
  note.Time = unixNow();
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
