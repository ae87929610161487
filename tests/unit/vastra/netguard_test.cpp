// Tests of the outbound address guard: the blocked ranges both ways, the
// connection rule over resolved candidates, the TCP connection function on
// loopback, and the guarded libcurl settings against a real receiver (refused
// loopback, a name that resolves to loopback, a blocked first address, no
// redirects, no proxy).
#include "vastra/netguard/netguard.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/http_receiver.h"

namespace vastra::netguard {
namespace {

using testsupport::HttpReceiver;
using testsupport::Reply;

// Checks an address filter for outgoing connections at several levels: the rule for one address,
// the choice among resolved candidates, a plain TCP dial and a libcurl transfer. The first two
// open no connection, while the dial and transfer tests use listeners on loopback. Loopback is
// itself blocked, so a case that has to connect either allows private addresses or passes a rule
// of its own that blocks a different address. Connection counts and lists of dialled addresses
// show that a refusal comes before any contact, not after it.
TEST(Blocked, Table) {
  struct Case {
    const char* ip;
    bool blocked;
  };
  const Case cases[] = {
      // loopback, private, link-local, the further ranges
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"::1", true},
      {"10.1.2.3", true},
      {"172.31.255.255", true},
      {"192.168.0.1", true},
      {"169.254.169.254", true},
      {"100.64.0.1", true},
      {"198.19.0.1", true},
      {"255.255.255.255", true},
      {"0.0.0.0", true},
      {"0.1.2.3", true},
      {"192.0.0.8", true},
      {"240.0.0.1", true},
      {"::", true},
      {"fc00::1", true},
      {"fdff:ffff::1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"224.0.0.251", true},
      {"239.255.255.250", true},
      {"ff02::1", true},
      {"ff12::1", true},
      {"ff05::2", true},
      {"64:ff9b::a00:1", true},
      {"2001:db8::1", true},
      // IPv4-mapped addresses are judged as IPv4
      {"::ffff:10.0.0.1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:8.8.8.8", false},
      // IPv6 forms that carry an IPv4 address are judged by that address
      {"::127.0.0.1", true},
      {"::10.0.0.1", true},
      {"::8.8.8.8", false},
      {"::ffff:0:127.0.0.1", true},
      {"::ffff:0:169.254.169.254", true},
      {"::ffff:0:8.8.8.8", false},
      {"64:ff9b::127.0.0.1", true},
      {"2002:7f00:1::1", true},
      {"2002:a9fe:a9fe::", true},
      {"2002:c0a8:101:1::5", true},
      {"2002:808:808::1", false},
      {"2001:0:4136:e378:8000:63bf:80ff:fffe", true},  // client 127.0.0.1
      {"2001:0:4136:e378:8000:63bf:f5ff:fff6", true},  // client 10.0.0.9
      {"2001:0:4136:e378:8000:63bf:f7f7:f7f7", false},  // client 8.8.8.8
      // ... by the whole IPv4 rule, the further ranges too
      {"::100.100.100.200", true},
      {"::ffff:0:198.18.0.1", true},
      {"2002:6464:64c8::", true},
      {"2001:0:7f00:1::", true},  // client 255.255.255.255
      // just outside each range, and ordinary public addresses
      {"172.32.0.1", false},
      {"172.15.255.255", false},
      {"8.8.8.8", false},
      {"203.0.113.5", false},
      {"100.128.0.1", false},
      {"198.20.0.1", false},
      {"192.0.1.1", false},
      {"11.0.0.1", false},
      {"223.255.255.255", false},
      {"2606:4700::1111", false},
      {"fe00::1", false},
      {"fec0::1", false},
      {"2001:db9::1", false},
      {"64:ff9b:1::1", false},
  };
  for (const auto& c : cases) {
    auto ip = ParseIP(c.ip);
    // Stops before an empty result is dereferenced if a row's text does not parse.
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(Blocked(*ip), c.blocked) << c.ip;
  }
}

TEST(Blocked, SocketAddresses) {
  sockaddr_in6 mapped{};
  mapped.sin6_family = AF_INET6;
  ASSERT_EQ(inet_pton(AF_INET6, "::ffff:192.168.1.1", &mapped.sin6_addr), 1);
  EXPECT_TRUE(Blocked(reinterpret_cast<sockaddr*>(&mapped)));
  sockaddr_in pub{};
  pub.sin_family = AF_INET;
  ASSERT_EQ(inet_pton(AF_INET, "8.8.4.4", &pub.sin_addr), 1);
  EXPECT_FALSE(Blocked(reinterpret_cast<sockaddr*>(&pub)));
  // A family that carries no IP address cannot be judged, so it counts as blocked rather than let
  // through.
  sockaddr unix{};
  unix.sa_family = AF_UNIX;
  EXPECT_TRUE(Blocked(&unix));
}

std::vector<IP> ips(std::initializer_list<const char*> texts) {
  std::vector<IP> out;
  // Dereferences without a check, so the texts must be valid addresses.
  for (const char* t : texts) out.push_back(*ParseIP(t));
  return out;
}

// The rule over candidates, with a connector that connects only where the
// case says an address answers, so that public addresses never leave the
// machine.
TEST(ConnectionRule, Table) {
  struct Case {
    const char* name;
    std::vector<IP> candidates;
    bool allowPrivate;
    std::vector<std::string> answering;
    std::string want;                  // the address connected to, or the error
    std::vector<std::string> dialled;  // in order
  };
  const Case cases[] = {
      {"internal then public that answers", ips({"10.0.0.1", "8.8.8.8"}), false, {"8.8.8.8"}, "8.8.8.8", {"8.8.8.8"}},
      {"internal then public that does not answer",
       ips({"10.0.0.1", "8.8.8.8"}),
       false,
       {},
       std::string(kRefused),
       {"8.8.8.8"}},
      {"public that fails, then internal",
       ips({"8.8.8.8", "127.0.0.1"}),
       false,
       {},
       std::string(kRefused),
       {"8.8.8.8"}},
      {"only internal", ips({"127.0.0.1", "::1"}), false, {"127.0.0.1", "::1"}, std::string(kRefused), {}},
      {"only internal, allowed", ips({"127.0.0.1", "::1"}), true, {"::1"}, "::1", {"127.0.0.1", "::1"}},
      {"public ones all failing: the last error",
       ips({"8.8.8.8", "1.1.1.1"}),
       false,
       {},
       "failed 1.1.1.1",
       {"8.8.8.8", "1.1.1.1"}},
      {"no candidates", {}, false, {}, std::string(kNoAddresses), {}},
      {"no candidates, allowed", {}, true, {}, std::string(kNoAddresses), {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> dialled;
    std::string connectedTo;
    auto got = connectFirst(c.candidates, 443, c.allowPrivate,
                            [&](const IP& ip, uint16_t port) -> tl::expected<int, std::string> {
                              EXPECT_EQ(port, 443);
                              dialled.push_back(ip.str());
                              for (const auto& a : c.answering) {
                                if (a == ip.str()) {
                                  connectedTo = a;
                                  // Any number serves as the descriptor, since the test looks only
                                  // at whether a value came back.
                                  return 7;
                                }
                              }
                              return tl::unexpected("failed " + ip.str());
                            });
    // One column covers both outcomes: the address on success, the error text otherwise.
    EXPECT_EQ(got ? connectedTo : got.error(), c.want) << c.name;
    EXPECT_EQ(dialled, c.dialled) << c.name;
  }
}

// A listening socket on 127.0.0.1 that accepts nothing by itself.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the kernel picks a free one at bind, and getsockname then reads it
    // back into the same structure.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The kernel completes connections into this queue by itself, so a client can connect before
    // anyone calls accept.
    EXPECT_EQ(::listen(fd, 8), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
};

TEST(Dial, LoopbackByAddressAndByName) {
  Listener l;
  const std::string port = std::to_string(l.port);
  auto toLoopback = [](const std::string& host) -> tl::expected<std::vector<IP>, std::string> {
    if (host == "inside.test") return ips({"127.0.0.1"});
    if (host == "empty.test") return std::vector<IP>{};
    return tl::unexpected("lookup " + host + ": no such host");
  };
  struct Case {
    std::string address;
    bool allowPrivate;
    std::string wantError;  // empty: connected
  };
  const Case cases[] = {
      {"127.0.0.1:" + port, false, std::string(kRefused)},
      {"127.0.0.1:" + port, true, ""},
      {"inside.test:" + port, false, std::string(kRefused)},
      {"inside.test:" + port, true, ""},
      {"[::ffff:127.0.0.1]:" + port, false, std::string(kRefused)},
      {"empty.test:" + port, true, std::string(kNoAddresses)},
      {"nowhere.test:" + port, true, "lookup nowhere.test: no such host"},
      {"127.0.0.1", true, "address 127.0.0.1: missing port in address"},
      {"::1:80", true, "address ::1:80: too many colons in address"},
      {"127.0.0.1:http", true, "dial tcp 127.0.0.1:http: unknown port"},
  };
  for (const auto& c : cases) {
    auto got = Dial(c.address, {.allowPrivate = c.allowPrivate}, toLoopback);
    if (c.wantError.empty()) {
      ASSERT_TRUE(got) << c.address << ": " << got.error();
      // Does not wait, because the connection is already queued when Dial returns. Taking it also
      // empties the queue for the next row.
      int peer = ::accept(l.fd, nullptr, nullptr);
      EXPECT_GE(peer, 0) << c.address;
      ::close(peer);
      ::close(*got);
    } else {
      ASSERT_FALSE(got) << c.address;
      EXPECT_EQ(got.error(), c.wantError) << c.address;
    }
  }
}

TEST(Dial, ClosedPortGivesTheDialError) {
  int port;
  {
    // Closing the listener at the end of this scope leaves a port number that was just in use and
    // now has nothing listening, so connecting to it is refused by the kernel.
    Listener l;
    port = l.port;
  }
  auto got = Dial("127.0.0.1:" + std::to_string(port), {.allowPrivate = true}, nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
}

// One guarded transfer with libcurl's blocking interface.
struct Outcome {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string error;  // the guard's explanation, or libcurl's text
  // Stays empty when libcurl reports no address.
  std::string primaryIP;
};

// The guard is passed by reference because callers ask it afterwards whether it refused anything.
// Each resolve entry has the form host:port:address, with further addresses after commas, and
// gives libcurl the answer for that name without DNS.
Outcome fetch(const std::string& url, CurlGuard& guard, const std::vector<std::string>& resolve = {}) {
  CURL* easy = curl_easy_init();
  EXPECT_EQ(guard.apply(easy), CURLE_OK);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_slist* entries = nullptr;
  for (const auto& r : resolve) entries = curl_slist_append(entries, r.c_str());
  curl_easy_setopt(easy, CURLOPT_RESOLVE, entries);
  // Drops the body. Returning the full size tells libcurl that everything was taken; a smaller
  // number would abort the transfer. The plus sign turns the lambda into a function pointer, which
  // a variadic call needs.
  curl_easy_setopt(
      easy, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
  Outcome out;
  out.code = curl_easy_perform(easy);
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &out.status);
  char* ip = nullptr;
  // The text belongs to the handle, so it is copied before the cleanup below.
  if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip) out.primaryIP = ip;
  // Has to come before the cleanup too, as the guard is given the handle.
  out.error = guard.explain(easy, out.code).value_or(curl_easy_strerror(out.code));
  curl_easy_cleanup(easy);
  // libcurl does not copy this list, so it is freed only once the handle is gone.
  curl_slist_free_all(entries);
  return out;
}

bool onlyTwo(const sockaddr* a) { return FromSockaddr(a)->str() == "127.0.0.2"; }

class GuardedCurl : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  // Built anew for each test, so connection counts start at zero.
  HttpReceiver rx;
};

TEST_F(GuardedCurl, RefusesLoopbackByAddressAndByName) {
  const int port = rx.listen(Reply{});
  const std::string p = std::to_string(port);
  struct Case {
    std::string url;
    std::vector<std::string> resolve;
  };
  const Case cases[] = {
      {HttpReceiver::url(port), {}},
      {"http://rebind.test:" + p + "/", {"rebind.test:" + p + ":127.0.0.1"}},
      {"http://localhost:" + p + "/", {}},
      {"http://[::ffff:127.0.0.1]:" + p + "/", {}},
  };
  for (const auto& c : cases) {
    // A new guard for each row, so that refusedAny speaks of this transfer alone.
    CurlGuard guard(false);
    Outcome o = fetch(c.url, guard, c.resolve);
    EXPECT_EQ(o.code, CURLE_COULDNT_CONNECT) << c.url;
    EXPECT_EQ(o.error, kRefused) << c.url;
    EXPECT_TRUE(guard.refusedAny()) << c.url;
  }
  // Shows that the refusal came before connecting, not by dropping an open connection.
  EXPECT_EQ(rx.connections(port), 0u);

  // The same name and port succeed once private addresses are allowed, so the guard, not the
  // setup, caused the failures above.
  CurlGuard allowed(true);
  Outcome o = fetch("http://rebind.test:" + p + "/", allowed, {"rebind.test:" + p + ":127.0.0.1"});
  EXPECT_EQ(o.code, CURLE_OK) << o.error;
  EXPECT_EQ(o.status, 200);
  EXPECT_EQ(rx.connections(port), 1u);
}

// libcurl goes on to the next address after a refused one; with none left
// that connects, the refusal is the error.
TEST_F(GuardedCurl, BlockedFirstAddressThenTheNext) {
  const int port = rx.listen(Reply{});
  const std::string p = std::to_string(port);
  CurlGuard guard(false, &onlyTwo);
  Outcome o = fetch("http://two.test:" + p + "/", guard, {"two.test:" + p + ":127.0.0.2,127.0.0.1"});
  EXPECT_EQ(o.code, CURLE_OK) << o.error;
  EXPECT_EQ(o.status, 200);
  EXPECT_EQ(o.primaryIP, "127.0.0.1");
  // A refusal stays on record even when the transfer goes on to succeed at another address.
  EXPECT_TRUE(guard.refusedAny());

  int closed;
  {
    Listener l;
    closed = l.port;
  }
  const std::string c = std::to_string(closed);
  CurlGuard second(false, &onlyTwo);
  Outcome refused = fetch("http://two.test:" + c + "/", second, {"two.test:" + c + ":127.0.0.2,127.0.0.1"});
  EXPECT_EQ(refused.error, kRefused);
}

TEST_F(GuardedCurl, RedirectIsTheAnswerAndNoProxyIsUsed) {
  const int inside = rx.listen(Reply{});
  const int proxy = rx.listen(Reply{});
  const int redirecting =
      rx.listen(Reply{.status = "302 Found", .headers = {{"Location", HttpReceiver::url(inside, "/secret")}}});
  ::setenv("http_proxy", HttpReceiver::url(proxy).c_str(), 1);
  ::setenv("ALL_PROXY", HttpReceiver::url(proxy).c_str(), 1);
  // Private addresses are allowed here, so the address rule cannot be what keeps the transfer away
  // from the redirect target and the proxy; both run on loopback and would accept it.
  CurlGuard guard(true);
  Outcome o = fetch(HttpReceiver::url(redirecting), guard);
  ::unsetenv("http_proxy");
  ::unsetenv("ALL_PROXY");
  EXPECT_EQ(o.code, CURLE_OK) << o.error;
  // The redirect reaches the caller as the final answer, with its own status.
  EXPECT_EQ(o.status, 302);
  EXPECT_EQ(rx.connections(redirecting), 1u);
  EXPECT_EQ(rx.connections(inside), 0u);
  EXPECT_EQ(rx.connections(proxy), 0u);
}

TEST_F(GuardedCurl, OnlyHTTPAndHTTPS) {
  // With private addresses allowed, the failure has to come from the choice of protocols and not
  // from the address rule.
  CurlGuard guard(true);
  Outcome o = fetch("file:///etc/hostname", guard);
  EXPECT_EQ(o.code, CURLE_UNSUPPORTED_PROTOCOL);
}

}  // namespace
}  // namespace vastra::netguard
