// Delivery inside one server process, where nothing outside can trigger it:
// a broadcast publishes to its topics, serves only enabled channels, returns
// before any delivery runs, and logs each failure; a page reaches the
// person's topic with or without mail, once its transaction has committed;
// the HTTP client and mailer hooks are used as they are; the mail checks and
// links; a note longer than a topic message reaches the topics clipped and
// the channels whole.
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
