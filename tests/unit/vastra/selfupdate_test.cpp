// The release check and installation against a real release server on
// loopback: versions, checksum lists, unpacking, the address rule, downloads
// with their limits, the check, whole passes (with a small shell script as
// the new binary and a restart that only records), and the automatic loop on
// a clock the test moves.
#include "vastra/selfupdate/selfupdate.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/release_server.h"
#include "support/temp_dir.h"

namespace vastra::selfupdate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Asset;
using testsupport::ReleaseServer;
using testsupport::TarEntry;

using testsupport::TempDir;

// A file that cannot be opened reads as "", so a comparison with expected content fails instead of
// throwing.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& content, mode_t mode = 0755) {
  // The temporary stream is closed at the end of this statement, so the content is on file before
  // the mode changes and before anything tries to run it.
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), mode);
}

std::string script(const std::string& output, int status = 0) {
  return "#!/bin/sh\necho '" + output + "'\nexit " + std::to_string(status) + "\n";
}

TEST(Versions, ParseAndCompare) {
  struct Case {
    const char* text;
    bool release;
    // Compared only when `release` is true.
    Version v;
  };
  // Leading zeros are accepted and read as decimal, so v01.2.3 is 1, 2, 3. A number too large for
  // its type is refused rather than wrapped round.
  const Case cases[] = {
      {"v0.1.4", true, {0, 1, 4}},  {"v01.2.3", true, {1, 2, 3}},  {"v10.20.30", true, {10, 20, 30}},
      {"v0.1.4-dev", false, {}},    {"0.1.4", false, {}},         {"v0.1", false, {}},
      {"v0.1.4.5", false, {}},      {"v0.1.4+build", false, {}},  {"v0.-1.4", false, {}},
      {"v0..4", false, {}},         {"v0.1.x", false, {}},        {"V0.1.4", false, {}},
      {"", false, {}},              {"v 0.1.4", false, {}},       {"v0.1.99999999999999999999", false, {}},
  };
  for (const auto& c : cases) {
    auto v = parseVersion(c.text);
    ASSERT_EQ(v.has_value(), c.release) << c.text;
    if (v) {
      EXPECT_TRUE(v->major == c.v.major && v->minor == c.v.minor && v->patch == c.v.patch) << c.text;
    }
  }

  struct Order {
    const char *a, *b;
    bool newer;
  };
  // The parts compare as numbers, from major to patch: 0.10.0 is newer than 0.9.9 although "10"
  // sorts before "9" as text. Equal versions are not newer, which is what stops a reinstall of the
  // running one.
  const Order orders[] = {{"v0.10.0", "v0.9.9", true}, {"v0.1.4", "v0.1.4", false}, {"v0.1.3", "v0.1.4", false},
                          {"v1.0.0", "v0.99.99", true}, {"v0.2.0", "v0.1.99", true}, {"v0.1.5", "v0.1.4", true}};
  for (const auto& o : orders) {
    // The dereferences need texts that parse, so only release versions may go in this table.
    EXPECT_EQ(newerThan(*parseVersion(o.a), *parseVersion(o.b)), o.newer) << o.a << " vs " << o.b;
  }
}

TEST(Checksums, DigestOfTheAsset) {
  const std::string asset = "tolvern_v0.2.0_linux_amd64.tar.gz";
  struct Case {
    const char* sums;
    std::optional<std::string> digest;
  };
  // The name must match to its last character, after at most one "*". The digest is returned in
  // lower case and its length is not examined here, which is why these short ones will do.
  const Case cases[] = {
      {"abc123  tolvern_v0.2.0_linux_amd64.tar.gz\n", "abc123"},
      {"ABCDEF *tolvern_v0.2.0_linux_amd64.tar.gz\n", "abcdef"},  // binary mode, capitals
      {"11  other.tar.gz\n22\ttolvern_v0.2.0_linux_amd64.tar.gz\r\n", "22"},
      {"aa  tolvern_v0.2.0_linux_amd64.tar.gz\nbb  tolvern_v0.2.0_linux_amd64.tar.gz", "bb"},  // the last counts
      {"aa  tolvern_v0.2.0_linux_amd64.tar.gz extra\n", std::nullopt},
      {"aa  tolvern_v0.2.0_linux_amd64.tar.gz.sig\n", std::nullopt},
      {"aa  **tolvern_v0.2.0_linux_amd64.tar.gz\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(digestFor(c.sums, asset), c.digest) << c.sums;
  // The published SHA-256 example for "abc".
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(DownloadProgress, PercentsAndQuarterLines) {
  std::vector<std::tuple<std::string, int, std::string>> got;
  DownloadProgress known([&](const std::string& s, int p, const std::string& l) { got.emplace_back(s, p, l); });
  // The percentages fit 6 + 80 * done / total, rounded down: 2.5 of 10 million gives 26 and the
  // full size 86, leaving the numbers on either side to the other steps of a pass. A line is sent
  // only when a new quarter is reached, so 2.6 million adds none.
  for (int64_t done : {100'000, 2'500'000, 2'600'000, 7'600'000, 10'000'000}) known(done, 10'000'000);
  const decltype(got) want = {{"downloading", 6, ""},
                              {"downloading", 26, "Downloaded 2.5 of 10.0 MB (25%)"},
                              {"downloading", 26, ""},
                              {"downloading", 66, "Downloaded 7.6 of 10.0 MB (76%)"},  // 50 and 75 at once: one line
                              {"downloading", 86, "Downloaded 10.0 of 10.0 MB (100%)"}};
  EXPECT_EQ(got, want);

  got.clear();
  DownloadProgress unknown([&](const std::string& s, int p, const std::string& l) { got.emplace_back(s, p, l); });
  // With a total of -1 or 0 there is nothing to divide by: the percentage is -1 and no line is
  // written.
  unknown(65536, -1);
  unknown(131072, 0);
  EXPECT_EQ(got, decltype(got)({{"downloading", -1, ""}, {"downloading", -1, ""}}));
}

TEST(Extract, TakesTheFirstRegularFileOneFolderDeep) {
  using E = std::vector<TarEntry>;
  struct Case {
    const char* what;
    E entries;
    // `ok` decides which of the two is meant.
    std::string want;  // the content, or the error
    bool ok;
  };
  // A leading "./" does not count as a folder. "../tolvern" and "/tolvern" have a single slash too
  // but are refused, and a link with the right name is passed over in favour of a regular file
  // after it.
  const Case cases[] = {
      {"one deep", E{{"pkg", "", TarEntry::folder}, {"pkg/README", "r"}, {"pkg/tolvern", "BIN"}}, "BIN", true},
      {"first wins", E{{"a/tolvern", "ONE"}, {"b/tolvern", "TWO"}}, "ONE", true},
      {"dot slash", E{{"./pkg/tolvern", "BIN"}}, "BIN", true},
      {"top level", E{{"tolvern", "BIN"}}, "no tolvern inside the archive", false},
      {"two deep", E{{"a/b/tolvern", "BIN"}}, "no tolvern inside the archive", false},
      {"other name", E{{"pkg/tolvern.exe", "BIN"}}, "no tolvern inside the archive", false},
      {"symlink", E{{"pkg/tolvern", "/bin/sh", TarEntry::symlink}, {"pkg2/tolvern", "REAL"}}, "REAL", true},
      {"parent", E{{"../tolvern", "EVIL"}}, "no tolvern inside the archive", false},
      {"absolute", E{{"/tolvern", "EVIL"}}, "no tolvern inside the archive", false},
  };
  for (const auto& c : cases) {
    auto got = extract(testsupport::tarGz(c.entries), "tolvern");
    ASSERT_EQ(got.has_value(), c.ok) << c.what << ": " << (got ? *got : got.error());
    EXPECT_EQ(c.ok ? *got : got.error(), c.want) << c.what;
  }
  // Half a compressed archive must give an error, not the part of the binary that could still be
  // unpacked.
  auto damaged = testsupport::tarGz({{"pkg/tolvern", std::string(100000, 'x')}});
  damaged.resize(damaged.size() / 2);
  EXPECT_FALSE(extract(damaged, "tolvern").has_value());
  EXPECT_FALSE(extract("not an archive", "tolvern").has_value());
}

TEST(Addresses, OnlyHttpsOrPlainHttpToLoopback) {
  const std::pair<const char*, bool> cases[] = {
      {"https://code.example.com/x", true},  {"http://127.0.0.1:8080/x", true}, {"http://127.9.9.9/x", true},
      {"http://localhost/x", true},          {"http://[::1]:99/x", true},       {"HTTP://LOCALHOST/x", true},
      {"http://example.com/x", false},       {"http://10.0.0.1/x", false},      {"http://0.0.0.0:99/x", false},
      {"http://127.0.0.1.nip.io/x", false},  {"ftp://127.0.0.1/x", false},     {"file:///etc/passwd", false},
      {"not a url", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(allowedURL(url).has_value(), ok) << url;
  EXPECT_EQ(allowedURL("http://example.com/x").error(),
            "not downloading from http://example.com/x: only https, or plain http to a loopback address, may deliver "
            "an update");
}

TEST(Download, LimitStatusRedirectsAndUserAgent) {
  testsupport::HttpReceiver rx;
  // The reply given here answers paths without a route of their own, such as /missing below.
  const int port = rx.listen({.status = "404 Not Found", .body = "nope"});
  const std::string base = testsupport::HttpReceiver::url(port, "");
  // The two bodies sit on either side of the limit: 1000 bytes pass a limit of 1000, and 1001 do
  // not.
  rx.route(port, "/exact", {.body = std::string(1000, 'a')});
  rx.route(port, "/over", {.body = std::string(1001, 'a')});
  rx.route(port, "/hop", {.status = "302 Found", .headers = {{"Location", "/exact"}}});
  rx.route(port, "/away", {.status = "301 Moved Permanently", .headers = {{"Location", "http://0.0.0.0:" + std::to_string(port) + "/exact"}}});
  rx.route(port, "/loop", {.status = "302 Found", .headers = {{"Location", "/loop"}}});
  const Context ctx;

  std::vector<std::pair<int64_t, int64_t>> seen;
  auto got = get(ctx, {}, base + "/exact", 1000, [&](int64_t d, int64_t t) { seen.emplace_back(d, t); });
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->size(), 1000u);
  ASSERT_FALSE(seen.empty());
  // The last progress call must report the whole size as done, or a progress display would stop
  // short of the end.
  EXPECT_EQ(seen.back(), std::make_pair(int64_t{1000}, int64_t{1000}));
  EXPECT_EQ(rx.requestsTo(port).back().header("User-Agent"), "pelmor-selfupdate");

  EXPECT_EQ(get(ctx, {}, base + "/over", 1000).error(), base + "/over is larger than 1000 bytes");
  EXPECT_EQ(get(ctx, {}, base + "/missing", 1000).error(), base + "/missing: 404 Not Found");
  // The Location is only a path, so it has to be resolved against the address that sent it.
  EXPECT_EQ(get(ctx, {}, base + "/hop", 1000).value(), std::string(1000, 'a'));
  // Taken just before the call, so that the difference counts its requests alone.
  const size_t before = rx.requestsTo(port).size();
  EXPECT_EQ(get(ctx, {}, base + "/away", 1000).error(),
            "not downloading from http://0.0.0.0:" + std::to_string(port) +
                "/exact: only https, or plain http to a loopback address, may deliver an update");
  EXPECT_EQ(rx.requestsTo(port).size(), before + 1);  // the redirect target was never asked
  EXPECT_EQ(get(ctx, {}, base + "/loop", 1000).error(), "GET " + base + "/loop: stopped after 10 redirects");
}

// A loopback peer that answers its connections in turn, each after `delay`,
// with the next of `replies` (whole HTTP replies), and then closes them.
class SlowPeer {
 public:
  // The socket is bound and listening before the thread starts. url() is therefore valid as soon
  // as the constructor returns, and a client that connects early waits in the kernel's queue.
  SlowPeer(std::vector<std::string> replies, std::chrono::milliseconds delay) : replies_(std::move(replies)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Binding with port 0 lets the kernel pick a free one; getsockname then writes the chosen port
    // back into `a`. The order matters, and || stops at the first call that fails.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "no listener";
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, delay] {
      // One connection is served per reply, so the replies must ask the client to close; a client
      // that kept the connection would never get the next one.
      for (const auto& reply : replies_) {
        pollfd p{listener_, POLLIN, 0};
        // The bound of 5 seconds lets the thread end, and with it the join in the destructor, when
        // an expected client never connects.
        if (::poll(&p, 1, 5000) != 1) return;
        int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::string request;
        char buf[4096];
        // Reads up to the blank line that ends the request header. A request may arrive in several
        // pieces, and a body is not waited for.
        while (request.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          request.append(buf, static_cast<size_t>(n));
        }
        std::this_thread::sleep_for(delay);
        (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);  // the client may have given up
        ::close(c);
      }
    });
  }
  ~SlowPeer() {
    // The join comes before the close because the thread still polls and accepts on the listener.
    thread_.join();
    ::close(listener_);
  }
  // The thread holds `this`, so the object must stay where it was built.
  SlowPeer(const SlowPeer&) = delete;
  SlowPeer& operator=(const SlowPeer&) = delete;

  [[nodiscard]] std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  std::vector<std::string> replies_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(Download, TheTimeLimitCoversTheWholeRedirectChain) {
  // Each answer comes within the limit; the two together do not.
  SlowPeer peer({"HTTP/1.1 302 Found\r\nLocation: /b\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                 "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"},
                400ms);
  // The answers come after about 400 and 800 ms. A limit of 600 ms started afresh for each request
  // would let both through; one for the whole chain runs out during the second.
  auto got = get(Context(), {.Timeout = 600ms}, peer.url("/a"), 1000);
  ASSERT_FALSE(got.has_value()) << "fetched " << *got;
  EXPECT_NE(got.error().find("timed out"), std::string::npos) << got.error();
}

// A release server with a tag, a target file and a pass configuration whose
// restart only records.
struct Fixture {
  ReleaseServer server;
  TempDir dir;
  // Built from `dir`, which therefore has to be declared before it.
  std::string target = dir.file("tolvern");
  // Filled by the hooks that config() hands out, in the order the pass calls them.
  std::vector<std::string> restarts, logs;
  std::vector<std::tuple<std::string, int, std::string>> reports;

  Fixture() { writeFile(target, "OLD BINARY"); }

  // The hooks keep a pointer to this fixture, so it must outlive each pass run with the
  // configuration.
  Config config(const std::string& current = "v0.1.4") {
    Config c;
    // The surplus slashes are there to be removed: the tests expect the plain address in the first
    // report and a single slash in the request path.
    c.ServerURL = server.url() + "//";
    c.Repo = "Marquil/tolvern";
    c.Name = "tolvern";
    c.CurrentVersion = current;
    c.OS = "linux";
    c.Arch = "amd64";
    c.Target = target;
    c.Log = [this](const std::string& l) { logs.push_back(l); };
    c.OnProgress = [this](const std::string& s, int p, const std::string& l) { reports.emplace_back(s, p, l); };
    // Unlike a real restart, which does not come back when it succeeds, this one returns, so the
    // pass runs on to its result and the test can look at it.
    c.Restart = [this](const std::string& path) -> Status {
      restarts.push_back(path);
      return {};
    };
    return c;
  }

  // Publishes `tag` with an archive holding `entries` and a checksum list:
  // `sums` of the archive's digest, or a plain list naming it.
  void publish(const std::string& tag, const std::vector<TarEntry>& entries,
               const std::function<std::string(const std::string& digest)>& sums = {}) {
    // Must equal the asset name the pass derives from Name, the tag, OS and Arch in config();
    // otherwise the release looks incomplete.
    const std::string name = "tolvern_" + tag + "_linux_amd64.tar.gz";
    const std::string archive = testsupport::tarGz(entries);
    const std::string digest = testsupport::sha256Hex(archive);
    server.publish("Marquil/tolvern", tag,
                   {{name, archive}, {"SHA256SUMS", sums ? sums(digest) : "0000  other.tar.gz\n" + digest + "  " + name + "\n"}});
  }

  // Checks for a left-over download beside the target as well as for the target's content.
  bool untouched() const { return readAll(target) == "OLD BINARY" && !fs::exists(dir.file(".tolvern.new")); }
};

TEST(CheckOnce, InstallsAVerifiedBinaryAndRestarts) {
  Fixture f;
  const std::string binary = script("tolvern v0.2.0");
  // The last matching line counts; binary mode and capitals are read.
  f.publish("v0.2.0",
            {{"tolvern_v0.2.0_linux_amd64", "", TarEntry::folder},
             {"tolvern_v0.2.0_linux_amd64/tolvern", binary, TarEntry::file, 0700}},
            [](std::string digest) {
              // `digest` is a copy, so it can be changed in place. The cast to unsigned char is
              // needed because toupper is undefined for negative values.
              for (auto& ch : digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
              return "AAAA  tolvern_v0.2.0_linux_amd64.tar.gz\n" + digest + " *tolvern_v0.2.0_linux_amd64.tar.gz\n";
            });
  auto r = CheckOnce(Context(), f.config());
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.tag, "v0.2.0");
  EXPECT_EQ(readAll(f.target), binary);
  struct stat st {};
  ASSERT_EQ(::stat(f.target.c_str(), &st), 0);
  // The archive entry has mode 0700, so 0755 shows that the installer sets the mode itself. The
  // mask also covers the set-user-ID, set-group-ID and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(fs::exists(f.dir.file(".tolvern.new")));
  EXPECT_EQ(readAll(f.dir.file(".tolvern.previous")), "OLD BINARY");  // kept for a rollback
  EXPECT_EQ(f.restarts, std::vector<std::string>{f.target});
  EXPECT_EQ(f.logs, (std::vector<std::string>{
                        "auto-update: v0.2.0 is available (running v0.1.4); downloading tolvern_v0.2.0_linux_amd64.tar.gz",
                        "auto-update: installed v0.2.0, restarting"}));
  // Nine reports are fixed and checked below; the tenth must come from the download's own
  // progress.
  ASSERT_GE(f.reports.size(), 10u);
  EXPECT_EQ(f.reports.front(), std::make_tuple(std::string("checking"), 2,
                                               "Checking " + f.server.url() + " for the newest release of tolvern"));
  std::vector<std::pair<std::string, int>> fixed;  // every report but the download's
  // How many progress reports a download makes depends on how its data arrives, so they are left
  // out. The one at 6 is kept, since it announces the download.
  for (const auto& [s, p, l] : f.reports) {
    if (s != "downloading" || p == 6) fixed.emplace_back(s, p);
  }
  EXPECT_EQ(fixed, (std::vector<std::pair<std::string, int>>{{"checking", 2},
                                                             {"checking", 5},
                                                             {"downloading", 6},
                                                             {"verifying", 88},
                                                             {"verifying", 90},
                                                             {"installing", 92},
                                                             {"installing", 94},
                                                             {"installing", 97},
                                                             {"restarting", 100}}));
  EXPECT_EQ(std::get<2>(f.reports.back()), "Installed v0.2.0; restarting into it");
  const auto reqs = f.server.requests();
  // The release description, the archive and the checksum list; only the place of the first is
  // checked.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/api/v1/repos/Marquil/tolvern/releases/latest");
}

TEST(CheckOnce, PassesThatInstallNothing) {
  struct Case {
    const char* what;
    const char* current;
    const char* tag;
    bool prerelease;
    const char* error;  // empty: "done" at 100
    // A running version that is not a release ends the pass before any request.
    bool asks;          // whether the server is asked at all
  };
  const Case cases[] = {
      {"same", "v0.1.4", "v0.1.4", false, "", true},
      {"older", "v0.1.4", "v0.1.3", false, "", true},
      {"prerelease", "v0.1.4", "v9.0.0", true, "", true},
      {"tag not a release", "v0.1.4", "v9.0.0-rc1", false, "", true},
      {"dev build", "v0.1.4-dev", "v9.0.0", false, "\"v0.1.4-dev\" is not a release version", false},
      {"no v", "0.1.4", "v9.0.0", false, "\"0.1.4\" is not a release version", false},
  };
  for (const auto& c : cases) {
    Fixture f;
    // The release has no assets, so a pass that went on to download would end in an error. The
    // empty error in the first rows shows that it stopped at the version.
    f.server.publish("Marquil/tolvern", c.tag, {}, c.prerelease);
    auto r = CheckOnce(Context(), f.config(c.current));
    EXPECT_EQ(r.error, c.error) << c.what;
    // The tag is filled in only when something was installed, not when a release was merely seen.
    EXPECT_EQ(r.tag, "") << c.what;
    EXPECT_EQ(f.server.requests().size(), c.asks ? 1u : 0u) << c.what;
    ASSERT_FALSE(f.reports.empty()) << c.what;
    if (*c.error == '\0') {
      EXPECT_EQ(f.reports.back(), std::make_tuple(std::string("done"), 100,
                                                  "Already on the newest release (" + std::string(c.current) + ")"));
    } else {
      EXPECT_EQ(f.reports.back(), std::make_tuple(std::string("failed"), -1, "Failed: " + std::string(c.error)));
    }
    EXPECT_TRUE(f.untouched()) << c.what;
  }
}

TEST(CheckOnce, FailuresKeepTheRunningFile) {
  const std::string good = script("tolvern v0.2.0");
  const std::string name = "tolvern_v0.2.0_linux_amd64.tar.gz";
  struct Case {
    const char* what;
    std::function<void(Fixture&)> setUp;
    // {URL} and {PORT} stand for values that are known only once the case's own server runs; they
    // are put in below.
    std::string error;
  };
  // The cases stop the pass at different stages, from reading the release to running the unpacked
  // binary. The body of kMetaLimit + 1 blanks is one byte over 1048576, so its size is reported
  // before anyone tries to parse it.
  const Case cases[] = {
      {"not listed",
       [&](Fixture& f) {
         f.publish("v0.2.0", {{"pkg/tolvern", good}}, [&](const std::string& d) { return d + "  " + name + ".sig\n"; });
       },
       "SHA256SUMS does not list " + name},
      {"no checksum list",
       [&](Fixture& f) { f.server.publish("Marquil/tolvern", "v0.2.0", {{name, testsupport::tarGz({{"pkg/tolvern", good}})}}); },
       "release v0.2.0 has no " + name + " with SHA256SUMS yet (it may still be building); will retry"},
      {"exits non-zero", [&](Fixture& f) { f.publish("v0.2.0", {{"pkg/tolvern", script("tolvern v0.2.0", 3)}}); },
       "the new binary failed its check, keeping the old one: exit status 3"},
      {"release JSON too large",
       [&](Fixture& f) { f.server.answerLatest("Marquil/tolvern", {.body = std::string(kMetaLimit + 1, ' ')}); },
       "checking for a new release: {URL}/api/v1/repos/Marquil/tolvern/releases/latest is larger than 1048576 bytes"},
      {"not the release JSON", [&](Fixture& f) { f.server.answerLatest("Marquil/tolvern", {.body = R"({"tag_name":7})"}); },
       "reading the latest release: \"tag_name\" is not a text"},
      {"archive over plain http elsewhere",
       [&](Fixture& f) {
         // The third value gives the asset a download address of its own, so the address rule has
         // to hold for addresses the server names, not just for the configured one.
         f.server.publish("Marquil/tolvern", "v0.2.0",
                          {{name, "", "http://0.0.0.0:" + std::to_string(f.server.port()) + "/x.tar.gz"},
                           {"SHA256SUMS", "aa  " + name + "\n"}});
       },
       "not downloading from http://0.0.0.0:{PORT}/x.tar.gz: only https, or plain http to a loopback address, may "
       "deliver an update"},
  };
  for (const auto& c : cases) {
    Fixture f;
    c.setUp(f);
    auto r = CheckOnce(Context(), f.config());
    std::string want = c.error;
    // 5 and 6 are the lengths of "{URL}" and "{PORT}".
    if (auto at = want.find("{URL}"); at != std::string::npos) want.replace(at, 5, f.server.url());
    if (auto at = want.find("{PORT}"); at != std::string::npos) want.replace(at, 6, std::to_string(f.server.port()));
    EXPECT_EQ(r.error, want) << c.what;
    // The script that exits with 3 had already been written out and run, so its file must have
    // been removed again.
    EXPECT_TRUE(f.untouched()) << c.what;
    EXPECT_TRUE(f.restarts.empty()) << c.what;
  }

  // The release itself is good, so only the operating system can stop this pass.
  Fixture windows;
  windows.publish("v0.2.0", {{"pkg/tolvern", good}});
  auto cfg = windows.config();
  cfg.OS = "windows";
  EXPECT_EQ(CheckOnce(Context(), cfg).error, "auto-update is not supported on Windows");
}

TEST(CheckOnce, AFailedRestartStillReportsTheInstalledTag) {
  Fixture f;
  f.publish("v0.2.0", {{"pkg/tolvern", script("tolvern v0.2.0")}});
  auto cfg = f.config();
  // No Pending path is set, so the binary is already in place when the restart fails. That is why
  // the tag is still reported, together with an error.
  cfg.Restart = [](const std::string&) -> Status { return tl::unexpected(std::string("exec: no")); };
  auto r = CheckOnce(Context(), cfg);
  EXPECT_EQ(r.tag, "v0.2.0");
  EXPECT_EQ(r.error, "installed v0.2.0 but could not restart into it (it will start with the next restart): exec: no");
  EXPECT_EQ(readAll(f.target), script("tolvern v0.2.0"));
}

TEST(CheckOnce, TwoPassesNeverInstallAtTheSameTime) {
  Fixture f;
  f.publish("v0.2.0", {{"pkg/tolvern", script("tolvern v0.2.0")}});
  std::atomic<int> inside{0}, most{0};
  auto cfg = f.config();
  // The fixture's own hooks append to plain vectors, which two threads must not do at once, so all
  // three are replaced.
  cfg.Restart = [](const std::string&) -> Status { return {}; };
  cfg.Log = {};
  cfg.OnProgress = {};
  cfg.Verify = [&](const std::string& path, const std::string& tag) {
    // If the second pass got in here before the first had left, ++inside would give 2 and `most`
    // would keep it.
    most = std::max(most.load(), ++inside);
    std::this_thread::sleep_for(100ms);  // while the other pass has its archive
    auto ok = verifyRuns(path, "tolvern", tag);
    --inside;
    return ok;
  };
  // Sized beforehand, so each thread writes its own element and nothing is moved.
  std::vector<InstallResult> results(2);
  std::thread a([&] { results[0] = CheckOnce(Context(), cfg); });
  std::thread b([&] { results[1] = CheckOnce(Context(), cfg); });
  a.join();
  b.join();
  EXPECT_EQ(most.load(), 1);
  // Neither pass may fail for having had to wait for the other.
  for (const auto& r : results) EXPECT_EQ(r.error, "");
  EXPECT_EQ(readAll(f.target), script("tolvern v0.2.0"));
  EXPECT_FALSE(fs::exists(f.dir.file(".tolvern.new")));
}

TEST(CheckOnce, WithARecordTheNewBinaryWaitsBesideTheTargetUntilItServes) {
  Fixture f;
  const std::string binary = script("tolvern v0.2.0");
  f.publish("v0.2.0", {{"pkg/tolvern", binary}});
  auto cfg = f.config();
  // Setting this path changes the course of the pass: the new binary stays under its trial name, a
  // record is written, and the restart gets the trial path instead of the target.
  cfg.Pending = f.dir.file("pending.json");
  cfg.Trigger = "manual";
  // A fixed clock, so the time in the record can be compared exactly.
  cfg.Now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)); };
  auto r = CheckOnce(Context(), cfg);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.tag, "v0.2.0");
  EXPECT_EQ(r.release, "v0.2.0");
  // The target still holds the running binary: whatever starts it before the
  // new one has served starts the old one.
  EXPECT_EQ(readAll(f.target), "OLD BINARY");
  const std::string trial = f.dir.file(".tolvern.new");
  EXPECT_EQ(readAll(trial), binary);
  EXPECT_EQ(f.restarts, std::vector<std::string>{trial});
  auto record = readPending(cfg.Pending);
  // readPending has three outcomes: an error, no record, or a record. The first assertion rules
  // out the error, the next one the missing record.
  ASSERT_TRUE(record.has_value()) << record.error();
  ASSERT_TRUE(record->has_value());
  const Pending& p = **record;
  EXPECT_EQ(p.from, "v0.1.4");
  EXPECT_EQ(p.to, "v0.2.0");
  EXPECT_EQ(p.target, f.target);
  EXPECT_EQ(p.trial, trial);
  EXPECT_EQ(p.previous, f.dir.file(".tolvern.previous"));
  EXPECT_EQ(p.time, 1700000000);
  // The pass itself does not count as a start.
  EXPECT_EQ(p.starts, 0);
  EXPECT_EQ(p.failure, "");
  EXPECT_EQ(p.trigger, "manual");
  EXPECT_EQ(std::get<0>(f.reports[f.reports.size() - 2]), "installing");
  EXPECT_EQ(std::get<2>(f.reports[f.reports.size() - 2]), "Starting v0.2.0; it replaces " + f.target + " once it serves");

  // A restart that cannot happen takes the record and the new file away.
  Fixture g;
  g.publish("v0.2.0", {{"pkg/tolvern", binary}});
  // Replaces the whole configuration, hooks included; those from before would still write to `f`.
  cfg = g.config();
  cfg.Pending = g.dir.file("pending.json");
  cfg.Restart = [](const std::string&) -> Status { return tl::unexpected(std::string("exec: no")); };
  r = CheckOnce(Context(), cfg);
  // Without a record a failed restart still reports the tag, as the binary is in place by then.
  // Here the target was not replaced, so nothing counts as installed.
  EXPECT_EQ(r.tag, "");
  EXPECT_EQ(r.error, "could not restart into v0.2.0, keeping v0.1.4: exec: no");
  EXPECT_TRUE(g.untouched());
  EXPECT_FALSE(fs::exists(cfg.Pending));
}

TEST(CheckOnce, ASkippedOrRefusedReleaseDownloadsNothing) {
  Fixture f;
  f.publish("v0.2.0", {{"pkg/tolvern", script("tolvern v0.2.0")}});
  auto cfg = f.config();
  std::vector<std::string> asked;
  // A text returned from Skip is the reason for not installing. It ends the pass as "done" without
  // an error, whereas a text from Refuse becomes the error.
  cfg.Skip = [&](const std::string& tag) {
    asked.push_back(tag);
    return std::string("it was rolled back");
  };
  auto r = CheckOnce(Context(), cfg);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.tag, "");
  EXPECT_EQ(asked, std::vector<std::string>{"v0.2.0"});
  EXPECT_EQ(f.reports.back(), std::make_tuple(std::string("done"), 100, std::string("Not installing v0.2.0: it was rolled back")));
  EXPECT_EQ(f.logs.back(), "auto-update: not installing v0.2.0: it was rolled back");
  // Only the release description was asked for.
  EXPECT_EQ(f.server.requests().size(), 1u);
  EXPECT_TRUE(f.untouched());

  // An empty reason lets the pass go on; a refusal ends it before any
  // download, naming the release it went for.
  cfg.Skip = [](const std::string&) { return std::string(); };
  cfg.Refuse = [] { return std::string("The folder is not writable."); };
  r = CheckOnce(Context(), cfg);
  EXPECT_EQ(r.error, "The folder is not writable.");
  // `release` names what the pass went for, even when nothing was installed and `tag` would be
  // empty.
  EXPECT_EQ(r.release, "v0.2.0");
  // The server counts on from the first pass, so this one made a single request too.
  EXPECT_EQ(f.server.requests().size(), 2u);
  EXPECT_TRUE(f.untouched());
  EXPECT_TRUE(f.restarts.empty());
}

TEST(Pending, TheRecordReadsBackAndATrialThatServedTakesTheTargetsPlace) {
  TempDir dir;
  const std::string path = dir.file("pending.json");
  auto none = readPending(path);
  // A missing file is the normal state with no update under way, so it gives an empty result and
  // not an error.
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // Valid JSON that lacks most of the fields; it must be refused, not filled up with defaults.
  writeFile(path, "{\"from\":\"v0.1.4\"}", 0600);
  auto broken = readPending(path);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error(), path + " is not a pending update record");

  const std::string target = dir.file("tolvern");
  // The values go by position, so a change in the order of Pending's fields would mix them up
  // here. The quotes in the failure text check that it is escaped on writing and restored on
  // reading.
  const Pending p{"v0.1.4", "v0.2.0", target, trialPath(target), previousPath(target), 1700000000, 1,
                  "v0.2.0 could not start: \"quoted\"", "automatic"};
  EXPECT_EQ(p.trial, dir.file(".tolvern.new"));
  EXPECT_EQ(p.previous, dir.file(".tolvern.previous"));
  ASSERT_TRUE(writePending(path, p).has_value());
  auto back = readPending(path);
  ASSERT_TRUE(back.has_value() && back->has_value());
  const Pending& q = **back;
  EXPECT_EQ(std::tie(q.from, q.to, q.target, q.trial, q.previous, q.time, q.starts, q.failure, q.trigger),
            std::tie(p.from, p.to, p.target, p.trial, p.previous, p.time, p.starts, p.failure, p.trigger));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file may stay behind beside the record.
  EXPECT_FALSE(fs::exists(path + ".tmp"));

  // Three different contents make the moves visible: NEW goes to the target, OLD becomes the
  // previous binary, and OLDER is gone.
  writeFile(target, "OLD");
  writeFile(p.trial, "NEW");
  writeFile(p.previous, "OLDER");
  ASSERT_TRUE(promote(p).has_value());
  EXPECT_EQ(readAll(target), "NEW");
  EXPECT_EQ(readAll(p.previous), "OLD");
  EXPECT_FALSE(fs::exists(p.trial));
  // With the trial file already moved there is nothing to promote. The call must fail before it
  // touches the target, or the working binary would be lost.
  auto again = promote(p);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "stat " + p.trial + ": no such file or directory");
  EXPECT_EQ(readAll(target), "NEW");

  // A rollback by hand: the two change places, and back again.
  ASSERT_TRUE(swapWithPrevious(target).has_value());
  EXPECT_EQ(readAll(target), "OLD");
  EXPECT_EQ(readAll(p.previous), "NEW");
  // The swap is its own inverse: after a second one both files are back where they were.
  ASSERT_TRUE(swapWithPrevious(target).has_value());
  EXPECT_EQ(readAll(target), "NEW");
  // Without a previous binary the swap has to stop before moving the target away, as the last
  // check confirms.
  fs::remove(p.previous);
  auto nothing = swapWithPrevious(target);
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.error(), "there is no previous binary: " + p.previous + " does not exist");
  EXPECT_EQ(readAll(target), "NEW");
}

TEST(Check, AsksTheServerOnly) {
  struct Case {
    const char* current;
    const char* tag;
    bool prerelease;
    CheckResult want;
  };
  // The tag is reported even when it is no release version, but `newer` needs both versions to
  // parse, so a development build is never offered v9.0.0. A prerelease leaves the tag empty.
  const Case cases[] = {
      {"v0.9.9", "v0.10.0", false, {"v0.10.0", true}},  {"v0.1.4", "v0.1.4", false, {"v0.1.4", false}},
      {"v0.1.4", "v9.0.0", true, {"", false}},          {"v0.1.4-dev", "v9.0.0", false, {"v9.0.0", false}},
      {"v0.1.4", "latest", false, {"latest", false}},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.server.publish("Marquil/tolvern", c.tag, {}, c.prerelease);
    auto got = Check(Context(), f.config(c.current));
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->tag, c.want.tag) << c.current << " " << c.tag;
    EXPECT_EQ(got->newer, c.want.newer) << c.current << " " << c.tag;
  }
}

TEST(Run, WaitsOnItsClockAndEndsWithTheContext) {
  {
    Fixture f;
    // Called on the test's own thread with a context that nobody cancels, so the test would hang
    // here if a development build entered the loop.
    selfupdate::Run(Context(), f.config("v0.1.4-dev"));  // returns at once
    EXPECT_EQ(f.logs, std::vector<std::string>{
                          "auto-update: this is a development build (\"v0.1.4-dev\"), so it will not update itself"});
    EXPECT_TRUE(f.server.requests().empty());
  }
  Fixture f;
  // The same version as the running one, so a pass asks the server once and ends without a
  // download.
  f.server.publish("Marquil/tolvern", "v0.1.4", {});
  // Atomic because the loop's thread reads it through cfg.Now while the test changes it.
  std::atomic<int64_t> ahead{0};
  auto cfg = f.config();
  // Real time plus an offset: the test can jump ahead without standing still in between.
  cfg.Now = [&] { return std::chrono::system_clock::now() + std::chrono::seconds(ahead.load()); };
  Context ctx;
  std::thread loop([&] { selfupdate::Run(ctx, cfg); });
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(f.server.requests().empty());  // still within the start delay
  ahead = 270;                                 // past the longest start delay
  // Looks for up to 3 seconds of real time. Nothing wakes the loop when the offset changes; it has
  // to notice by reading its clock again.
  for (int i = 0; i < 300 && f.server.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(f.server.requests().size(), 1u);
  // Cancelling has to come before the join, which would otherwise wait for a loop that goes on.
  // The join in turn must happen while `ctx` and `cfg` exist, as the thread holds references to
  // both.
  ctx.cancel();
  loop.join();
}

}  // namespace
}  // namespace vastra::selfupdate
