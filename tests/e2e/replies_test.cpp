// Replies that cannot hoard memory, against the real executable: a thousand
// connections that never read the status data and a hundred that never read
// the alert list, over 50 MiB of planted text, keep the server's resident
// memory near what it was before them; the lists whose items carry long texts
// end at their room and say so; and a stream whose client reads nothing is
// closed after the write deadline while one that reads stays open.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "api_client.h"
#include "database.h"
#include "harness.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using platform::json::Value;

constexpr size_t kMiB = size_t{1} << 20;
// What one list reply may hold (tolvern::kMaxListBytes).
constexpr size_t kListRoom = 2 * kMiB;

// A client that sends one request and then reads nothing. Its kernel buffers
// are kept small (a small receive buffer and small segments), so that the
// server's reply waits in the server after a hundred KiB or so rather than
// in the kernel: the test measures the server, and a thousand such sockets
// stay light on the machine.
class Stalled {
 public:
  Stalled(int port, const std::string& request) {
    fd_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int rcvbuf = 4096, mss = 536;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    sent_ = ::send(fd_.get(), request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  }
  bool sent() const { return sent_; }
  // Something has come back (or the server closed), without reading it.
  bool answered() const {
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  // Reads until the server closes or the timeout; gives what came, and
  // whether the close came.
  std::pair<std::string, bool> drain(std::chrono::milliseconds timeout) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_.get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {got, false};
      char buf[65536];
      ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n <= 0) return {got, true};
      got.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  UniqueFd fd_;
  bool sent_ = false;
};

// Lets this process open `n` more descriptors; false when its hard limit is
// too low for that.
bool roomForDescriptors(rlim_t n) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  return lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= n + 256;
}

// A server with a first administrator, an API key of theirs and the
// database file beside it.
struct Planted {
  Server server;
  std::string key;
  std::unique_ptr<Api> api;
  std::unique_ptr<Database> db;

  explicit Planted(Env extra = {}) : server({.env = adminEnv(std::move(extra))}) {
    if (!server.ready()) return;
    key = newKey(Api(server, cookie(signIn(server, kAdminEmail, kAdminPassword))));
    api = std::make_unique<Api>(server, bearer(key));
    db = std::make_unique<Database>(server);
  }
  // `count` firing alerts "big1" … with details of `detail` random hex
  // digits, "big1" the oldest.
  void plantAlerts(int count, size_t detail) {
    db->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" + std::to_string(count) +
             ") INSERT INTO alerts (id, key, source, summary, detail, severity, status, policy_id, step, next_at, "
             "created, updated, count) SELECT 'big' || i, 'ext:big' || i, 'test', 'disk full', hex(randomblob(" +
             std::to_string(detail / 2) + ")), 'critical', 'firing', '', 0, 0, i, i, 1 FROM n");
  }
  // A public incident with `count` updates of `text` random hex digits each
  // on its public timeline.
  void plantPublicIncident(int count, size_t text) {
    auto declared = api->post("/api/v1/incidents", R"({"title":"Storage degraded","severity":"sev2"})");
    ASSERT_EQ(declared.status, 200) << declared.body;
    const std::string id = json(declared)["id"].get<std::string>();
    ASSERT_EQ(api->call("PATCH", "/api/v1/incidents/" + id, R"({"public":true})").status, 200);
    db->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" + std::to_string(count) +
             ") INSERT INTO events (scope, ref, time, kind, actor, text) SELECT 'incident-public', '" + id + "', " +
             std::to_string(unixNow()) + ", 'update', 'e2e', hex(randomblob(" + std::to_string(text / 2) +
             ")) FROM n");
  }
};

size_t countOf(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// The server's resident memory grows by little however many clients stop
// reading: the status data is one shared copy for all its readers, each
// alert list holds at most its room, and past the write budget the
// connections holding the most are closed. Without those, each status reader
// held its own 4 MiB and each alert list its own 46 MiB: gigabytes.
TEST(Replies, StalledReadersOfTheStatusAndTheAlertListStayBounded) {
  constexpr int kStatusReaders = 1000, kListReaders = 100;
  if (!roomForDescriptors(kStatusReaders + kListReaders)) GTEST_SKIP() << "too few descriptors allowed";
  // The sanitizer's quarantine would hold freed buffers back, which a build
  // without it does not.
  Planted p(Env{{"ASAN_OPTIONS", "quarantine_size_mb=0"}});
  ASSERT_TRUE(p.server.ready());
  // 50 MiB of text: 4 MiB of public updates on the status page, 46 MiB of
  // alert details. Rows planted in the file are held to no limit of new
  // texts, as rows stored before the limits are not.
  ASSERT_NO_FATAL_FAILURE(p.plantPublicIncident(16, 256 * 1024));
  p.plantAlerts(184, 256 * 1024);
  const std::string list = "/api/v1/alerts?limit=500";
  auto whole = get(p.server.url("/status.json"));
  ASSERT_EQ(whole.status, 200);
  ASSERT_GT(whole.body.size(), 4 * kMiB);
  auto alerts = p.api->get(list);
  ASSERT_EQ(alerts.status, 200);
  EXPECT_EQ(alerts.headers.get("X-Truncated"), "true");
  EXPECT_LE(alerts.body.size(), kListRoom + 3);
  ASSERT_GE(json(alerts).size(), 7u);
  EXPECT_EQ(json(alerts)[0]["id"], "big184") << "newest first";

  const pid_t pid = p.server.process().pid();
  const long before = rssKiB(pid);
  long peak = before;
  // The growth allowed: the status data's few builds and a thousand idle
  // connections, then at most the write budget (128 MiB) of alert lists and
  // what is being built. Measured: 22 MiB and 147 MiB in a release build,
  // 39 MiB and 154 MiB with the sanitizer. A server that copies the status
  // data into each reply passes the bound within its first hundred readers;
  // the test stops there rather than take gigabytes of the machine.
  constexpr long kStatusBoundKiB = 96 * 1024, kBoundKiB = 256 * 1024;
  auto over = [&] {
    peak = std::max(peak, rssKiB(pid));
    return peak - before > kBoundKiB;
  };
  std::vector<std::unique_ptr<Stalled>> readers;
  // Opens `n` readers sending `request`, then waits until every reader has
  // its reply under way (or was closed), looking at the memory all along.
  auto stall = [&](int n, const std::string& request) {
    for (int i = 0; i < n && !over(); ++i) {
      readers.push_back(std::make_unique<Stalled>(p.server.port(), request));
      ASSERT_TRUE(readers.back()->sent()) << "reader " << readers.size();
      if (i % 25 == 24) std::this_thread::sleep_for(10ms);  // let the server keep up
    }
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!over() && std::chrono::steady_clock::now() < deadline &&
           !std::all_of(readers.begin(), readers.end(), [](const auto& r) { return r->answered(); })) {
      std::this_thread::sleep_for(50ms);
    }
    for (int i = 0; i < 10 && !over(); ++i) std::this_thread::sleep_for(100ms);
  };
  ASSERT_NO_FATAL_FAILURE(stall(kStatusReaders, "GET /status.json HTTP/1.1\r\nHost: x\r\n\r\n"));
  const long afterStatus = peak;
  EXPECT_LT(afterStatus - before, kStatusBoundKiB) << "KiB grown under " << readers.size() << " status readers";
  ASSERT_NO_FATAL_FAILURE(
      stall(kListReaders, "GET " + list + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + p.key + "\r\n\r\n"));
  std::cout << "resident: " << before / 1024 << " MiB before, at most " << afterStatus / 1024 << " MiB with "
            << std::min<size_t>(readers.size(), kStatusReaders) << " stalled status readers, at most " << peak / 1024
            << " MiB with " << readers.size() << " in all\n";
  EXPECT_EQ(readers.size(), size_t{kStatusReaders + kListReaders}) << "stopped early";
  EXPECT_LT(peak - before, kBoundKiB) << "KiB grown under " << readers.size() << " stalled readers, from "
                                      << before << " KiB";

  // The server still answers, the status data whole.
  EXPECT_EQ(get(p.server.url("/healthz")).status, 200);
  EXPECT_EQ(get(p.server.url("/status.json")).body.size(), whole.body.size());
  EXPECT_EQ(countOf(p.server.process().stderrText(), "replies waiting for their clients hold more than 128 MiB"), 1u)
      << p.server.process().stderrText();
}

// Each list whose items carry long texts ends before the item that would
// take it past its room, in its own order, and says so; one that fits says
// nothing.
TEST(Replies, ListsWithLongTextsEndAtTheirRoom) {
  Planted p;
  ASSERT_TRUE(p.server.ready());
  p.plantAlerts(12, 256 * 1024);
  const std::string text = std::string(60 * 1024, 'm');
  std::vector<std::string> messages;
  for (int i = 0; i < 40; ++i) {
    auto r = post(p.server.url("/long"), text, bearer(p.key));
    ASSERT_EQ(r.status, 200) << r.body;
    messages.push_back(json(r)["id"].get<std::string>());
  }
  p.db->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<6) INSERT INTO docs (kind, id, "
             "body) SELECT 'incident', 'inc' || i, json_object('id', 'inc' || i, 'title', 'outage ' || i, 'severity', "
             "'sev2', 'status', 'investigating', 'summary', hex(randomblob(262144)), 'created', i) FROM n");
  p.db->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<100) INSERT INTO checks "
             "(monitor_id, time, ok, ms, detail) SELECT 'm1', i, 0, 1, hex(randomblob(16384)) FROM n");
  struct Case {
    std::string path;
    std::string first;  // the "id" (or "time") of the first item
    bool cut;
  };
  const Case cases[] = {
      {"/api/v1/alerts?status=all&limit=500", "big12", true},
      {"/api/v1/topics/long/messages", messages.front(), true},
      {"/api/v1/incidents", "inc6", true},
      {"/api/v1/monitors/m1/checks", "100", true},
      {"/api/v1/alerts?status=acked", "", false},
  };
  for (const auto& c : cases) {
    auto r = p.api->get(c.path);
    ASSERT_EQ(r.status, 200) << c.path;
    Value items = json(r);
    ASSERT_TRUE(items.is_array()) << c.path << ": " << r.body.substr(0, 200);
    EXPECT_EQ(r.headers.get("X-Truncated"), c.cut ? "true" : "") << c.path;
    EXPECT_LE(r.body.size(), kListRoom + 3) << c.path;
    if (!c.cut) continue;
    EXPECT_GT(r.body.size(), kListRoom / 2) << c.path << ": cut well before its room";
    ASSERT_FALSE(items.empty()) << c.path;
    const Value& first = items[0];
    EXPECT_EQ(first.contains("id") ? first["id"].get<std::string>() : std::to_string(first["time"].get<int64_t>()),
              c.first)
        << c.path;
  }
}

// A stream whose client takes nothing for the write deadline is closed; its
// neighbour that reads keeps its stream.
TEST(Replies, AStreamWhoseClientReadsNothingIsClosed) {
  Planted p(Env{{"TOLVERN_TEST_WRITE_TIMEOUT", "500ms"}, {"TOLVERN_KEEPALIVE_INTERVAL", "1h"}});
  ASSERT_TRUE(p.server.ready());
  const std::string request = "GET /s/sse HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + p.key + "\r\n\r\n";
  Stalled stalled(p.server.port(), request);
  RawConnection reader(p.server.port());
  ASSERT_TRUE(reader.send(request));
  ASSERT_NE(reader.readUntil(": connected\n\n", 5s).find(": connected"), std::string::npos);
  const std::string text(60 * 1024, 's');
  constexpr int kMessages = 8;  // more than the stalled client's kernel buffers take
  for (int i = 0; i < kMessages; ++i) {
    auto r = post(p.server.url("/s"), text, bearer(p.key));
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_NE(reader.readUntil(std::string(64, 's'), 5s).find("data: "), std::string::npos) << "message " << i;
    (void)reader.readUntil("\n\n", 5s);
  }
  std::this_thread::sleep_for(1500ms);  // the deadline, a sweep and a margin
  auto [got, closed] = stalled.drain(10s);
  EXPECT_TRUE(closed) << "a stream whose client read nothing outlived the write deadline";
  EXPECT_LT(countOf(got, "data: "), size_t{kMessages});
  auto r = post(p.server.url("/s"), "after", bearer(p.key));
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(reader.readUntil("after", 5s).find("after"), std::string::npos) << "the reading stream was closed";
}

}  // namespace
}  // namespace e2e
