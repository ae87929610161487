// Delivery inside one server process, where nothing outside can trigger it:
// a broadcast publishes to its topics, serves only enabled channels, returns
// before any delivery runs, and logs each failure; a page reaches the
// person's topic with or without mail, once its transaction has committed;
// the HTTP client and mailer hooks are used as they are; the mail checks and
// links; a note longer than a topic message reaches the topics clipped and
// the channels whole. The delivery queue on a fake clock, its passes run by
// the test: four in flight per channel and the rest in order, nothing
// dropped however many wait, what is queued surviving a stop, a broadcast
// staged in its caller's transaction, retries held to their time (with
// Retry-After), final refusals, the 24-hour window, the attempts kept,
// deleted and disabled channels, storms folded into digests, the figures;
// and the queue of page mails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/http_receiver.h"
#include "support/stalled_peer.h"
#include "platform/log.h"
#include "platform/curl_loop.h"
#include "platform/tasks.h"
#include "support/temp_store.h"
#include "tolvern/notify/notify.h"
#include "tolvern/topics/topics.h"

namespace tolvern {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::HttpReceiver;
using testsupport::Reply;

// Standard error, read through a pipe while the test runs.
class StderrTap {
 public:
  StderrTap() {
    if (::pipe2(pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    saved_ = ::dup(2);
    ::dup2(pipe_[1], 2);
    reader_ = std::thread([this] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(pipe_[0], buf, sizeof buf)) > 0) {
        std::lock_guard lock(mu_);
        text_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  ~StderrTap() {
    ::dup2(saved_, 2);
    ::close(saved_);
    ::close(pipe_[1]);
    reader_.join();
    ::close(pipe_[0]);
    std::fputs(text_.c_str(), stderr);
  }
  // Waits until `line` has been logged.
  bool waitFor(const std::string& line, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mu_);
        if (text_.find(line) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(10ms);  // the log is a pipe another thread reads
    }
    return false;
  }

 private:
  int pipe_[2] = {-1, -1};
  int saved_ = -1;
  std::mutex mu_;
  std::string text_;
  std::thread reader_;
};

Note firing() {
  Note n;
  n.Status = "firing";
  n.Kind = "alert";
  n.Title = "disk full";
  n.Message = "db1 at 98%";
  n.Severity = "critical";
  n.Time = 1700000000;
  return n;
}

Channel webhook(const std::string& id, const std::string& url, bool enabled, const std::string& format = "json") {
  return Channel{id, id, "webhook", url, format, true, enabled};
}

class Delivery : public ::testing::Test {
 protected:
  // What a test sets of the area's settings and hooks.
  struct Settings {
    std::string url;
    SMTPConfig smtp;
    MailFn mailer;
    std::shared_ptr<platform::http::Client> httpClient;
  };
  ~Delivery() override { stopDelivery(); }
  // A fresh notify area with its own outbound loop, on the fixture's store
  // and topics; with `threads`, its queue runs on its own thread, else the
  // test runs the passes.
  Notify& start(Settings settings = {}, bool threads = true) {
    stopDelivery();
    outbound_ = std::make_unique<platform::CurlLoop>();
    notify_ = std::make_unique<Notify>(Notify::Deps{*store_, clock_, *outbound_, topics_, settings.url, "v0.0.0-test",
                                                    settings.smtp, settings.mailer, settings.httpClient});
    if (threads) notify_->start();
    return *notify_;
  }
  void put(const Channel& c) { ASSERT_TRUE(store_->put("channel", c.ID, c)); }
  // Stops the outbound loop as the server's stop does, the area left alive.
  void stopLoop() { outbound_->stop(); }
  platform::CurlLoop& outbound() { return *outbound_; }

  testsupport::TempStore store_{"tolvern-delivery"};
  testsupport::FakeClock clock_;
  platform::StopSignal stop_;
  Topics topics_{{*store_, clock_, stop_}};
  HttpReceiver rx_;

 private:
  void stopDelivery() {
    if (outbound_) outbound_->stop();
    notify_.reset();
    outbound_.reset();
  }
  std::unique_ptr<platform::CurlLoop> outbound_;
  std::unique_ptr<Notify> notify_;
};

TEST_F(Delivery, BroadcastPublishesServesEnabledChannelsAndReturnsFirst) {
  StderrTap log;
  const int json = rx_.listen(Reply{});
  const int ntfy = rx_.listen(Reply{.status = "204 No Content"});
  const int off = rx_.listen(Reply{});
  const int broken = rx_.listen(Reply{.status = "500 Internal Server Error"});
  put(webhook("a-json", HttpReceiver::url(json), true));
  put(webhook("b-ntfy", HttpReceiver::url(ntfy), true, "ntfy"));
  put(webhook("c-off", HttpReceiver::url(off), false));
  put(webhook("d-broken", HttpReceiver::url(broken), true));
  put(Channel{"e-mail", "mail", "email", "ops@example.com, bad@example.com", "", false, true});

  // The mail hook runs on the delivery thread; it waits for the broadcast to
  // have returned, which it never would if deliveries ran on its caller.
  std::promise<void> returned;
  std::shared_future<void> returnedFuture = returned.get_future().share();
  std::mutex mu;
  std::vector<std::string> mailed;
  bool waitedInVain = false;
  Settings opts;
  opts.mailer = [&](const std::string& to, const std::string& subject, const std::string& body) -> platform::Status {
    const bool inTime = returnedFuture.wait_for(10s) == std::future_status::ready;
    std::lock_guard lock(mu);
    waitedInVain |= !inTime;
    mailed.push_back(to + "|" + subject + "|" + body);
    if (to == "bad@example.com") return platform::invalid("550 mailbox unavailable");
    return {};
  };
  Notify& s = start(std::move(opts));

  s.broadcast({"alerts", "bad topic!"}, firing());
  returned.set_value();

  ASSERT_TRUE(rx_.waitForRequests(3, 20s));
  EXPECT_EQ(rx_.requestsTo(json).size(), 1u);
  EXPECT_EQ(rx_.requestsTo(ntfy).size(), 1u);
  EXPECT_EQ(rx_.connections(off), 0u);
  EXPECT_TRUE(log.waitFor("channel \"d-broken\": the webhook answered 500 Internal Server Error", 20s));
  EXPECT_TRUE(log.waitFor("channel \"mail\": 550 mailbox unavailable\n", 20s));
  EXPECT_TRUE(log.waitFor("publish bad topic!: ", 1s));
  {
    std::lock_guard lock(mu);
    EXPECT_FALSE(waitedInVain);
    EXPECT_EQ(mailed, (std::vector<std::string>{"ops@example.com|[Tolvern] Alert: disk full|db1 at 98%",
                                                "bad@example.com|[Tolvern] Alert: disk full|db1 at 98%"}));
  }
  auto published = topics_.MessagesSince("alerts", 0, 10);
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].Title, "[Tolvern] Alert: disk full");
  EXPECT_EQ(published[0].Body, "db1 at 98%");
  EXPECT_EQ(published[0].Priority, 5);
  EXPECT_EQ(published[0].Tags, std::vector<std::string>{"rotating_light"});
}

TEST_F(Delivery, PagesReachTheTopicWithAndWithoutMail) {
  const Note note = firing();
  const Page page{"0123456789abcdef01", "pager@example.com", &note};
  // Staged inside a transaction, handed on once it has committed.
  auto pageOnce = [&](Notify& s) {
    std::function<void()> send;
    auto committed = store_->db().transaction([&](platform::sqlite::Pool::Tx& tx) -> platform::Status {
      auto staged = s.stagePages(tx, {page});
      if (!staged) return tl::unexpected(staged.error());
      send = std::move(*staged);
      return {};
    });
    ASSERT_TRUE(committed) << committed.error().message;
    ASSERT_TRUE(send);
    send();
  };
  {
    Notify& s = start();  // no SMTP host, no mail hook
    pageOnce(s);
    auto got = topics_.MessagesSince("u-0123456789abcdef01", 0, 10);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Title, "[Tolvern] Alert: disk full");
  }
  std::promise<std::string> mailed;
  Settings opts;
  opts.mailer = [&mailed](const std::string& to, const std::string& subject, const std::string& body) {
    mailed.set_value(to + "|" + subject + "|" + body);
    return platform::Status{};
  };
  Notify& s = start(std::move(opts));
  pageOnce(s);
  auto f = mailed.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(f.get(), "pager@example.com|[Tolvern] Alert: disk full|db1 at 98%");
  EXPECT_EQ(topics_.MessagesSince("u-0123456789abcdef01", 0, 10).size(), 2u);
}

TEST_F(Delivery, ANoteOverTheTopicLimitIsClippedOnTopicsAndWholeOnChannels) {
  const int hook = rx_.listen(Reply{});
  put(webhook("a-json", HttpReceiver::url(hook), true));
  std::promise<std::string> mailed;
  Settings opts;
  opts.url = "http://ops.example";
  opts.mailer = [&mailed](const std::string&, const std::string&, const std::string& body) {
    mailed.set_value(body);
    return platform::Status{};
  };
  Notify& s = start(std::move(opts));
  const std::string tail = "\n" + s.link("alerts");
  const std::string marker = "\u2026 [clipped]";

  Note fits = firing();
  fits.Link = s.link("alerts");
  fits.Message = std::string(kMaxMessageBody - tail.size(), 'a');
  Note over = fits;
  over.Message += "b";
  s.broadcast({"alerts"}, fits);
  s.broadcast({"alerts"}, over);
  auto published = topics_.MessagesSince("alerts", 0, 10);
  ASSERT_EQ(published.size(), 2u) << "nothing dropped";
  EXPECT_EQ(published[0].Body, fits.Message + tail) << "a note at the limit reaches the topic whole";
  const std::string clipped = std::string(kMaxMessageBody - tail.size() - marker.size(), 'a') + marker + tail;
  EXPECT_EQ(published[1].Body, clipped);
  EXPECT_EQ(published[1].Body.size(), kMaxMessageBody);

  // The channel is not a topic: it gets the note whole.
  ASSERT_TRUE(rx_.waitForRequests(2, 20s));
  std::vector<std::string> delivered;
  for (const auto& r : rx_.requestsTo(hook)) {
    delivered.push_back(platform::json::parseFirst(r.body).value_or(platform::json::Value()).value("message", ""));
  }
  std::sort(delivered.begin(), delivered.end());  // the two deliveries may end in either order
  EXPECT_EQ(delivered, (std::vector<std::string>{fits.Message, over.Message}));

  // A page's message is clipped the same way, and its mail carries it.
  const Page page{"0123456789abcdef01", "pager@example.com", &over};
  std::function<void()> send;
  auto committed = store_->db().transaction([&](platform::sqlite::Pool::Tx& tx) -> platform::Status {
    auto staged = s.stagePages(tx, {page});
    if (!staged) return tl::unexpected(staged.error());
    send = std::move(*staged);
    return {};
  });
  ASSERT_TRUE(committed) << committed.error().message;
  send();
  auto paged = topics_.MessagesSince("u-0123456789abcdef01", 0, 10);
  ASSERT_EQ(paged.size(), 1u);
  EXPECT_EQ(paged[0].Body, clipped);
  auto mail = mailed.get_future();
  ASSERT_EQ(mail.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(mail.get(), clipped);
}

// A client that answers every request itself.
class FakeClient : public platform::http::Client {
 public:
  void send(platform::http::ClientRequest req, platform::http::ClientDone done) override {
    got.push_back(std::move(req));
    platform::http::ClientResponse res;
    res.status = 204;
    res.statusLine = "204 No Content";
    done(std::move(res));
  }
  std::vector<platform::http::ClientRequest> got;
};

platform::Status sendAndWait(Notify& s, const Channel& c, const Note& n) {
  std::promise<platform::Status> p;
  auto f = p.get_future();
  s.sendChannel(c, n, [&p](platform::Status st) { p.set_value(std::move(st)); });
  if (f.wait_for(30s) != std::future_status::ready) return platform::internal("no outcome in 30 s");
  return f.get();
}

TEST_F(Delivery, TheHTTPClientHookIsUsedAsItIs) {
  auto fake = std::make_shared<FakeClient>();
  Settings opts;
  opts.httpClient = fake;
  Notify& s = start(std::move(opts));
  Channel internal = webhook("x", "http://10.0.0.1/hook", true, "ntfy");
  internal.AllowPrivate = false;
  auto sent = sendAndWait(s, internal, firing());
  ASSERT_TRUE(sent) << sent.error().message;
  ASSERT_EQ(fake->got.size(), 1u);
  const auto& req = fake->got[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.url, "http://10.0.0.1/hook");
  EXPECT_EQ(req.body, "db1 at 98%");
  using H = std::pair<std::string, std::string>;
  for (const H& h : {H{"Content-Type", "text/plain"}, H{"Title", "[Tolvern] Alert: disk full"}, H{"Priority", "5"},
                     H{"Tags", "rotating_light"}}) {
    EXPECT_NE(std::find(req.headers.begin(), req.headers.end(), h), req.headers.end()) << h.first;
  }
}

TEST_F(Delivery, MailChecksAndLinks) {
  struct Case {
    const char* name;
    SMTPConfig smtp;
    std::string to, subject;
    std::string want;
  };
  const Case cases[] = {
      {"no host", {}, "a@example.com", "s", "no SMTP server configured (TOLVERN_SMTP_HOST)"},
      {"line feed in the recipient",
       {"127.0.0.1", "1", "", "", "t@localhost"},
       "a@example.com\nBcc: b@x",
       "s",
       "invalid header"},
      {"carriage return in the subject",
       {"127.0.0.1", "1", "", "", "t@localhost"},
       "a@example.com",
       "s\rX: y",
       "invalid header"},
      {"unknown channel kind", {}, "", "", "unknown channel kind"},
  };
  for (const auto& c : cases) {
    Settings opts;
    opts.smtp = c.smtp;
    Notify& s = start(std::move(opts));
    std::promise<platform::Status> p;
    auto f = p.get_future();
    if (c.to.empty()) {
      s.sendChannel(Channel{"x", "x", "sms", "", "", false, true}, firing(),
                    [&p](platform::Status st) { p.set_value(st); });
    } else {
      s.Mail(c.to, c.subject, "b", [&p](platform::Status st) { p.set_value(st); });
    }
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready) << c.name;
    auto got = f.get();
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message, c.want) << c.name;
  }

  EXPECT_EQ(start().link("alerts"), "");
  Settings withURL;
  withURL.url = "https://ops.example.com";
  EXPECT_EQ(start(std::move(withURL)).link("incidents"), "https://ops.example.com/#incidents");
}

}  // namespace
}  // namespace tolvern

namespace tolvern {
namespace {

// How a held request is answered: a status line and headers, or a
// transport error.
struct Answer {
  int status = 204;
  std::string statusLine = "204 No Content";
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::string error = {};
};
Answer status(int code, const std::string& line, std::vector<std::pair<std::string, std::string>> headers = {}) {
  return Answer{code, line, std::move(headers), ""};
}
Answer transportError(const std::string& error) { return Answer{0, "", {}, error}; }

// A client that holds every request until the test answers it, so that the
// test sees what is in flight.
class HeldClient : public platform::http::Client {
 public:
  void send(platform::http::ClientRequest req, platform::http::ClientDone done) override {
    std::lock_guard lock(mu_);
    const std::string url = req.url;
    held_.push_back({std::move(req), std::move(done)});
    most_[url] = std::max(most_[url], inFlight(url));
  }
  // Requests to `url` sent and not answered yet.
  size_t waiting(const std::string& url) {
    std::lock_guard lock(mu_);
    return inFlight(url);
  }
  size_t most(const std::string& url) {
    std::lock_guard lock(mu_);
    return most_[url];
  }
  // Answers the oldest request to `url` and gives it; an empty request when
  // none waited.
  platform::http::ClientRequest answer(const std::string& url, const Answer& a = {}) {
    platform::http::ClientRequest req;
    platform::http::ClientDone done;
    {
      std::lock_guard lock(mu_);
      auto it = std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.req.url == url; });
      if (it == held_.end()) return req;
      req = std::move(it->req);
      done = std::move(it->done);
      held_.erase(it);
    }
    if (!a.error.empty()) {
      done(platform::invalid(a.error));
      return req;
    }
    platform::http::ClientResponse res;
    res.status = a.status;
    res.statusLine = a.statusLine;
    for (const auto& [k, v] : a.headers) res.headers.add(k, v);
    done(std::move(res));
    return req;
  }
  // Drops every held request unanswered, as a process that is killed does.
  void forget() {
    std::lock_guard lock(mu_);
    held_.clear();
  }

 private:
  struct Held {
    platform::http::ClientRequest req;
    platform::http::ClientDone done;
  };
  size_t inFlight(const std::string& url) const {
    return static_cast<size_t>(
        std::count_if(held_.begin(), held_.end(), [&](const Held& h) { return h.req.url == url; }));
  }
  std::mutex mu_;
  std::vector<Held> held_;
  std::map<std::string, size_t> most_;
};

std::string header(const platform::http::ClientRequest& req, std::string_view name) {
  for (const auto& [k, v] : req.headers) {
    if (k == name) return v;
  }
  return "";
}
platform::json::Value bodyOf(const platform::http::ClientRequest& req) {
  return platform::json::parseFirst(req.body).value_or(platform::json::Value());
}
// The note's title a request carried; empty for none.
std::string titleOf(const platform::http::ClientRequest& req) {
  auto note = bodyOf(req);
  return note.is_object() && note.contains("title") ? note["title"].get<std::string>() : "";
}

Note titled(const std::string& title) {
  Note n = firing();
  n.Title = title;
  return n;
}

// The queue on the fixture's fake clock, its passes run by the test.
class ChannelQueue : public Delivery {
 protected:
  Notify& startHeld() {
    Settings opts;
    opts.httpClient = held_;
    return start(std::move(opts), /*threads=*/false);
  }
  void raise(Notify& s, int from, int to) {
    for (int i = from; i < to; ++i) s.broadcast({"alerts"}, titled(std::string("n").append(std::to_string(i))));
  }
  // What waits in the channel's queue (by its name, which the tests make
  // its id), in flight included.
  int64_t queued(Notify& s, const std::string& channel) {
    const auto* f = figures(s, channel);
    return f == nullptr ? 0 : f->Queued;
  }
  // Each kept attempt of the channel, oldest first: "outcome status".
  static std::vector<std::string> attempts(Notify& s, const std::string& channel) {
    std::vector<std::string> out;
    auto kept = s.deliveryAttempts(channel);
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
      out.push_back(it->Outcome + " " + std::to_string(it->Status));
    }
    return out;
  }
  // The notes stored for delivery.
  int64_t storedNotes() { return testsupport::count(store_->db(), "SELECT COUNT(*) FROM delivery_notes"); }
  const ChannelDeliveries* figures(Notify& s, const std::string& name) {
    figures_ = s.deliveryFigures();
    for (const auto& f : figures_) {
      if (f.Channel == name) return &f;
    }
    return nullptr;
  }
  static uint64_t counted(const ChannelDeliveries* f, Outcome o) {
    return f == nullptr ? 0 : f->Counts[static_cast<size_t>(o)];
  }

  std::shared_ptr<HeldClient> held_ = std::make_shared<HeldClient>();
  const std::string a_ = "http://a.test/hook";
  const std::string b_ = "http://b.test/hook";
  std::vector<ChannelDeliveries> figures_;
};

// Four deliveries of a channel in flight, the rest in the order queued, each
// end (a success or a final refusal) letting the next one go; another
// channel has its own four and drains while the first holds its four.
TEST_F(ChannelQueue, FourInFlightPerChannelAndTheRestInOrder) {
  StderrTap log;
  put(webhook("a", a_, true));
  put(webhook("b", b_, true));
  Notify& s = startHeld();
  raise(s, 0, 10);
  s.runDeliveries();
  EXPECT_EQ(held_->waiting(a_), kChannelInFlight);
  EXPECT_EQ(held_->waiting(b_), kChannelInFlight);

  std::vector<std::string> want, inB, inA;
  for (int i = 0; i < 10; ++i) want.push_back(std::string("n").append(std::to_string(i)));
  while (held_->waiting(b_) > 0) {
    inB.push_back(titleOf(held_->answer(b_)));
    s.runDeliveries();
  }
  EXPECT_EQ(inB, want);
  EXPECT_EQ(held_->waiting(a_), kChannelInFlight) << "a busy channel holds up no other";

  inA.push_back(titleOf(held_->answer(a_)));
  inA.push_back(titleOf(held_->answer(a_, status(400, "400 Bad Request"))));
  s.runDeliveries();
  EXPECT_EQ(held_->waiting(a_), kChannelInFlight) << "each end lets the next note go";
  while (held_->waiting(a_) > 0) {
    inA.push_back(titleOf(held_->answer(a_)));
    s.runDeliveries();
  }
  EXPECT_EQ(inA, want);
  EXPECT_EQ(held_->most(a_), kChannelInFlight);
  EXPECT_TRUE(log.waitFor("channel \"a\": the webhook answered 400 Bad Request\n", 5s));
  EXPECT_EQ(queued(s, "a"), 0);
  EXPECT_EQ(queued(s, "b"), 0);
  EXPECT_EQ(storedNotes(), 0) << "a note goes once every channel has passed it";
}

// However many notes wait, none is dropped: they wait in the database, in
// order, and go four at a time; of their attempts the last 100 are kept.
TEST_F(ChannelQueue, NothingIsDroppedHoweverManyWait) {
  StderrTap log;
  put(webhook("a", a_, true));
  Notify& s = startHeld();
  constexpr int kNotes = 1500;
  raise(s, 0, kNotes);
  s.runDeliveries();
  EXPECT_EQ(queued(s, "a"), kNotes);
  int answered = 0;
  bool inOrder = true;
  while (held_->waiting(a_) > 0) {
    while (held_->waiting(a_) > 0) {
      inOrder &= titleOf(held_->answer(a_)) == std::string("n").append(std::to_string(answered++));
    }
    s.runDeliveries();
  }
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(answered, kNotes);
  EXPECT_EQ(queued(s, "a"), 0);
  EXPECT_EQ(storedNotes(), 0) << "the notes go with them";
  EXPECT_EQ(attempts(s, "a"), std::vector<std::string>(kAttemptsKept, "delivered 204"));
  EXPECT_EQ(counted(figures(s, "a"), Outcome::delivered), static_cast<uint64_t>(kNotes));
  EXPECT_FALSE(log.waitFor("dropped", 100ms));
}

// A broadcast staged in its caller's transaction is stored with it or not at
// all: rolled back, it leaves no delivery, note or message; committed, its
// rows are there at once, and the call it gave hands them to the queue.
TEST_F(ChannelQueue, ABroadcastCommitsWithItsCallersTransaction) {
  put(webhook("a", a_, true));
  put(Channel{"m", "mail", "email", "ops@example.com, oncall@example.com", "", false, true});
  Settings opts;
  opts.httpClient = held_;
  std::vector<std::string> mailed;
  opts.mailer = [&mailed](const std::string& to, const std::string&, const std::string&) {
    mailed.push_back(to);
    return platform::Status{};
  };
  Notify& s = start(std::move(opts), /*threads=*/false);
  s.runDeliveries();
  auto stage = [&](bool commit) {
    std::function<void()> after;
    auto done = store_->db().transaction([&](platform::sqlite::Pool::Tx& tx) -> platform::Status {
      auto staged = s.stageBroadcast(tx, {"alerts"}, firing());
      if (!staged) return tl::unexpected(staged.error());
      after = std::move(*staged);
      if (!commit) return platform::internal("the caller failed afterwards");
      return {};
    });
    EXPECT_EQ(done.has_value(), commit);
    return after;
  };
  (void)stage(false);
  EXPECT_EQ(storedNotes(), 0);
  EXPECT_TRUE(topics_.MessagesSince("alerts", 0, 10).empty());

  auto after = stage(true);
  EXPECT_EQ(testsupport::texts(store_->db(), "SELECT targets FROM delivery_notes"),
            std::vector<std::string>{R"([["a",""],["m","ops@example.com"],["m","oncall@example.com"]])"})
      << "one delivery per webhook, one per address of a mail channel";
  EXPECT_EQ(topics_.MessagesSince("alerts", 0, 10).size(), 1u);
  s.runDeliveries();
  EXPECT_EQ(held_->waiting(a_), 0u) << "not handed over before the call";
  after();
  s.runDeliveries();
  EXPECT_EQ(held_->waiting(a_), 1u);
  EXPECT_EQ(mailed, (std::vector<std::string>{"ops@example.com", "oncall@example.com"}));
  held_->answer(a_);
  s.runDeliveries();
  EXPECT_EQ(storedNotes(), 0);
}

// What is queued outlives the process: after a stop that answered nothing
// (a kill), the next start sends every delivery not yet recorded as ended,
// once, with the id it carried before.
TEST_F(ChannelQueue, WhatIsQueuedIsSentAfterTheNextStart) {
  put(webhook("a", a_, true));
  Notify& s = startHeld();
  raise(s, 0, 10);
  s.runDeliveries();
  ASSERT_EQ(held_->waiting(a_), kChannelInFlight);
  std::map<std::string, std::string> idOf;  // title -> delivery id
  for (int i = 0; i < 2; ++i) {
    auto req = held_->answer(a_);
    idOf[titleOf(req)] = header(req, "X-Tolvern-Delivery");
  }
  s.runDeliveries();  // records the two, starts two more
  ASSERT_EQ(held_->waiting(a_), kChannelInFlight);
  std::map<std::string, std::string> inFlight;
  for (int i = 0; i < 4; ++i) {
    auto req = held_->answer(a_, transportError("never answered"));
    inFlight[titleOf(req)] = header(req, "X-Tolvern-Delivery");
  }
  held_->forget();
  // A new process on the same database: nothing of the first but its rows.
  auto fresh = std::make_shared<HeldClient>();
  Settings opts;
  opts.httpClient = fresh;
  Notify& again = start(std::move(opts), /*threads=*/false);
  std::vector<std::string> titles;
  for (again.runDeliveries(); fresh->waiting(a_) > 0; again.runDeliveries()) {
    while (fresh->waiting(a_) > 0) {
      auto req = fresh->answer(a_);
      const std::string title = titleOf(req);
      titles.push_back(title);
      EXPECT_EQ(bodyOf(req)["id"], header(req, "X-Tolvern-Delivery"));
      if (inFlight.contains(title)) {
        EXPECT_EQ(header(req, "X-Tolvern-Delivery"), inFlight[title]) << title;
      }
      EXPECT_FALSE(idOf.contains(title)) << title << " was delivered before";
    }
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"n2", "n3", "n4", "n5", "n6", "n7", "n8", "n9"}));
  EXPECT_EQ(queued(again, "a"), 0);
}

// A retryable failure holds the channel until that delivery's retry time:
// nothing new starts meanwhile; then the delivery goes again first, with the
// same id. A success releases the hold; Retry-After is honoured; every
// attempt is kept with its outcome.
TEST_F(ChannelQueue, ARetryableFailureHoldsTheChannelUntilItsTime) {
  put(webhook("a", a_, true));
  Notify& s = startHeld();
  raise(s, 0, 1);
  s.runDeliveries();
  const auto first = held_->answer(a_, status(503, "503 Service Unavailable"));
  const std::string id = header(first, "X-Tolvern-Delivery");
  EXPECT_EQ(id.size(), 20u) << id;  // the note's id, "-" and the place of the channel among its targets
  const int64_t failedAt = clock_.seconds;
  s.runDeliveries();
  raise(s, 1, 2);
  s.runDeliveries();
  EXPECT_EQ(held_->waiting(a_), 0u) << "held: n1 waits behind the retry";
  clock_ += 9;
  s.runDeliveries();
  EXPECT_EQ(held_->waiting(a_), 0u);
  clock_ += 1;
  s.runDeliveries();
  ASSERT_EQ(held_->waiting(a_), 2u);
  auto retried = held_->answer(a_, status(429, "429 Too Many Requests", {{"Retry-After", "120"}}));
  EXPECT_EQ(titleOf(retried), "n0") << "the retry goes first";
  EXPECT_EQ(header(retried, "X-Tolvern-Delivery"), id);
  EXPECT_EQ(titleOf(held_->answer(a_)), "n1");
  s.runDeliveries();
  raise(s, 2, 3);
  s.runDeliveries();
  EXPECT_EQ(titleOf(held_->answer(a_)), "n2") << "n1's success released the channel";
  s.runDeliveries();
  clock_ += 119;
  s.runDeliveries();
  EXPECT_EQ(held_->waiting(a_), 0u) << "Retry-After: 120";
  clock_ += 1;
  s.runDeliveries();
  auto last = held_->answer(a_, status(200, "200 OK"));
  EXPECT_EQ(header(last, "X-Tolvern-Delivery"), id);
  s.runDeliveries();
  EXPECT_EQ(attempts(s, "a"), (std::vector<std::string>{"retrying 503", "retrying 429", "delivered 204",
                                                        "delivered 204", "delivered 200"}));
  std::vector<int64_t> retryAt;
  for (const auto& a : s.deliveryAttempts("a")) {
    if (a.RetryAt != 0) retryAt.insert(retryAt.begin(), a.RetryAt - failedAt);
  }
  EXPECT_EQ(retryAt, (std::vector<int64_t>{10, 130}));
  EXPECT_EQ(queued(s, "a"), 0);
  const auto* f = figures(s, "a");
  EXPECT_EQ(counted(f, Outcome::retrying), 2u);
  EXPECT_EQ(counted(f, Outcome::delivered), 3u);
}

// Four more of a webhook's deliveries wait ready for the outbound loop to
// start after each success; a failure takes them back, so that a held
// channel starts nothing, and its deliveries go again in their order.
TEST_F(ChannelQueue, AFailureTakesBackTheDeliveriesMadeReady) {
  put(webhook("a", a_, true));
  Notify& s = startHeld();
  raise(s, 0, 12);
  s.runDeliveries();
  ASSERT_EQ(held_->waiting(a_), kChannelInFlight);
  EXPECT_EQ(titleOf(held_->answer(a_)), "n0");
  EXPECT_EQ(held_->waiting(a_), kChannelInFlight) << "the loop started a ready one at once";
  EXPECT_EQ(titleOf(held_->answer(a_, status(503, "503 Service Unavailable"))), "n1");
  EXPECT_EQ(held_->waiting(a_), kChannelInFlight - 1) << "no ready one after a failure";
  s.runDeliveries();
  while (held_->waiting(a_) > 0) held_->answer(a_, transportError("couldn't connect to server"));
  s.runDeliveries();
  EXPECT_EQ(held_->waiting(a_), 0u) << "held: the ready ones were taken back";
  EXPECT_EQ(queued(s, "a"), 11);
  clock_ += 10;
  s.runDeliveries();
  std::vector<std::string> again;
  while (held_->waiting(a_) > 0) {
    again.push_back(titleOf(held_->answer(a_)));
    s.runDeliveries();
  }
  EXPECT_EQ(again, (std::vector<std::string>{"n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8", "n9", "n10", "n11"}));
}

// A stored note that cannot be read fails alone, untried, and holds no
// other back.
TEST_F(ChannelQueue, AStoredNoteThatCannotBeReadFailsAlone) {
  put(webhook("a", a_, true));
  Notify& s = startHeld();
  raise(s, 0, 2);
  ASSERT_TRUE(store_->db().exec(
      "UPDATE delivery_notes SET body = 'not json' WHERE seq = (SELECT MIN(seq) FROM delivery_notes)"));
  s.runDeliveries();
  EXPECT_EQ(titleOf(held_->answer(a_)), "n1");
  EXPECT_EQ(held_->waiting(a_), 0u);
  s.runDeliveries();
  EXPECT_EQ(attempts(s, "a"), (std::vector<std::string>{"failed 0", "delivered 204"}));
  EXPECT_EQ(s.deliveryAttempts("a").back().Error, "the queued note cannot be read");
  EXPECT_EQ(storedNotes(), 0);
}

// A final refusal is recorded and never tried again; a delivery that keeps
// failing is tried on the schedule for 24 hours and then given up; one
// whose 24 hours passed while its channel was disabled is given up untried.
TEST_F(ChannelQueue, FinalRefusalsAndTheRetryWindow) {
  StderrTap log;
  put(webhook("a", a_, true));
  Notify& s = startHeld();
  raise(s, 0, 1);
  s.runDeliveries();
  held_->answer(a_, status(400, "400 Bad Request"));
  s.runDeliveries();
  clock_ += 3600;
  s.runDeliveries();
  EXPECT_EQ(held_->waiting(a_), 0u);
  EXPECT_EQ(attempts(s, "a"), std::vector<std::string>{"failed 400"});

  raise(s, 1, 2);
  s.runDeliveries();
  int requests = 0;
  for (int64_t failures = 1; held_->waiting(a_) > 0; ++failures) {
    ++requests;
    held_->answer(a_, transportError("couldn't connect to server"));
    s.runDeliveries();
    clock_ += retryDelay(failures);
    s.runDeliveries();
  }
  EXPECT_EQ(requests, 30);
  auto outcomes = attempts(s, "a");
  ASSERT_EQ(outcomes.size(), 31u);
  EXPECT_EQ(outcomes[1], "retrying 0");
  EXPECT_EQ(outcomes.back(), "gave up 0");
  EXPECT_TRUE(log.waitFor("channel \"a\": couldn't connect to server (given up after 30 attempts)\n", 5s));
  EXPECT_EQ(queued(s, "a"), 0);

  put(webhook("a", a_, false));
  raise(s, 2, 3);  // to no channel: a is disabled
  EXPECT_EQ(queued(s, "a"), 0);
  put(webhook("a", a_, true));
  raise(s, 3, 4);
  put(webhook("a", a_, false));
  s.runDeliveries();
  clock_ += kRetryWindow - 1;
  s.runDeliveries();
  EXPECT_EQ(queued(s, "a"), 1) << "a disabled channel's delivery waits";
  clock_ += 1;
  s.runDeliveries();
  EXPECT_EQ(queued(s, "a"), 0) << "and is given up after 24 hours, untried";
  put(webhook("a", a_, true));
  s.runDeliveries();
  EXPECT_EQ(held_->waiting(a_), 0u);
  EXPECT_EQ(attempts(s, "a").back(), "gave up 0");
}

// A deleted channel's deliveries and attempts go with it, those in flight
// included; a disabled channel's wait and go once it is enabled again.
TEST_F(ChannelQueue, DeletedAndDisabledChannels) {
  put(webhook("a", a_, true));
  put(webhook("b", b_, true));
  Notify& s = startHeld();
  raise(s, 0, 6);
  s.runDeliveries();
  held_->answer(a_);
  s.runDeliveries();
  ASSERT_EQ(attempts(s, "a").size(), 1u);
  ASSERT_TRUE(store_->del("channel", "a"));
  put(webhook("b", b_, false));
  s.runDeliveries();  // the queue's next pass sees the change
  while (held_->waiting(a_) > 0) held_->answer(a_);
  while (held_->waiting(b_) > 0) held_->answer(b_);
  s.runDeliveries();
  EXPECT_EQ(figures(s, "a"), nullptr);
  EXPECT_TRUE(attempts(s, "a").empty());
  EXPECT_EQ(testsupport::count(store_->db(), "SELECT COUNT(*) FROM delivery_lanes WHERE lane='a'"), 0);
  EXPECT_EQ(held_->waiting(a_), 0u);
  EXPECT_EQ(queued(s, "b"), 2) << "four ended, two wait";
  EXPECT_EQ(held_->waiting(b_), 0u);
  put(webhook("b", b_, true));
  s.runDeliveries();
  EXPECT_EQ(held_->waiting(b_), 2u);
  while (held_->waiting(b_) > 0) held_->answer(b_);
  s.runDeliveries();
  EXPECT_EQ(storedNotes(), 0) << "the deleted channel holds no note back";
}

// Past maxPerMinute a channel's notes wait for the next minute of the
// server's clock, and those that waited go as one digest listing them; the
// new minute counts the digest and goes on one by one.
TEST_F(ChannelQueue, AStormPastTheRateIsFoldedIntoOneDigestAMinute) {
  Channel a = webhook("a", a_, true);
  a.MaxPerMinute = 3;
  put(a);
  clock_ = 1700000040;  // the start of a minute
  Notify& s = startHeld();
  raise(s, 0, 10);
  s.runDeliveries();
  std::vector<std::string> singly;
  while (held_->waiting(a_) > 0) singly.push_back(titleOf(held_->answer(a_)));
  s.runDeliveries();
  EXPECT_EQ(singly, (std::vector<std::string>{"n0", "n1", "n2"}));
  clock_ += 59;
  s.runDeliveries();
  EXPECT_EQ(held_->waiting(a_), 0u) << "three in this minute";
  clock_ += 1;
  s.runDeliveries();
  ASSERT_EQ(held_->waiting(a_), 1u);
  auto digest = held_->answer(a_);
  auto body = bodyOf(digest);
  EXPECT_EQ(body["status"], "digest");
  EXPECT_EQ(body["title"], "7 notifications");
  EXPECT_EQ(body["count"], 7);
  EXPECT_EQ(body["id"], header(digest, "X-Tolvern-Delivery"));
  std::vector<std::string> listed;
  for (const auto& n : body["notes"]) listed.push_back(n["title"].get<std::string>());
  EXPECT_EQ(listed, (std::vector<std::string>{"n3", "n4", "n5", "n6", "n7", "n8", "n9"}));
  EXPECT_EQ(body["message"],
            "[Tolvern] Alert: n3\n[Tolvern] Alert: n4\n[Tolvern] Alert: n5\n[Tolvern] Alert: n6\n"
            "[Tolvern] Alert: n7\n[Tolvern] Alert: n8\n[Tolvern] Alert: n9");
  s.runDeliveries();
  raise(s, 10, 13);
  s.runDeliveries();
  EXPECT_EQ(held_->waiting(a_), 2u) << "the digest and two more make this minute's three";
  auto outcomes = attempts(s, "a");
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "folded 0"), 7);
  const auto* f = figures(s, "a");
  EXPECT_EQ(counted(f, Outcome::folded), 7u);
  EXPECT_EQ(counted(f, Outcome::delivered), 4u);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Queued, 3) << "two in flight, one waiting";
}

// Page mails share one queue towards the mail server: with a server that
// never answers, four mails are in flight and the others wait in the area,
// not in the outbound loop.
TEST_F(Delivery, PageMailsWaitFourAtATime) {
  testsupport::StalledPeer smtp("220 mail.test ESMTP\r\n");
  Settings opts;
  opts.smtp = {"127.0.0.1", std::to_string(smtp.port()), "", "", "tolvern@localhost"};
  Notify& s = start(std::move(opts));
  const Note note = firing();
  std::vector<std::string> ids, emails;
  // Appended, not "p" + to_string(i): GCC 12 at -O3 takes that for an
  // overlapping copy (a false -Wrestrict).
  for (int i = 0; i < 10; ++i) {
    ids.push_back(std::string("user").append(std::to_string(i)));
    emails.push_back(std::string("p").append(std::to_string(i)).append("@example.com"));
  }
  std::vector<Page> pages;
  for (int i = 0; i < 10; ++i) pages.push_back({ids[i], emails[i], &note});
  std::function<void()> send;
  auto committed = store_->db().transaction([&](platform::sqlite::Pool::Tx& tx) -> platform::Status {
    auto staged = s.stagePages(tx, pages);
    if (!staged) return tl::unexpected(staged.error());
    send = std::move(*staged);
    return {};
  });
  ASSERT_TRUE(committed) << committed.error().message;
  EXPECT_EQ(testsupport::count(store_->db(), "SELECT json_array_length(targets) FROM delivery_notes"), 10)
      << "the mails are queued with the pages";
  send();
  auto counted = s.deliveryFigures();
  ASSERT_EQ(counted.size(), 1u);
  EXPECT_EQ(counted[0].Channel, "pages by email");
  EXPECT_EQ(counted[0].Queued, 10);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (smtp.connections() < kChannelInFlight && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);  // the mails connect on the loop's thread
  }
  EXPECT_EQ(smtp.connections(), kChannelInFlight);
  EXPECT_EQ(outbound().inFlight(), kChannelInFlight);
}

}  // namespace
}  // namespace tolvern
