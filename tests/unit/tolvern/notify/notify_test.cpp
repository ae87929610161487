// Delivery inside one server process, where nothing outside can trigger it:
// a broadcast publishes to its topics, serves only enabled channels, returns
// before any delivery runs, and logs each failure; a page reaches the
// person's topic with or without mail, once its transaction has committed;
// the HTTP client and mailer hooks are used as they are; the mail checks and
// links; a note longer than a topic message reaches the topics clipped and
// the channels whole; each channel's queue (four in flight, the rest in
// order, a bound with its drops logged, dropped at shutdown) and the queue
// of page mails.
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
  // and topics.
  Notify& start(Settings settings = {}) {
    stopDelivery();
    outbound_ = std::make_unique<platform::CurlLoop>();
    notify_ = std::make_unique<Notify>(Notify::Deps{*store_, clock_, *outbound_, topics_, settings.url, "v0.0.0-test",
                                                    settings.smtp, settings.mailer, settings.httpClient});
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

// A client that holds every request until the test answers it, so that the
// test sees what is in flight.
class HeldClient : public platform::http::Client {
 public:
  void send(platform::http::ClientRequest req, platform::http::ClientDone done) override {
    std::lock_guard lock(mu_);
    held_.push_back({std::move(req), std::move(done)});
    ++sent_[held_.back().req.url];
    most_[held_.back().req.url] = std::max(most_[held_.back().req.url], inFlight(held_.back().req.url));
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
  // Answers the oldest request to `url`, 204 or with `error`; gives the
  // title of the note it carried, empty when none waited.
  std::string answer(const std::string& url, const std::string& error = "") {
    platform::http::ClientRequest req;
    platform::http::ClientDone done;
    {
      std::lock_guard lock(mu_);
      auto it = std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.req.url == url; });
      if (it == held_.end()) return "";
      req = std::move(it->req);
      done = std::move(it->done);
      held_.erase(it);
    }
    if (error.empty()) {
      platform::http::ClientResponse res;
      res.status = 204;
      res.statusLine = "204 No Content";
      done(std::move(res));
    } else {
      done(platform::invalid(error));
    }
    auto note = platform::json::parseFirst(req.body).value_or(platform::json::Value());
    return note.is_object() && note.contains("title") ? note["title"].get<std::string>() : "";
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
  std::map<std::string, size_t> sent_;
  std::map<std::string, size_t> most_;
};

std::shared_ptr<const Note> titled(const std::string& title) {
  Note n = firing();
  n.Title = title;
  return std::make_shared<const Note>(n);
}

class ChannelQueue : public Delivery {
 protected:
  Notify& startHeld() {
    Settings opts;
    opts.httpClient = held_;
    return start(std::move(opts));
  }
  std::shared_ptr<HeldClient> held_ = std::make_shared<HeldClient>();
  const std::string a_ = "http://a.test/hook";
  const std::string b_ = "http://b.test/hook";
};

// Four deliveries of a channel in flight, the rest in the order queued, each
// end (success or failure) letting the next one go; another channel has
// its own four.
TEST_F(ChannelQueue, FourInFlightPerChannelAndTheRestInOrder) {
  StderrTap log;
  Notify& s = startHeld();
  for (int i = 0; i < 10; ++i) s.deliver(webhook("a", a_, true), titled("a" + std::to_string(i)));
  for (int i = 0; i < 2; ++i) s.deliver(webhook("b", b_, true), titled("b" + std::to_string(i)));
  EXPECT_EQ(held_->waiting(a_), kChannelInFlight);
  EXPECT_EQ(held_->waiting(b_), 2u) << "a busy channel holds up no other";

  std::vector<std::string> order;
  order.push_back(held_->answer(a_));
  order.push_back(held_->answer(a_, "connection refused"));
  EXPECT_EQ(held_->waiting(a_), kChannelInFlight) << "each end lets the next note go";
  while (held_->waiting(a_) > 0) order.push_back(held_->answer(a_));
  EXPECT_EQ(order, (std::vector<std::string>{"a0", "a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9"}));
  EXPECT_EQ(held_->most(a_), kChannelInFlight);
  EXPECT_TRUE(log.waitFor("channel \"a\": connection refused\n", 5s));
  EXPECT_EQ(held_->answer(b_), "b0");
  EXPECT_EQ(held_->answer(b_), "b1");
}

// Past the bound, newer notes are dropped: the log says so once when it
// begins and counts them once the queue has drained; the notes kept arrive
// in order, and the channel takes notes again afterwards.
TEST_F(ChannelQueue, AFullQueueDropsNewerNotesAndCountsThem) {
  StderrTap log;
  Notify& s = startHeld();
  const size_t kept = kChannelInFlight + kChannelQueue;
  for (size_t i = 0; i < kept + 5; ++i) s.deliver(webhook("a", a_, true), titled(std::to_string(i)));
  EXPECT_TRUE(log.waitFor("channel \"a\": 1000 notes are waiting for delivery; newer notes are dropped until they "
                          "have gone\n",
                          5s));
  size_t answered = 0;
  bool inOrder = true;
  while (held_->waiting(a_) > 0) inOrder &= held_->answer(a_) == std::to_string(answered++);
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(answered, kept);
  EXPECT_TRUE(log.waitFor("channel \"a\": 5 notes were dropped while 1000 waited for delivery\n", 5s));

  s.deliver(webhook("a", a_, true), titled("after"));
  EXPECT_EQ(held_->answer(a_), "after");
}

// At shutdown the waiting notes go with one line, not one failure each.
TEST_F(ChannelQueue, WaitingNotesAreDroppedAtShutdown) {
  StderrTap log;
  Notify& s = startHeld();
  for (int i = 0; i < 10; ++i) s.deliver(webhook("a", a_, true), titled(std::to_string(i)));
  stopLoop();
  while (held_->waiting(a_) > 0) held_->answer(a_, "shutting down");
  EXPECT_TRUE(log.waitFor("channel \"a\": 6 waiting notes were not sent: shutting down\n", 5s));
  EXPECT_EQ(held_->waiting(a_), 0u);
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
  send();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (smtp.connections() < kChannelInFlight && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);  // the mails connect on the loop's thread
  }
  EXPECT_EQ(smtp.connections(), kChannelInFlight);
  EXPECT_EQ(outbound().inFlight(), kChannelInFlight);
}

}  // namespace
}  // namespace tolvern
