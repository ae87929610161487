// Topics through the real executable: publish replies and their limits, the
// header and query lookups, both stream modes read frame by frame (replay
// rules, greeting, poll, live delivery exactly once, keepalive), a subscriber
// that stops reading, hundreds of subscribers of one burst, the history
// route, and SIGTERM with streams open.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "api_client.h"
#include "harness.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using platform::json::Value;

// A server with a first administrator and an API key of theirs.
struct Topics {
  Server server;
  std::string key;

  explicit Topics(Env extra = {}) : server({.env = adminEnv(std::move(extra))}) {
    if (!server.ready()) return;
    Api admin(server, cookie(signIn(server, kAdminEmail, kAdminPassword)));
    key = newKey(admin);
  }

  Response publish(const std::string& target, const std::string& body = "x", std::vector<std::string> headers = {}) {
    headers.push_back("Authorization: Bearer " + key);
    return post(server.url(target), body, headers);
  }
  // Publishes and gives the reply's JSON; a failed publish fails the test.
  Value published(const std::string& topic, const std::string& body = "x") {
    auto r = publish("/" + topic, body);
    EXPECT_EQ(r.status, 200) << r.body;
    return json(r);
  }
  Response history(const std::string& target) { return get(server.url(target), bearer(key)); }
};

std::vector<std::string> keysOf(const Value& v) {
  std::vector<std::string> keys;
  if (v.is_object())
    for (const auto& [k, _] : v.items()) keys.push_back(k);
  return keys;
}

// One stream read frame by frame over a socket of its own: the response head,
// then the chunked body cut into frames ("\n\n" ends an event-stream frame,
// "\n" a JSON line).
class StreamReader {
 public:
  // `rcvbuf` above 0 fixes the socket's receive buffer, so that a reader that
  // stops reading holds back little in its own kernel buffer.
  StreamReader(int port, const std::string& target, const std::string& key, int rcvbuf = 0)
      : sse_(target.find("/sse") != std::string::npos) {
    fd_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (rcvbuf > 0) ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!key.empty()) req += "Authorization: Bearer " + key + "\r\n";
    req += "\r\n";
    ::send(fd_.get(), req.data(), req.size(), MSG_NOSIGNAL);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (raw_.find("\r\n\r\n") == std::string::npos && fill(deadline)) {
    }
    auto end = raw_.find("\r\n\r\n");
    if (end == std::string::npos) return;
    head_ = raw_.substr(0, end + 2);
    raw_.erase(0, end + 4);
    if (head_.size() > 12) status_ = std::stoi(head_.substr(9, 3));
    chunked_ = header("Transfer-Encoding") == "chunked";
    if (!chunked_) length_ = std::stoul("0" + header("Content-Length"));
    decode();
  }

  int status() const { return status_; }
  // A header of the response; "" when absent. Names as the server writes them.
  std::string header(const std::string& name) const {
    auto at = head_.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    at += name.size() + 4;
    return head_.substr(at, head_.find("\r\n", at) - at);
  }
  // The whole body read so far that was not taken as frames.
  const std::string& rest() const { return body_; }

  // The next frame, or nothing when none came within the timeout or the body
  // ended first.
  std::optional<std::string> frame(std::chrono::milliseconds timeout = 10s) {
    const std::string end = sse_ ? "\n\n" : "\n";
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (body_.find(end) == std::string::npos && !done_ && fill(deadline)) decode();
    auto at = body_.find(end);
    if (at == std::string::npos) return std::nullopt;
    std::string f = body_.substr(0, at + end.size());
    body_.erase(0, at + end.size());
    return f;
  }
  // The message id of a message frame; "" for anything else.
  static std::string idOf(const std::string& frame) {
    if (frame.rfind("id: ", 0) == 0) return frame.substr(4, frame.find('\n') - 4);
    auto v = platform::json::parseFirst(frame);
    if (v && v->is_object() && (*v)["event"] == "message") return (*v)["id"].get<std::string>();
    return "";
  }

  // True once the body has ended (the last chunk, or the whole length) and
  // the server closed or kept the connection as it chose, within the timeout.
  bool ended(std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done_ && fill(deadline)) decode();
    return done_;
  }
  bool closedByServer(std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!eof_ && fill(deadline)) decode();
    return eof_;
  }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (eof_ || !fd_ || left.count() <= 0) return false;
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    raw_.append(buf, static_cast<size_t>(n));
    return true;
  }
  // Moves whole chunks (or the counted body) from raw_ to body_.
  void decode() {
    if (!chunked_) {
      size_t take = std::min(raw_.size(), length_ - std::min(length_, got_));
      body_ += raw_.substr(0, take);
      got_ += take;
      raw_.erase(0, take);
      done_ = got_ >= length_;
      return;
    }
    while (!done_) {
      auto line = raw_.find("\r\n");
      if (line == std::string::npos) return;
      size_t size = std::stoul(raw_.substr(0, line), nullptr, 16);
      if (raw_.size() < line + 2 + size + 2) return;
      body_ += raw_.substr(line + 2, size);
      raw_.erase(0, line + 2 + size + 2);
      done_ = size == 0;
    }
  }

  bool sse_;
  UniqueFd fd_;
  std::string raw_, head_, body_;
  int status_ = 0;
  bool chunked_ = false;
  size_t length_ = 0, got_ = 0;
  bool done_ = false, eof_ = false;
};

TEST(TopicPublish, RepliesNamesAndLimits) {
  Topics t;
  ASSERT_TRUE(t.server.ready());

  auto full = t.publish("/backups", "disk full", {"Title: Disk", "Priority: high", "Tags: a,b"});
  ASSERT_EQ(full.status, 200) << full.body;
  EXPECT_EQ(full.headers.get("Content-Type"), "application/json");
  Value f = json(full);
  EXPECT_EQ(keysOf(f),
            (std::vector<std::string>{"id", "time", "event", "topic", "title", "message", "priority", "tags"}));
  EXPECT_EQ(f["event"], "message");
  EXPECT_EQ(f["topic"], "backups");
  EXPECT_EQ(f["title"], "Disk");
  EXPECT_EQ(f["message"], "disk full");
  EXPECT_EQ(f["priority"], 4);
  EXPECT_EQ(f["tags"], Value::parse(R"(["a","b"])"));
  EXPECT_EQ(f["id"].get<std::string>().size(), 18u);

  auto bare = request("PUT", t.server.url("/backups"), "", bearer(t.key));
  ASSERT_EQ(bare.status, 200) << bare.body;
  EXPECT_EQ(keysOf(json(bare)), (std::vector<std::string>{"id", "time", "event", "topic", "message", "priority"}));
  EXPECT_EQ(json(bare)["message"], "");
  EXPECT_EQ(json(bare)["priority"], 3);
  EXPECT_EQ(json(bare)["event"], "message");

  const std::string rule = "A topic is 1-64 letters, digits, - or _";
  struct Case {
    std::string target;
    std::string body;
    int status;
    std::string error;  // "" for a publish that succeeds
  };
  const Case cases[] = {
      {"/status", "x", 400, rule},
      {"/healthz", "x", 400, rule},
      {"/api", "x", 400, rule},
      {"/Status", "x", 200, ""},
      {"/" + std::string(64, 'a'), "x", 200, ""},
      {"/" + std::string(65, 'a'), "x", 400, rule},
      {"/big", std::string(65536, 'b'), 200, ""},
      {"/big", std::string(65537, 'b'), 400, "Message too large (limit 64 KB)"},
      {"/big", std::string(2 << 20, 'b'), 400, "Message too large (limit 64 KB)"},
  };
  for (const auto& c : cases) {
    auto r = t.publish(c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << ": " << r.body;
    EXPECT_EQ(errorOf(r), c.error) << c.target;
    if (c.status == 200) {
      EXPECT_EQ(json(r)["topic"], c.target.substr(1));
      EXPECT_EQ(json(r)["message"].get<std::string>().size(), c.body.size());
    }
  }
  EXPECT_EQ(post(t.server.url("/backups"), "x").status, 401);
}

TEST(TopicPublish, HeaderAndQueryLookups) {
  Topics t;
  ASSERT_TRUE(t.server.ready());
  struct Case {
    std::string query;
    std::vector<std::string> headers;
    std::string title;
    int priority;
    std::vector<std::string> tags;
  };
  const Case cases[] = {
      {"title=q", {"Title: h"}, "h", 3, {}},
      {"title=q", {"X-Title: xh"}, "q", 3, {}},
      {"x-title=xq", {"X-Title: xh"}, "xh", 3, {}},
      {"x-title=xq", {"T: th"}, "xq", 3, {}},
      {"t=tq", {"t: th"}, "th", 3, {}},
      {"t=tq", {}, "tq", 3, {}},
      {"title=q", {"Title;"}, "q", 3, {}},  // an empty header does not count
      {"Title=Q&title=", {}, "", 3, {}},    // the query key is the lower-case name
      {"", {"Priority: urgent"}, "", 5, {}},
      {"", {"Priority: HIGH"}, "", 4, {}},
      {"priority=banana", {}, "", 3, {}},
      {"p=min", {"X-Priority: low"}, "", 2, {}},
      {"p=1", {}, "", 1, {}},
      {"x-priority=max", {}, "", 5, {}},
      {"tags=a,%20,b,a", {}, "", 3, {"a", "b", "a"}},
      {"ta=q", {"Tags: h1, h2"}, "", 3, {"h1", "h2"}},
      {"x-tags=xq", {"Ta: th"}, "", 3, {"xq"}},
      {"ta=tq", {}, "", 3, {"tq"}},
  };
  for (const auto& c : cases) {
    auto r = t.publish("/lookups?" + c.query, "x", c.headers);
    ASSERT_EQ(r.status, 200) << c.query << ": " << r.body;
    Value v = json(r);
    EXPECT_EQ(v.value("title", ""), c.title) << c.query;
    EXPECT_EQ(v["priority"], c.priority) << c.query;
    EXPECT_EQ(v.value("tags", std::vector<std::string>{}), c.tags) << c.query;
  }
}

// The message frame of a publish reply as each mode writes it.
std::string frameOf(const Value& reply, bool sse) {
  std::string json = platform::json::encode(reply);
  return sse ? "id: " + reply["id"].get<std::string>() + "\ndata: " + json + "\n\n" : json + "\n";
}

TEST(TopicStreams, ReplayGreetingPollAndLive) {
  Topics t;
  ASSERT_TRUE(t.server.ready());
  Value m1 = t.published("r", "one"), m2 = t.published("r", "two"), m3 = t.published("r", "three");
  Value other = t.published("o");
  const std::string time = std::to_string(m1["time"].get<int64_t>());
  const std::string after = std::to_string(m3["time"].get<int64_t>() + 1);
  auto id = [](const Value& m) { return m["id"].get<std::string>(); };

  struct Case {
    std::string query;
    std::vector<Value> replay;
  };
  const Case cases[] = {
      {"", {}},
      {"?since=", {}},
      {"?since=all", {m1, m2, m3}},
      {"?since=" + time, {m1, m2, m3}},
      {"?since=" + after, {}},
      {"?since=1h", {m1, m2, m3}},
      {"?since=" + id(m1), {m2, m3}},
      {"?since=" + id(m3), {}},
      {"?since=" + id(other), {}},
      {"?since=1d", {}},
      {"?since=all&poll=true", {m1, m2, m3}},
  };
  for (bool sse : {true, false}) {
    const std::string path = sse ? "/r/sse" : "/r/json";
    for (const auto& c : cases) {
      StreamReader s(t.server.port(), path + c.query, t.key);
      ASSERT_EQ(s.status(), 200) << path << c.query;
      EXPECT_EQ(s.header("Content-Type"), sse ? "text/event-stream" : "application/x-ndjson");
      EXPECT_EQ(s.header("Cache-Control"), "no-cache");
      EXPECT_EQ(s.header("X-Accel-Buffering"), "no");
      for (const auto& m : c.replay) EXPECT_EQ(s.frame().value_or("none"), frameOf(m, sse)) << path << c.query;
      auto greeting = s.frame();
      ASSERT_TRUE(greeting) << path << c.query;
      if (sse) {
        EXPECT_EQ(*greeting, ": connected\n\n") << c.query;
      } else {
        Value g = Value::parse(*greeting);
        EXPECT_EQ(keysOf(g), (std::vector<std::string>{"event", "id", "time", "topic"})) << *greeting;
        EXPECT_EQ(g["event"], "open");
        EXPECT_EQ(g["topic"], "r");
        EXPECT_EQ(g["id"].get<std::string>().size(), 18u);
        EXPECT_GE(g["time"].get<int64_t>(), m1["time"].get<int64_t>());
      }
    }
  }

  // Live messages reach every open stream, after the greeting.
  StreamReader sse(t.server.port(), "/r/sse", t.key), lines(t.server.port(), "/r/json", t.key);
  ASSERT_TRUE(sse.frame());
  ASSERT_TRUE(lines.frame());
  Value live = t.published("r", "live");
  EXPECT_EQ(sse.frame().value_or("none"), frameOf(live, true));
  EXPECT_EQ(lines.frame().value_or("none"), frameOf(live, false));

  // A poll answers the replay and ends: no greeting, no live messages.
  for (bool sseMode : {true, false}) {
    const std::string path = sseMode ? "/r/sse" : "/r/json";
    StreamReader all(t.server.port(), path + "?since=all&poll=1", t.key);
    ASSERT_EQ(all.status(), 200);
    for (const auto& m : {m1, m2, m3, live}) EXPECT_EQ(all.frame().value_or("none"), frameOf(m, sseMode));
    EXPECT_TRUE(all.ended()) << path;
    EXPECT_EQ(all.rest(), "") << path;
    StreamReader none(t.server.port(), path + "?poll=1", t.key);
    ASSERT_EQ(none.status(), 200);
    EXPECT_TRUE(none.ended()) << path;
    EXPECT_EQ(none.rest(), "") << path;
  }

  struct Refused {
    std::string target;
    std::string key;
    int status;
  };
  const Refused refused[] = {
      {"/api/sse", t.key, 400},
      {"/" + std::string(65, 'a') + "/json", t.key, 400},
      {"/r/sse", "", 401},
      {"/r/json", "tv_wrong", 401},
  };
  for (const auto& r : refused) {
    auto res = get(t.server.url(r.target), r.key.empty() ? std::vector<std::string>{} : bearer(r.key));
    EXPECT_EQ(res.status, r.status) << r.target;
    if (r.status == 400) {
      EXPECT_EQ(errorOf(res), "Invalid topic") << r.target;
    }
  }
}

// Streams opened with since=all while a publisher is busy: each one writes
// every message exactly once, in the order of publishing, whether it came
// from the replay or from the queue.
TEST(TopicStreams, PublishingDuringTheReplayIsWrittenOnce) {
  Topics t;
  ASSERT_TRUE(t.server.ready());
  constexpr int kMessages = 300;
  std::vector<std::string> ids(kMessages);
  std::atomic<int> done{0};
  std::thread publisher([&] {
    for (int i = 0; i < kMessages; ++i) {
      auto r = t.publish("/busy", std::to_string(i));
      ids[i] = r.status == 200 ? json(r)["id"].get<std::string>() : "failed";
      done = i + 1;
    }
  });
  std::vector<std::unique_ptr<StreamReader>> streams;
  for (int i = 0; i < 12; ++i) {
    while (done.load() < 20 * i) std::this_thread::yield();
    streams.push_back(
        std::make_unique<StreamReader>(t.server.port(), i % 2 ? "/busy/sse?since=all" : "/busy/json?since=all", t.key));
  }
  publisher.join();
  ASSERT_EQ(std::count(ids.begin(), ids.end(), "failed"), 0);
  for (size_t i = 0; i < streams.size(); ++i) {
    std::vector<std::string> got;
    while (got.size() < kMessages) {
      auto f = streams[i]->frame();
      if (!f) break;
      if (auto id = StreamReader::idOf(*f); !id.empty()) got.push_back(id);
    }
    EXPECT_EQ(got, ids) << "stream " << i << " lost, repeated or reordered messages";
  }
}

// HTTP/1.0 knows no chunks: its stream is the frames themselves, ended by
// the close. And a mode sent escaped is the mode it decodes to.
TEST(TopicStreams, HTTP10GetsPlainFramesAndEscapedModesDecode) {
  Topics t;
  ASSERT_TRUE(t.server.ready());
  RawConnection c(t.server.port());
  ASSERT_TRUE(c.send("GET /old/json HTTP/1.0\r\nAuthorization: Bearer " + t.key + "\r\n\r\n"));
  std::string head = c.readUntil("\r\n\r\n", 5s);
  EXPECT_EQ(head.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << head;
  EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
  t.published("old", "hello");
  std::string body = c.readUntil("hello", 5s);
  EXPECT_EQ(body.rfind("{", 0), 0u) << "a chunk size before the first frame: " << body;
  EXPECT_EQ(body.find("\r\n"), std::string::npos) << body;

  std::string sse = rawExchange(t.server.port(), "GET /old/%73se?poll=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                                 "Authorization: Bearer " + t.key + "\r\n\r\n");
  EXPECT_NE(sse.find("Content-Type: text/event-stream"), std::string::npos) << sse;
}

TEST(TopicStreams, KeepaliveInBothModes) {
  Topics t(Env{{"TOLVERN_KEEPALIVE_INTERVAL", "100ms"}});
  ASSERT_TRUE(t.server.ready());
  StreamReader sse(t.server.port(), "/k/sse", t.key), lines(t.server.port(), "/k/json", t.key);
  EXPECT_EQ(sse.frame().value_or("none"), ": connected\n\n");
  EXPECT_EQ(sse.frame().value_or("none"), ": keepalive\n\n");
  EXPECT_EQ(sse.frame().value_or("none"), ": keepalive\n\n");
  ASSERT_TRUE(lines.frame());
  std::set<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    auto frame = lines.frame();
    ASSERT_TRUE(frame);
    Value k = Value::parse(*frame);
    EXPECT_EQ(keysOf(k), (std::vector<std::string>{"event", "id", "time", "topic"})) << *frame;
    EXPECT_EQ(k["event"], "keepalive");
    EXPECT_EQ(k["topic"], "k");
    ids.insert(k["id"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), 2u) << "every keepalive carries a fresh id";
}

// A replay is read from the database a page at a time as its stream drains:
// subscribers that never read hold a page each, not their whole replay, and
// one that reads gets every message once, in order.
TEST(TopicStreams, AReplayIsReadInPagesAsItsStreamDrains) {
  // The sanitizer's quarantine would hold freed pages back, which a build
  // without it does not.
  Topics t(Env{{"ASAN_OPTIONS", "quarantine_size_mb=0"}});
  ASSERT_TRUE(t.server.ready());
  const std::string body(60 * 1024, 'r');
  std::vector<std::string> ids;
  for (int i = 0; i < 150; ++i) ids.push_back(t.published("big", body)["id"].get<std::string>());
  const long before = rssKiB(t.server.process().pid());
  {
    std::vector<std::unique_ptr<StreamReader>> stalled;  // 9 MiB of replay each
    for (int i = 0; i < 10; ++i)
      stalled.push_back(std::make_unique<StreamReader>(t.server.port(), "/big/json?since=all", t.key, /*rcvbuf=*/4096));
    std::this_thread::sleep_for(500ms);
    const long grown = rssKiB(t.server.process().pid()) - before;
    EXPECT_LT(grown, 24 * 1024) << "KiB held by ten replays that are not read";
  }
  StreamReader reader(t.server.port(), "/big/json?since=all&poll=1", t.key);
  std::vector<std::string> got;
  while (auto frame = reader.frame()) got.push_back(StreamReader::idOf(*frame));
  EXPECT_EQ(got, ids);
}

// The most a stalled stream can hold outside its queue is about the server's
// largest send buffer: publish well beyond that and the queue's 64.
int stalledPublishes(size_t frame) {
  std::ifstream f("/proc/sys/net/ipv4/tcp_wmem");
  size_t lo = 0, def = 0, max = 4 << 20;
  f >> lo >> def >> max;
  return static_cast<int>(max / frame) + 64 + 40;
}

TEST(TopicStreams, AStalledSubscriberLosesMessagesBeyond64) {
  // Publishing megabytes can outlast the 30 s between keepalives on a loaded
  // machine; here every frame read must be a message.
  Topics t(Env{{"TOLVERN_KEEPALIVE_INTERVAL", "1h"}});
  ASSERT_TRUE(t.server.ready());
  StreamReader stalled(t.server.port(), "/slow/sse", t.key, /*rcvbuf=*/4096);
  StreamReader reader(t.server.port(), "/slow/sse", t.key);
  ASSERT_TRUE(stalled.frame());
  ASSERT_TRUE(reader.frame());
  const std::string body(65536, 'z');
  const int n = stalledPublishes(body.size());
  std::vector<std::string> ids;
  // The reader keeps up; the stalled stream reads nothing meanwhile, and no
  // publish waits for it.
  for (int i = 0; i < n; ++i) {
    auto r = t.publish("/slow", body);
    ASSERT_EQ(r.status, 200) << r.body;
    ids.push_back(r.body.substr(std::string_view(R"({"id":")").size(), 18));
    EXPECT_EQ(StreamReader::idOf(reader.frame().value_or("")), ids.back());
  }
  std::vector<std::string> got;
  while (auto f = stalled.frame(1s)) got.push_back(StreamReader::idOf(*f));
  ASSERT_GE(got.size(), 64u);
  ASSERT_LT(got.size(), ids.size()) << "nothing was dropped; the test did not stall the stream";
  // Until its queue first overflows the stream loses nothing; after that,
  // what it still gets comes in publishing order and never twice (the
  // kernel's send buffer may grow meanwhile and take later messages in).
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 64),
            std::vector<std::string>(ids.begin(), ids.begin() + 64))
      << "a stalled stream keeps the oldest messages";
  size_t at = 0;
  for (const auto& id : got) {
    while (at < ids.size() && ids[at] != id) ++at;
    ASSERT_LT(at, ids.size()) << "message " << id << " came out of publishing order or twice";
    ++at;
  }
  Value next = t.published("slow", "again");
  EXPECT_EQ(StreamReader::idOf(stalled.frame().value_or("")), next["id"]) << "the stream stays open after losses";
}

// Hundreds of subscribers of one topic, more than one run of the server's
// wakes takes on each I/O thread, in both modes: every one gets every
// message of a quick burst once and in publishing order, however the frames
// were gathered into writes.
TEST(TopicStreams, ManySubscribersGetEveryMessageOfABurstInOrder) {
  Topics t;
  ASSERT_TRUE(t.server.ready());
  constexpr int kSubscribers = 420, kMessages = 40;
  std::vector<std::unique_ptr<StreamReader>> readers;
  for (int i = 0; i < kSubscribers; ++i) {
    readers.push_back(std::make_unique<StreamReader>(t.server.port(), i % 4 ? "/many/sse" : "/many/json", t.key));
    ASSERT_EQ(readers.back()->status(), 200) << "subscriber " << i;
  }
  for (auto& r : readers) ASSERT_TRUE(r->frame()) << "no greeting";
  std::vector<std::string> ids;
  for (int i = 0; i < kMessages; ++i)
    ids.push_back(t.published("many", "burst " + std::to_string(i))["id"].get<std::string>());
  for (int i = 0; i < kSubscribers; ++i) {
    std::vector<std::string> got;
    while (got.size() < ids.size()) {
      auto f = readers[i]->frame();
      if (!f) break;
      if (auto id = StreamReader::idOf(*f); !id.empty()) got.push_back(id);  // keepalives aside
    }
    ASSERT_EQ(got, ids) << "subscriber " << i;
  }
}

TEST(TopicHistory, OldestFirstAtMost200) {
  Topics t;
  ASSERT_TRUE(t.server.ready());
  std::vector<std::string> ids;
  for (int i = 0; i < 201; ++i) ids.push_back(t.published("h", std::to_string(i))["id"].get<std::string>());
  t.published("other");
  struct Case {
    std::string target;
    size_t count;
  };
  const Case cases[] = {
      {"/api/v1/topics/h/messages", 200},
      {"/api/v1/topics/h/messages?since=abc", 200},
      {"/api/v1/topics/h/messages?since=-99999999999999999999", 200},
      {"/api/v1/topics/h/messages?since=99999999999999999999", 0},
      {"/api/v1/topics/nobody/messages", 0},
      {"/api/v1/topics/bad.name/messages", 0},
  };
  for (const auto& c : cases) {
    auto r = t.history(c.target);
    ASSERT_EQ(r.status, 200) << c.target;
    Value list = json(r);
    ASSERT_TRUE(list.is_array()) << r.body;
    ASSERT_EQ(list.size(), c.count) << c.target;
    for (size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i]["id"], ids[i]) << c.target;
      EXPECT_EQ(list[i]["event"], "") << c.target;
    }
  }
}

TEST(TopicShutdown, SigtermEndsOpenStreamsAndExitsZero) {
  Topics t;
  ASSERT_TRUE(t.server.ready());
  StreamReader sse(t.server.port(), "/s/sse", t.key), lines(t.server.port(), "/s/json?since=all", t.key);
  ASSERT_TRUE(sse.frame());
  ASSERT_TRUE(lines.frame());
  ASSERT_TRUE(t.server.process().signal(SIGTERM));
  EXPECT_TRUE(sse.ended()) << "the event stream did not end";
  EXPECT_TRUE(lines.ended()) << "the JSON lines stream did not end";
  EXPECT_TRUE(sse.closedByServer());
  auto status = t.server.process().wait(20s);
  ASSERT_TRUE(status.has_value()) << "still running 20 s after SIGTERM";
  EXPECT_EQ(*status, 0) << t.server.process().stderrText();
}

}  // namespace
}  // namespace e2e
