// Tests of the platform's outbound pieces against real peers on loopback: the
// c-ares resolver (a test name server, the hosts file, limits and
// cancellation), the HTTP client on the event loop (request and response as
// the peer sees them, names looked up by the loop, unsafe header values, the
// limit, many slow requests on one thread, shutdown, pools of kept
// connections apart from one another and from fresh ones), the loop's bound on
// transfers at once (the rest waiting in order, their limits counted from the
// hand-over, the default from the open-file limit), and SMTP mail through
// aiosmtpd (line ends, dot-stuffing, refusals, credentials kept off clear
// connections).
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/dns_server.h"
#include "support/http_receiver.h"
#include "support/smtp_peer.h"
#include "support/stalled_peer.h"
#include "platform/curl_loop.h"
#include "platform/http_client.h"
#include "platform/mail.h"
#include "platform/resolver.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using http::ClientRequest;
using http::ClientResponse;
using testsupport::DnsServer;
using testsupport::HttpReceiver;
using testsupport::Reply;

// A bound UDP socket that never answers: a name server that is not there.
struct SilentServer {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::string servers;
  SilentServer() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    servers = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  ~SilentServer() { ::close(fd); }
};

TEST(Resolver, AnswersFromTheNameServerAndTheHostsFile) {
  DnsServer dns;
  dns.set("two.test", {"10.0.0.1", "10.0.0.2"});
  dns.set("empty.test", {});
  const net::ResolverConfig config{dns.servers()};
  struct Case {
    std::string host;
    std::string want;  // addresses joined by ",", or the error
  };
  const Case cases[] = {
      {"two.test", "10.0.0.1,10.0.0.2"},
      {"TWO.test", "10.0.0.1,10.0.0.2"},
      {"empty.test", ""},
      {"missing.test", "lookup missing.test: no such host"},
  };
  for (const auto& c : cases) {
    auto got = net::lookupHost(c.host, config, 5s);
    std::string text;
    if (got) {
      for (const auto& a : *got) text += (text.empty() ? "" : ",") + a;
    } else {
      text = got.error().message;
    }
    EXPECT_EQ(text, c.want) << c.host;
  }
  const int asked = dns.questions();
  auto local = net::lookupHost("localhost", config, 5s);
  ASSERT_TRUE(local) << local.error().message;
  EXPECT_NE(std::find(local->begin(), local->end(), "127.0.0.1"), local->end());
  EXPECT_EQ(dns.questions(), asked) << "localhost comes from the hosts file";
}

TEST(Resolver, LimitAndCancellation) {
  SilentServer silent;
  auto late = net::lookupHost("slow.test", {silent.servers}, 200ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "lookup slow.test: i/o timeout");

  int cancel[2];
  ASSERT_EQ(::pipe(cancel), 0);
  ASSERT_EQ(::write(cancel[1], "x", 1), 1);
  auto cancelled = net::lookupHost("slow.test", {silent.servers}, 60s, cancel[0]);
  ::close(cancel[0]);
  ::close(cancel[1]);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, "lookup slow.test: operation was canceled");
}

// Queries of one record type through the loop: each type's records as text,
// a name without records of the type, one that does not exist, and the
// loop's limit on a name server that never answers.
TEST(Resolver, RecordsOfOneTypeThroughTheLoop) {
  DnsServer dns;
  dns.set("svc.test", {"10.0.0.1", "2001:db8::1"});
  dns.setRecords("mail.test", "MX", {"20 mx2.mail.test", "10 MX1.Mail.Test"});
  dns.setRecords("mail.test", "TXT", {"v=spf1 -all", std::string(300, 'k')});
  dns.setRecords("mail.test", "NS", {"ns1.test"});
  dns.setRecords("www.test", "CNAME", {"svc.test"});
  CurlLoop loop{CurlLoopConfig{{dns.servers()}}};
  auto ask = [&loop](const std::string& host, net::RecordType type, std::chrono::milliseconds limit = 5s) {
    std::promise<Result<net::Records>> p;
    loop.records(host, type, limit, [&p](Result<net::Records> r) { p.set_value(std::move(r)); });
    Result<net::Records> got = p.get_future().get();
    if (!got) return got.error().message;
    std::string text;
    for (const auto& r : *got) text += (text.empty() ? "" : "|") + r;
    return text;
  };
  using T = net::RecordType;
  struct Case {
    std::string host;
    T type;
    std::string want;  // the records joined by "|", or the error
  };
  const Case cases[] = {
      {"svc.test", T::A, "10.0.0.1"},
      {"svc.test", T::AAAA, "2001:db8::1"},
      {"mail.test", T::MX, "20 mx2.mail.test|10 mx1.mail.test"},
      {"mail.test", T::TXT, "v=spf1 -all|" + std::string(300, 'k')},  // the second in two strings
      {"mail.test", T::NS, "ns1.test"},
      {"www.test", T::CNAME, "svc.test"},
      {"mail.test", T::CNAME, ""},
      {"missing.test", T::MX, "lookup missing.test: no such host"},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(c.host, c.type), c.want) << c.host << " " << net::recordTypeName(c.type);

  SilentServer silent;
  CurlLoop quiet{CurlLoopConfig{{silent.servers}}};
  std::promise<Result<net::Records>> p;
  const auto started = std::chrono::steady_clock::now();
  quiet.records("slow.test", T::TXT, 300ms, [&p](Result<net::Records> r) { p.set_value(std::move(r)); });
  auto late = p.get_future().get();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "lookup slow.test: i/o timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

// Answers as name servers write them, compression included, read into text;
// a message that ends early is refused, never read past its end.
TEST(Resolver, ParsingAnswers) {
  // A header with one question and `answers` answers, the question
  // "a.test" of type `type`.
  auto message = [](uint16_t type, uint16_t answers) {
    std::string m = {'\x12', '\x34', '\x81', '\x80', 0, 1, 0, static_cast<char>(answers), 0, 0, 0, 0};
    m += std::string("\x01" "a" "\x04" "test", 7) + '\0';
    m += {static_cast<char>(type >> 8), static_cast<char>(type & 0xff), 0, 1};
    return m;
  };
  // One answer owned by the question's name (a pointer to offset 12).
  auto record = [](uint16_t type, const std::string& data) {
    std::string r = {'\xc0', '\x0c', static_cast<char>(type >> 8), static_cast<char>(type & 0xff), 0, 1, 0, 0, 0, 0};
    r += {static_cast<char>(data.size() >> 8), static_cast<char>(data.size() & 0xff)};
    return r + data;
  };
  const std::string mxData = std::string("\x00\x0a\x02mx\xc0\x0c", 7);  // 10 mx.<a.test>
  struct Case {
    std::string name;
    net::RecordType type;
    std::string bytes;
    std::string want;  // the records joined by "|", or the error
  };
  using T = net::RecordType;
  const std::string mx = message(15, 1) + record(15, mxData);
  const Case cases[] = {
      {"a compressed mail server", T::MX, mx, "10 mx.a.test"},
      {"a CNAME on the way to the address", T::A,
       message(1, 2) + record(5, std::string("\x03www\xc0\x0c", 6)) + record(1, std::string("\x0a\x00\x00\x07", 4)),
       "10.0.0.7"},
      {"TXT strings joined", T::TXT, message(16, 1) + record(16, std::string("\x02" "ab" "\x00\x01" "c", 6)), "abc"},
      {"cut short", T::MX, mx.substr(0, mx.size() - 1), "malformed answer"},
      {"an address of the wrong size", T::A, message(1, 1) + record(1, std::string("\x0a\x00\x00", 3)),
       "malformed answer"},
      {"a TXT string longer than its record", T::TXT, message(16, 1) + record(16, std::string("\x05" "ab", 3)),
       "malformed answer"},
      {"no header", T::A, std::string("\x12\x34", 2), "malformed answer"},
  };
  for (const auto& c : cases) {
    auto got = net::parseRecords(c.type, reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size());
    std::string text;
    if (got) {
      for (const auto& r : *got) text += (text.empty() ? "" : "|") + r;
    } else {
      text = got.error().message;
    }
    EXPECT_EQ(text, c.want) << c.name;
  }
}

Result<ClientResponse> sendAndWait(http::Client& client, ClientRequest req) {
  std::promise<Result<ClientResponse>> p;
  auto f = p.get_future();
  client.send(std::move(req), [&p](Result<ClientResponse> r) { p.set_value(std::move(r)); });
  if (f.wait_for(30s) != std::future_status::ready) return internal("no answer in 30 s");
  return f.get();
}

int threadCount() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

class LoopClientTest : public ::testing::Test {
 protected:
  LoopClientTest() { dns.set("hook.test", {"127.0.0.1"}); }
  DnsServer dns;
  HttpReceiver rx;
  CurlLoop loop{CurlLoopConfig{{dns.servers()}}};
  http::LoopClient client{loop};
};

TEST_F(LoopClientTest, RequestAndResponseAsThePeerSeesThem) {
  const int port = rx.listen(Reply{.status = "201 Created", .headers = {{"X-Answer", "42"}}, .body = "hello there"});
  auto got = sendAndWait(client, {.method = "POST",
                                  .url = "http://hook.test:" + std::to_string(port) + "/in?x=1",
                                  .headers = {{"Content-Type", "text/plain"}, {"Title", "[Tolvern] Alert: disk"}},
                                  .body = "the body",
                                  .timeout = 10s,
                                  .keepBody = 5});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->status, 201);
  EXPECT_EQ(got->statusLine, "201 Created");
  EXPECT_EQ(got->headers.get("x-answer"), "42");
  EXPECT_EQ(got->body, "hello");
  EXPECT_GT(dns.questions(), 0) << "the loop looked the name up itself";

  auto seen = rx.requestsTo(port);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/in?x=1");
  EXPECT_EQ(seen[0].header("Content-Type"), "text/plain");
  EXPECT_EQ(seen[0].header("Title"), "[Tolvern] Alert: disk");
  EXPECT_EQ(seen[0].header("Expect"), "");
  EXPECT_EQ(seen[0].body, "the body");
}

// Each method as the peer sees it: a method without a body (GET, HEAD,
// DELETE, OPTIONS) sends no Content-Length and no Content-Type; the others
// always say how long their body is, an empty one included.
TEST_F(LoopClientTest, MethodsWithAndWithoutABody) {
  const int port = rx.listen(Reply{});
  struct Case {
    std::string method, body;
    std::string length;  // the Content-Length the peer saw; "" for none
  };
  const Case cases[] = {
      {"GET", "", ""},    {"HEAD", "", ""},     {"DELETE", "", ""}, {"OPTIONS", "", ""},
      {"POST", "", "0"},  {"PUT", "", "0"},     {"PATCH", "", "0"}, {"POST", "a=1", "3"},
      {"PUT", "{}", "2"}, {"DELETE", "x", "1"}, {"GET", "q", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " with body \"" + c.body + "\"");
    const size_t before = rx.requestsTo(port).size();
    auto got =
        sendAndWait(client, {.method = c.method, .url = HttpReceiver::url(port), .body = c.body, .timeout = 10s});
    ASSERT_TRUE(got) << got.error().message;
    auto seen = rx.requestsTo(port);
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().method, c.method);
    EXPECT_EQ(seen.back().header("Content-Length"), c.length);
    EXPECT_EQ(seen.back().body, c.body);
    if (c.length.empty()) {
      EXPECT_EQ(seen.back().header("Content-Type"), "");
    }
  }
}

TEST_F(LoopClientTest, Failures) {
  const int hung = rx.listen(Reply{.hang = true});
  const int ok = rx.listen(Reply{});
  struct Case {
    const char* name;
    ClientRequest req;
    std::string wantPrefix;
  };
  const Case cases[] = {
      {"line break in a header value",
       {.method = "POST", .url = HttpReceiver::url(ok), .headers = {{"Title", "a\r\nX-Injected: 1"}}},
       "invalid header field value for \"Title\""},
      {"unknown name", {.url = "http://missing.test:1/"}, "lookup missing.test: no such host"},
      {"limit", {.url = HttpReceiver::url(hung), .timeout = 300ms}, "operation timed out after"},
  };
  for (const auto& c : cases) {
    auto got = sendAndWait(client, c.req);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message.substr(0, c.wantPrefix.size()), c.wantPrefix)
        << c.name << ": " << got.error().message;
  }
  EXPECT_EQ(rx.requestsTo(ok).size(), 0u);
}

// Peers that send their headers and then stop, with or without the start of
// a body: a caller that wants no body has its answer with the headers, one
// that takes a partial body gets the part that came once reading fails, and
// every other failure stays a failure.
TEST(LoopClient, ABodyThatStopsComing) {
  testsupport::StalledPeer headersOnly("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
  testsupport::StalledPeer started("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nthe first part");
  HttpReceiver rx;
  const int hung = rx.listen(Reply{.hang = true});
  CurlLoop loop;
  http::LoopClient client(loop);
  auto at = [](int port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; };
  struct Case {
    const char* name;
    ClientRequest req;
    std::string want;  // the body, or the start of the error after "error: "
  };
  const Case cases[] = {
      {"no body wanted", {.url = at(headersOnly.port()), .timeout = 5s}, ""},
      {"partial body taken", {.url = at(started.port()), .timeout = 300ms, .keepBody = 1000, .partialBody = true},
       "the first part"},
      {"partial body not taken", {.url = at(started.port()), .timeout = 300ms, .keepBody = 1000},
       "error: operation timed out after"},
      {"no headers", {.url = HttpReceiver::url(hung), .timeout = 300ms, .keepBody = 1000, .partialBody = true},
       "error: operation timed out after"},
  };
  for (const auto& c : cases) {
    auto got = sendAndWait(client, c.req);
    const std::string text = got ? got->body : "error: " + got.error().message;
    EXPECT_EQ(text.substr(0, c.want.empty() ? std::string::npos : c.want.size()), c.want) << c.name << ": " << text;
    if (got) {
      EXPECT_EQ(got->status, 200) << c.name;
    }
  }
}

// Requests waiting on a slow peer hold no thread; stopping the loop ends
// them at once.
TEST(LoopClient, ManySlowRequestsOnOneThreadThenShutdown) {
  HttpReceiver rx;
  const int hung = rx.listen(Reply{.hang = true});
  std::atomic<int> shutDown{0}, other{0};
  {
    CurlLoop loop;
    http::LoopClient client(loop);
    const int ok = rx.listen(Reply{});
    ASSERT_TRUE(sendAndWait(client, {.url = HttpReceiver::url(ok)}));  // the loop thread runs now
    const int before = threadCount();
    constexpr int kSlow = 100;
    for (int i = 0; i < kSlow; ++i) {
      client.send({.url = HttpReceiver::url(hung), .timeout = 60s},
                  [&](Result<ClientResponse> r) { (!r && r.error().message == "shutting down" ? shutDown : other)++; });
    }
    ASSERT_TRUE(rx.waitForRequests(kSlow + 1, 20s));
    EXPECT_EQ(threadCount(), before);
    EXPECT_EQ(loop.inFlight(), size_t{kSlow});
  }
  EXPECT_EQ(shutDown.load(), 100);
  EXPECT_EQ(other.load(), 0);
}

// Polls `ok` every 10 ms until it holds or the timeout passes.
bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);  // the loop works on its own thread
  }
  return true;
}

int openFiles() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

// A request of a pool leaves its connection for the next of the same pool;
// one without a pool, one of another pool, or one that stops reading its
// answer early opens its own. Stopping the loop closes what it kept.
TEST(LoopClient, PoolsKeepConnectionsApart) {
  HttpReceiver rx;
  const int port = rx.listen(Reply{.status = "200 OK", .body = "ok", .keepAlive = true});
  const int filesBefore = openFiles();
  {
    CurlLoop loop;
    http::LoopClient client(loop);
    struct Case {
      const char* name;
      std::string pool;
      size_t keepBody;
      size_t newConnections;  // opened by this request
    };
    const Case cases[] = {
        {"first of pool a", "a", 100, 1},
        {"again pool a", "a", 100, 0},
        {"and again", "a", 100, 0},
        {"no pool", "", 100, 1},
        {"no pool again", "", 100, 1},
        {"pool b", "b", 100, 1},
        {"pool a still kept", "a", 100, 0},
        {"pool a, the answer cut short", "a", 0, 0},
        {"pool a after that", "a", 100, 1},
    };
    for (const auto& c : cases) {
      const size_t before = rx.connections(port);
      auto got = sendAndWait(client, {.method = "POST", .url = HttpReceiver::url(port, "/p"), .body = "x",
                                      .timeout = 10s, .keepBody = c.keepBody, .pool = c.pool});
      ASSERT_TRUE(got) << c.name << ": " << got.error().message;
      EXPECT_EQ(got->status, 200) << c.name;
      EXPECT_EQ(rx.connections(port) - before, c.newConnections) << c.name;
    }
    EXPECT_EQ(rx.requestsTo(port).size(), std::size(cases));
    EXPECT_GT(openFiles(), filesBefore) << "the loop keeps connections open";
  }
  EXPECT_TRUE(eventually([&] { return openFiles() <= filesBefore; }, 5s)) << "a stopped loop keeps none";
}

// What the loop did with a set of numbered transfers: the order in which it
// let them run, how each ended, and the most that ran at once.
struct Ledger {
  std::mutex mu;
  std::vector<int> started;
  std::map<int, std::string> ended;  // "ok", or the error's text
  int running = 0;
  int most = 0;

  std::vector<int> startedNow() {
    std::lock_guard lock(mu);
    return started;
  }
  std::map<int, std::string> endedNow() {
    std::lock_guard lock(mu);
    return ended;
  }
};

// A transfer of the test's own that records itself in a ledger. prepare()
// runs when the loop lets it run: its target is an address, so there is no
// lookup first.
class LedgerTransfer : public CurlTransfer {
 public:
  LedgerTransfer(Ledger& ledger, int index, std::string url, std::chrono::milliseconds limit)
      : ledger_(ledger), index_(index), url_(std::move(url)), limit_(limit) {}
  const std::string& url() const override { return url_; }
  std::chrono::milliseconds limit() const override { return limit_; }
  Status prepare(CURL*) override {
    std::lock_guard lock(ledger_.mu);
    started_ = true;
    ledger_.started.push_back(index_);
    ledger_.most = std::max(ledger_.most, ++ledger_.running);
    return {};
  }
  void finish(CURL*, CURLcode code, std::string_view detail) override {
    end(code == CURLE_OK ? "ok" : curlErrorText(code, detail));
  }
  void fail(Error error) override { end(error.message); }

 private:
  void end(std::string outcome) {
    std::lock_guard lock(ledger_.mu);
    if (started_) --ledger_.running;
    ledger_.ended[index_] = std::move(outcome);
  }
  Ledger& ledger_;
  int index_;
  std::string url_;
  std::chrono::milliseconds limit_;
  bool started_ = false;
};

// Two places, six transfers to a peer that never answers: two run, the
// others wait; each place freed by a limit goes to the oldest waiting one,
// and stopping fails the running and the waiting alike.
TEST(LoopLimit, RunsAtMostTheLimitAndTheRestInTheOrderHandedOver) {
  testsupport::StalledPeer peer("");
  const std::string url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/";
  Ledger ledger;
  {
    CurlLoop loop{CurlLoopConfig{.resolver = {}, .maxTransfers = 2}};
    const std::chrono::milliseconds limits[] = {300ms, 600ms, 60s, 60s, 60s, 60s};
    for (int i = 0; i < 6; ++i) loop.start(std::make_unique<LedgerTransfer>(ledger, i, url, limits[i]));
    ASSERT_TRUE(eventually([&] { return peer.connections() == 2; }, 10s));
    EXPECT_EQ(loop.maxTransfers(), 2u);
    EXPECT_EQ(loop.running(), 2u);
    EXPECT_EQ(loop.inFlight(), 6u);
    EXPECT_EQ(ledger.startedNow(), (std::vector<int>{0, 1}));

    // The first two run into their limits; the next two take their places.
    ASSERT_TRUE(eventually([&] { return ledger.startedNow().size() == 4 && peer.connections() == 4; }, 20s));
    EXPECT_EQ(ledger.startedNow(), (std::vector<int>{0, 1, 2, 3}));
    auto ended = ledger.endedNow();
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_TRUE(ended[0].starts_with("operation timed out after")) << ended[0];
    EXPECT_TRUE(ended[1].starts_with("operation timed out after")) << ended[1];
    EXPECT_EQ(loop.running(), 2u);
    EXPECT_EQ(loop.inFlight(), 4u);
  }
  auto ended = ledger.endedNow();
  for (int i = 2; i < 6; ++i) EXPECT_EQ(ended[i], "shutting down") << i;
  EXPECT_EQ(ledger.startedNow(), (std::vector<int>{0, 1, 2, 3})) << "the last two never ran";
  EXPECT_EQ(ledger.most, 2);
  EXPECT_EQ(peer.connections(), 4u);
}

// A transfer's limit counts from its hand-over: one that waits past it fails
// without running, and one that waited part of it runs for what is left.
TEST(LoopLimit, ALimitCountsTheWaitForAPlace) {
  testsupport::StalledPeer peer("");
  const std::string url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/";
  Ledger ledger;
  {
    CurlLoop loop{CurlLoopConfig{.resolver = {}, .maxTransfers = 1}};
    loop.start(std::make_unique<LedgerTransfer>(ledger, 0, url, 500ms));
    loop.start(std::make_unique<LedgerTransfer>(ledger, 1, url, 200ms));   // waits past its limit
    loop.start(std::make_unique<LedgerTransfer>(ledger, 2, url, 1500ms));  // runs after 500 ms, for 1 s
    loop.start(std::make_unique<LedgerTransfer>(ledger, 3, url, 60s));
    ASSERT_TRUE(eventually([&] { return ledger.endedNow().count(1) == 1; }, 10s));
    EXPECT_EQ(ledger.endedNow()[1],
              "operation timed out after 200 milliseconds waiting for a free outbound connection (all 1 in use)");
    EXPECT_EQ(ledger.startedNow(), (std::vector<int>{0}));

    ASSERT_TRUE(eventually([&] { return ledger.endedNow().count(2) == 1; }, 20s));
    // The place it leaves goes to the next in line, on the loop's thread.
    EXPECT_TRUE(eventually([&] { return ledger.startedNow().size() == 3; }, 10s));
    EXPECT_EQ(ledger.startedNow(), (std::vector<int>{0, 2, 3}));
    // libcurl names the time the transfer itself ran: what was left of its
    // limit, not the whole of it.
    const std::string text = ledger.endedNow()[2];
    ASSERT_TRUE(text.starts_with("operation timed out after ")) << text;
    const long ran = std::stol(text.substr(std::string("operation timed out after ").size()));
    EXPECT_LT(ran, 1500) << text;
  }
  EXPECT_EQ(ledger.endedNow()[3], "shutting down");
  EXPECT_EQ(ledger.most, 1);
}

// Left to the loop, the bound is 256, or a quarter of the soft limit of open
// files when that is less.
TEST(LoopLimit, TheDefaultFollowsTheOpenFileLimit) {
  const struct {
    uint64_t openFiles;
    size_t want;
  } cases[] = {{1'048'576, 256}, {1024, 256}, {800, 200}, {40, 10}, {3, 1}, {RLIM_INFINITY, 256}};
  for (const auto& c : cases) EXPECT_EQ(defaultMaxTransfers(c.openFiles), c.want) << c.openFiles;

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 400);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  {
    CurlLoop loop;
    EXPECT_EQ(loop.maxTransfers(), defaultMaxTransfers(lowered.rlim_cur));
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  CurlLoop given{CurlLoopConfig{.resolver = {}, .maxTransfers = 7}};
  EXPECT_EQ(given.maxTransfers(), 7u);
}

class Mail : public ::testing::Test {
 protected:
  Result<void> sendMail(const mail::SMTPServer& server, const std::string& to, const std::string& message) {
    std::promise<Status> p;
    auto f = p.get_future();
    mail::send(loop, server, "tolvern@localhost", to, message, [&p](Status s) { p.set_value(std::move(s)); });
    if (f.wait_for(30s) != std::future_status::ready) return internal("no answer in 30 s");
    return f.get();
  }
  mail::SMTPServer at(const std::string& host, const std::string& user = "") {
    return {host, std::to_string(peer.port()), user, user.empty() ? "" : "secret"};
  }

  testsupport::SmtpPeer peer{{"nobody@example.com"}};
  DnsServer dns;
  CurlLoop loop{CurlLoopConfig{{dns.servers()}}};
};

TEST_F(Mail, LineEndsAndLeadingDotsArriveIntact) {
  ASSERT_TRUE(peer.ready()) << peer.log();
  auto message = mail::compose("tolvern@localhost", "ops@example.com", "[Tolvern] Alert: disk",
                               "Mon, 02 Jan 2006 15:04:05 -0700", "first\nsecond\r\nthird\rfourth\n.\n..two\n.end");
  ASSERT_TRUE(message);
  auto sent = sendMail(at("127.0.0.1"), "ops@example.com", *message);
  ASSERT_TRUE(sent) << sent.error().message;
  auto mails = peer.mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].from, "tolvern@localhost");
  EXPECT_EQ(mails[0].to, std::vector<std::string>{"ops@example.com"});
  EXPECT_EQ(mails[0].data,
            "From: tolvern@localhost\r\n"
            "To: ops@example.com\r\n"
            "Subject: [Tolvern] Alert: disk\r\n"
            "Date: Mon, 02 Jan 2006 15:04:05 -0700\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "\r\n"
            "first\r\nsecond\r\nthird\r\nfourth\r\n.\r\n..two\r\n.end\r\n");
}

TEST_F(Mail, Refusals) {
  ASSERT_TRUE(peer.ready()) << peer.log();
  dns.set("mail.test", {"127.0.0.1"});
  auto message = mail::compose("tolvern@localhost", "x@example.com", "s", "d", "b");
  ASSERT_TRUE(message);
  struct Case {
    const char* name;
    mail::SMTPServer server;
    std::string to;
    std::string want;
  };
  const Case cases[] = {
      {"refused recipient", at("127.0.0.1"), "nobody@example.com",
       "550 5.1.1 <nobody@example.com>: mailbox unavailable"},
      {"credentials in clear to another host", at("mail.test", "ops"), "x@example.com", "unencrypted connection"},
  };
  for (const auto& c : cases) {
    auto sent = sendMail(c.server, c.to, *message);
    ASSERT_FALSE(sent) << c.name;
    EXPECT_EQ(sent.error().message, c.want) << c.name;
  }
  EXPECT_TRUE(peer.mails().empty());
}

TEST(MailCompose, HeaderLineBreaksAndTheDate) {
  EXPECT_EQ(mail::compose("f", "a@b\r\nBcc: c@d", "s", "d", "b").error().message, "invalid header");
  EXPECT_EQ(mail::compose("f", "a@b", "s\nBcc: c@d", "d", "b").error().message, "invalid header");
  EXPECT_TRUE(mail::compose("f", "a@b", "s", "d", "body\r\nwith lines").has_value());

  ::setenv("TZ", "XYZ-3", 1);  // three hours east of UTC, no zone file needed
  ::tzset();
  EXPECT_EQ(mail::date(std::chrono::system_clock::from_time_t(1136214245)), "Mon, 02 Jan 2006 18:04:05 +0300");
  ::setenv("TZ", "ABC+7:30", 1);
  ::tzset();
  EXPECT_EQ(mail::date(std::chrono::system_clock::from_time_t(1136214245)), "Mon, 02 Jan 2006 07:34:05 -0730");
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace platform
