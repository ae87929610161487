// The process as a user runs it: first start and the master key, the two
// answers on standard output, options against environment against the
// settings file, fatal start-up failures, the public routes with their
// security headers, and a clean stop.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kRunTimeout = 20s;

std::string listenArg(int port) { return "127.0.0.1:" + std::to_string(port); }

// Moves on by one character after each hit, so overlapping matches count too: "aa" is found twice
// in "aaa".
int countOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Gives 0 when stat fails. That equals none of the expected modes, so a missing file fails the
// comparison like a wrong mode does. The mask drops the file type bits.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(Startup, FirstStartCreatesDataFolderAndKeyOnce) {
  TempDir cwd;
  Env env = baseEnv(cwd.path());
  const std::string keyLine = "generated tolvern-data/master.key; copy it into .env as TOLVERN_MASTER_KEY";
  std::string firstKey;
  // Both starts run in one folder: the first has to make the key, the second has to find and use
  // it.
  for (int start = 0; start < 2; ++start) {
    int port = freePort();
    // No -data option is given, so the data folder is the default one, relative to the working
    // directory.
    Process p({"-listen", listenArg(port)}, env, cwd.path());
    ASSERT_TRUE(p.waitForLog("listening on", 20s)) << p.stderrText();
    EXPECT_TRUE(p.signal(SIGTERM));
    auto status = p.wait(15s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << p.stderrText();
    std::string err = p.stderrText();
    // The line asks the operator to copy the key, so it belongs to the start that made it: once on
    // the first start, not at all on the second.
    EXPECT_EQ(countOf(err, keyLine), start == 0 ? 1 : 0) << err;
    EXPECT_EQ(p.stdoutText(), "");
    std::string key = readFile(cwd.file("tolvern-data/master.key"));
    if (start == 0) firstKey = key;
    EXPECT_EQ(key, firstKey) << "the key file changed between starts";
  }
  EXPECT_EQ(firstKey.size(), 45u);  // 44 characters and a line feed
  EXPECT_EQ(modeOf(cwd.file("tolvern-data")), 0700u);
  EXPECT_EQ(modeOf(cwd.file("tolvern-data/master.key")), 0600u);
  EXPECT_TRUE(fs::exists(cwd.file("tolvern-data/tolvern.db")));
}

TEST(Startup, VersionAndGenkeyTouchNothing) {
  TempDir cwd;
  auto v = run({"-version"}, baseEnv(cwd.path()), cwd.path(), kRunTimeout);
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "tolvern v0.1.4\n");
  EXPECT_EQ(v.err, "");
  auto k = run({"--genkey"}, baseEnv(cwd.path()), cwd.path(), kRunTimeout);
  EXPECT_EQ(k.status, 0);
  ASSERT_EQ(k.out.size(), 45u);
  EXPECT_EQ(k.out.back(), '\n');
  // Index 43 is the last of the 44 characters before the line feed; the padding sign shows that
  // the key came out whole.
  EXPECT_EQ(k.out[43], '=');
  EXPECT_EQ(k.err, "");
  // Both options must answer and exit before the server prepares its data folder.
  EXPECT_FALSE(fs::exists(cwd.file("tolvern-data")));
}

TEST(Startup, UsageAndStatuses) {
  TempDir cwd;
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* errorLine;  // before the usage; "" for none
  };
  // Asking for help is a success and ends with 0, a wrong command line ends with 2. In both cases
  // the usage goes to standard error, so standard output stays empty.
  const Case cases[] = {
      {{"-h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-nope"}, 2, "flag provided but not defined: -nope\n"},
      {{"-version=maybe"}, 2, "invalid boolean value \"maybe\" for -version: parse error\n"},
      {{"-data"}, 2, "flag needs an argument: -data\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args, baseEnv(cwd.path()), cwd.path(), kRunTimeout);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
    // An empty errorLine is found at position 0 of any text, so the two help rows pass this check
    // without a special case.
    EXPECT_EQ(r.err.rfind(c.errorLine, 0), 0u) << c.args[0] << ": " << r.err;
    EXPECT_NE(r.err.find("Usage of "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("  -listen string\n    \taddress for the web UI, API and topics (default \":8090\")\n"),
              std::string::npos)
        << r.err;
  }
  EXPECT_FALSE(fs::exists(cwd.file("tolvern-data")));
}

// Which address the server says it listens on, given a settings file that
// names one, the environment and the command line.
TEST(Startup, CommandLineBeatsEnvironmentBeatsSettingsFile) {
  TempDir dir;
  // Three different ports, so the address in the log tells which source won.
  int filePort = freePort(), envPort = freePort(), argPort = freePort();
  // The file also tries the forms a settings file may have: a comment, a leading "export" and a
  // quoted value.
  std::string settings = dir.writeFile("settings", "# ours\nexport TOLVERN_LISTEN=" + listenArg(filePort) +
                                                       "\nTOLVERN_DATA=\"" + dir.file("data") + "\"\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool envListen;
    int expect;
  };
  // The rows add one source at a time, each stronger than the one before: the file alone, then the
  // environment over it, then the command line over both.
  const Case cases[] = {
      {"-env FILE", {"-env", settings}, false, filePort},
      {"--env FILE", {"--env", settings}, false, filePort},
      {"environment wins", {"-env", settings}, true, envPort},
      {"command line wins", {"-env", settings, "-listen", listenArg(argPort)}, true, argPort},
  };
  for (const auto& c : cases) {
    Env env = baseEnv(dir.path());
    if (c.envListen) env["TOLVERN_LISTEN"] = listenArg(envPort);
    Process p(c.args, env, dir.path());
    ASSERT_TRUE(p.waitForLog("listening on", 20s)) << c.name << ": " << p.stderrText();
    EXPECT_NE(p.stderrText().find("listening on " + listenArg(c.expect)), std::string::npos)
        << c.name << ": " << p.stderrText();
    auto health = get("http://" + listenArg(c.expect) + "/healthz");
    EXPECT_EQ(health.status, 200) << c.name;
    p.signal(SIGTERM);
    // Each server has to be gone before the next row, as they share the data folder and the first
    // two rows also share a port.
    EXPECT_EQ(p.wait(15s).value_or(-1), 0) << c.name;
  }
  // TOLVERN_DATA came from the file.
  EXPECT_TRUE(fs::exists(dir.file("data/tolvern.db")));
  // The working directory is the same folder, so the default data folder would have appeared here
  // if the file's value had been ignored.
  EXPECT_FALSE(fs::exists(dir.file("tolvern-data")));
}

TEST(Startup, FatalFailures) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> prepare;
    Env extra;
    // DATA and SETTINGS stand for paths inside a temporary folder that does not exist yet when the
    // table is built; the loop fills them in.
    std::string message;
  };
  const Case cases[] = {
      {"key file is a folder",
       [](const TempDir& d) { fs::create_directories(d.file("data/master.key")); },
       {},
       "read " + std::string("DATA/master.key: is a directory")},
      {"key file holds only blanks",
       [](const TempDir& d) { d.writeFile("data/master.key", "  \n"); },
       {},
       "TOLVERN_MASTER_KEY: empty key"},
      {"database is not a database",
       [](const TempDir& d) { d.writeFile("data/tolvern.db", std::string(4096, 'x')); },
       {{"TOLVERN_MASTER_KEY", "a pass phrase"}},
       "file is not a database"},
      {"settings file is a folder",
       [](const TempDir& d) { fs::create_directories(d.file("settings")); },
       {},
       "reading SETTINGS: read SETTINGS: is a directory"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Made before prepare runs, since some rows write files into it.
    fs::create_directories(dir.file("data"));
    c.prepare(dir);
    std::string before = readFile(dir.file("data/master.key"));
    Env env = baseEnv(dir.path());
    for (const auto& [k, v] : c.extra) env[k] = v;
    // Only the last row creates anything at the settings path. The other rows name a file that is
    // not there and still reach their own failure, so a missing settings file is not fatal.
    auto r = run({"-env", dir.file("settings"), "-data", dir.file("data"), "-listen", listenArg(freePort())}, env,
                 dir.path(), kRunTimeout);
    std::string message = c.message;
    for (auto [from, to] :
         {std::pair{std::string("DATA"), dir.file("data")}, std::pair{std::string("SETTINGS"), dir.file("settings")}}) {
      for (size_t at; (at = message.find(from)) != std::string::npos;) message.replace(at, from.size(), to);
    }
    // A failed start ends with 1, unlike a wrong command line, which ends with 2.
    EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
    // The space before and the line feed after tie the message to the end of a log line, so extra
    // text after it would fail.
    EXPECT_NE(r.err.find(" " + message + "\n"), std::string::npos) << c.name << ": " << r.err;
    // A start that fails must not replace the operator's key file, since a new key would not open
    // what the old one sealed.
    EXPECT_EQ(readFile(dir.file("data/master.key")), before) << c.name << ": the key file was touched";
  }
}

TEST(Startup, AddressInUseIsFatal) {
  // Holds the port. The second process gets a data folder of its own, so the address is the only
  // thing the two can clash over.
  Server first;
  ASSERT_TRUE(first.ready());
  TempDir dir;
  auto r = run({"-listen", listenArg(first.port()), "-data", dir.file("data")}, baseEnv(dir.path()), dir.path(),
               kRunTimeout);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("address already in use"), std::string::npos) << r.err;
}

// Also used on the 404 and 405 replies, because errors must carry the same headers as pages.
void expectSecurityHeaders(const Response& r, const std::string& what) {
  EXPECT_EQ(r.headers.get("X-Content-Type-Options"), "nosniff") << what;
  EXPECT_EQ(r.headers.get("Referrer-Policy"), "no-referrer") << what;
  EXPECT_EQ(r.headers.get("X-Frame-Options"), "DENY") << what;
  EXPECT_EQ(r.headers.get("Content-Security-Policy"),
            "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'; connect-src "
            "'self'; img-src 'self' data:")
      << what;
}

TEST(PublicRoutes, PagesHealthAndSecurityHeaders) {
  Server s;
  ASSERT_TRUE(s.ready());
  auto health = get(s.url("/healthz"));
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok");
  EXPECT_EQ(health.headers.get("Content-Type"), "text/plain; charset=utf-8");
  expectSecurityHeaders(health, "/healthz");

  auto head = request("HEAD", s.url("/healthz"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // The length of "ok": HEAD announces the size GET would send, but no body follows.
  EXPECT_EQ(head.headers.get("Content-Length"), "2");

  auto console = get(s.url("/"));
  EXPECT_EQ(console.status, 200);
  EXPECT_EQ(console.headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(console.body.find("<"), std::string::npos);
  expectSecurityHeaders(console, "/");

  auto status = get(s.url("/status"));
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.headers.get("Content-Type"), "text/html; charset=utf-8");
  // The path is matched exactly; a trailing slash makes it another path.
  EXPECT_EQ(get(s.url("/status/")).status, 404);

  auto script = get(s.url("/script.js"));
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.headers.get("Content-Type"), "application/javascript; charset=utf-8");
  EXPECT_EQ(script.headers.get("Cache-Control"), "public, max-age=3600");
  // Lets pages of other origins read the script.
  EXPECT_EQ(script.headers.get("Access-Control-Allow-Origin"), "*");

  auto missing = get(s.url("/index.html"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.headers.get("Content-Type"), "text/plain; charset=utf-8");
  expectSecurityHeaders(missing, "/index.html");

  auto wrong = request("DELETE", s.url("/healthz"));
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.headers.get("Allow"), "GET, HEAD");
  expectSecurityHeaders(wrong, "DELETE /healthz");
}

TEST(PublicRoutes, KeepAliveServesManyRequestsOnOneConnection) {
  Server s;
  ASSERT_TRUE(s.ready());
  RawConnection c(s.port());
  ASSERT_TRUE(c.connected());
  // Both requests go out in one write, so the second is already waiting while the first is
  // answered. The server must keep those bytes and not drop them with the first request.
  ASSERT_TRUE(c.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\nGET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The mark is the end of a header and the whole "ok" body, so each read takes one reply. The
  // second can only begin with a status line if the first left nothing over.
  std::string first = c.readUntil("\r\n\r\nok", 5s);
  std::string second = c.readUntil("\r\n\r\nok", 5s);
  EXPECT_EQ(first.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << first;
  EXPECT_EQ(second.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << second;
}

// Requests a client library would never send: each gets its answer and the
// connection closes, and nothing after the header runs as another request.
TEST(MalformedRequests, AreAnsweredAndTheConnectionCloses) {
  Server s;
  ASSERT_TRUE(s.ready());
  // A complete request placed behind each bad header. If the server misjudged where the bad
  // request ends, it would answer this one too.
  const std::string hidden = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  auto coded = [&](const std::string& codings) {
    return "GET /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + codings + "\r\n\r\n" + hidden;
  };
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  };
  // "chunked, identity" and "chunked, chunked" name a coding the server knows and are still
  // refused, as is xchunked, which only ends in the right word. The HTTP/1.0 row asks for
  // keep-alive and carries a complete empty chunked body, yet must close all the same. 70,000
  // characters are more than the 65,536 of 64 KiB.
  const Case cases[] = {
      {"coding identity", coded("identity"), "HTTP/1.1 400 Bad Request"},
      {"coding gzip", coded("gzip"), "HTTP/1.1 400 Bad Request"},
      {"coding xchunked", coded("xchunked"), "HTTP/1.1 400 Bad Request"},
      {"chunked, then identity", coded("chunked, identity"), "HTTP/1.1 400 Bad Request"},
      {"chunked twice", coded("chunked, chunked"), "HTTP/1.1 400 Bad Request"},
      {"a transfer coding in HTTP/1.0",
       "GET /healthz HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
           hidden,
       "HTTP/1.1 400 Bad Request"},
      {"no Host in HTTP/1.1", "GET /healthz HTTP/1.1\r\n\r\n" + hidden, "HTTP/1.1 400 Bad Request"},
      {"two Hosts", "GET /healthz HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n" + hidden,
       "HTTP/1.1 400 Bad Request"},
      {"a header line over 64 KiB", "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(70'000, 'a') +
       "\r\n\r\n" + hidden, "HTTP/1.1 431 Request Header Fields Too Large"},
      {"a malformed chunk", "POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"a body cut short by a half-close", "POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc",
       "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    RawConnection conn(s.port());
    ASSERT_TRUE(conn.send(c.request)) << c.name;
    conn.shutdownWrite();  // all sent: the server need not wait for more
    std::string reply = conn.readAll(5s);
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), c.status) << c.name << ": " << reply.substr(0, 200);
    // Counts status lines: a second one would mean that the hidden request had run.
    EXPECT_EQ(countOf(reply, "HTTP/1."), 1) << c.name << ": " << reply.substr(0, 400);
    EXPECT_TRUE(conn.eof()) << c.name << ": the connection stayed open";
  }
  // After all the bad requests the server still serves a good one.
  EXPECT_EQ(request("GET", s.url("/healthz")).status, 200);
}

// An upload over the body limit is refused at its header; the client, still
// sending, gets to finish and then reads the refusal instead of a reset.
TEST(MalformedRequests, ARefusedUploadStillGetsItsReply) {
  Server s;
  ASSERT_TRUE(s.ready());
  // 16 << 20 is 16 MiB. A smaller body could vanish into the buffers, and the send would succeed
  // even if the server had stopped reading.
  const std::string body(16 << 20, 'x');  // more than the socket buffers on both sides hold
  // Whether a reset overtakes the reply depends on timing, so one good round would prove little.
  for (int i = 0; i < 3; ++i) {
    RawConnection conn(s.port());
    ASSERT_TRUE(conn.send("POST /uploads HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n"));
    EXPECT_TRUE(conn.send(body)) << "the server reset the connection while the upload was being sent";
    std::string reply = conn.readAll(5s);
    // Accepts any 4xx status; what matters here is that the refusal arrives whole.
    EXPECT_EQ(reply.rfind("HTTP/1.1 4", 0), 0u) << reply.substr(0, 300);
    EXPECT_TRUE(conn.eof());
  }
}

// Requests whose header never ends cannot hold more than the read budget
// together: past it the connections holding the most get 431 and close, and
// the server says so once.
TEST(ReadBudget, PartlyReadRequestsAreBoundedTogether) {
  // The sanitizer's quarantine would hold freed buffers back, which a build
  // without it does not.
  Server s({.env = {{"TOLVERN_TEST_READ_BUDGET_MIB", "8"}, {"ASAN_OPTIONS", "quarantine_size_mb=0"}}});
  ASSERT_TRUE(s.ready());
  // One request before measuring, so that memory taken on first use is not counted as growth.
  ASSERT_EQ(request("GET", s.url("/healthz")).status, 200);
  const long before = rssKiB(s.process().pid());
  std::string header = "GET /healthz HTTP/1.1\r\nHost: x\r\n";
  // Many lines of about 8 KB, each far below the 64 KiB limit of a single line, so only the shared
  // budget can refuse them. The blank line that would end the header is never added.
  for (int i = 0; header.size() < 900 * 1024; ++i) header += "X-Fill-" + std::to_string(i) + ": " + std::string(8000, 'a') + "\r\n";
  constexpr int kConnections = 40;  // 36 MiB of header in all, never ended
  std::vector<std::unique_ptr<RawConnection>> conns;
  for (int i = 0; i < kConnections; ++i) {
    // The result of the send is ignored, because the server may refuse and close a connection
    // while its header is still going out.
    conns.push_back(std::make_unique<RawConnection>(s.port()));
    (void)conns.back()->send(header);
  }
  std::this_thread::sleep_for(300ms);
  const long grown = rssKiB(s.process().pid()) - before;
  // Lies between the 8 MiB budget with room for overhead and the 36 MiB that would be held without
  // one.
  EXPECT_LT(grown, 24 * 1024) << "KiB held by " << kConnections << " unfinished headers";
  int refused = 0;
  for (auto& c : conns) {
    std::string reply = c->readSome(200ms);
    if (reply.rfind("HTTP/1.1 431 ", 0) == 0) ++refused;
  }
  // The budget has room for about nine headers of 900 KiB, so some 31 of the 40 should be refused;
  // asking for 28 leaves a margin.
  EXPECT_GE(refused, kConnections - 12);
  EXPECT_EQ(request("GET", s.url("/healthz")).status, 200);
  EXPECT_EQ(countOf(s.process().stderrText(), "requests being read hold more than 8 MiB together"), 1)
      << s.process().stderrText();
}

// With its descriptors used up the server cannot accept: it says so, at
// most once in ten seconds however many connections wait, and serves again
// once descriptors are free.
TEST(Limits, RunningOutOfDescriptorsIsLogged) {
  TempDir dir;
  const int port = freePort();
  Env env = baseEnv(dir.path());
  // The shell lowers its own limit and then becomes the server through exec, so p controls the
  // server and not a shell above it. The argument after the script is what the shell sees as $0,
  // here the path of the binary.
  Process p({"-c", "ulimit -n 48 && exec \"$0\" -listen 127.0.0.1:" + std::to_string(port) + " -data " + dir.file("data"),
             kTolvernBin},
            env, dir.path(), "/bin/sh");
  ASSERT_TRUE(p.waitForLog("listening on", 20s)) << p.stderrText();
  {
    std::vector<std::unique_ptr<RawConnection>> conns;
    // Sixty connections are more than 48 descriptors can hold, even before those the server needs
    // for itself.
    for (int i = 0; i < 60; ++i) conns.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(p.waitForLog("http: accept: too many open files; 48 files may be open", 5s)) << p.stderrText();
    // Time for more lines to appear if the message were not held back; leaving the block then
    // closes the connections and frees the descriptors.
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_EQ(countOf(p.stderrText(), "http: accept:"), 1) << p.stderrText();
  Response r;
  // The server needs a moment to notice the closed connections, so it gets up to 50 tries with 100
  // ms between them.
  for (int i = 0; i < 50 && r.status != 200; ++i) {
    r = request("GET", "http://127.0.0.1:" + std::to_string(port) + "/healthz");
    if (r.status != 200) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(r.status, 200) << r.error << "\n" << p.stderrText();
}

TEST(Shutdown, SigtermWithAHalfSentRequestStillExitsZero) {
  Server s;
  ASSERT_TRUE(s.ready());
  // Never sends a byte, so the server has no request to wait for on it.
  RawConnection idle(s.port());
  RawConnection half(s.port());
  // Announces 100 bytes and sends three, so the server is left waiting for a body that never
  // comes.
  ASSERT_TRUE(half.send("POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc"));
  std::this_thread::sleep_for(100ms);  // let the server start reading it
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(s.process().signal(SIGTERM));
  auto status = s.process().wait(20s);
  ASSERT_TRUE(status.has_value()) << "still running 20 s after SIGTERM";
  EXPECT_EQ(*status, 0) << s.process().stderrText();
  // Stricter than the 20 s wait above: the stop may give the open request some time, but that time
  // has to be bounded.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 13s);
  EXPECT_TRUE(idle.closed(1s));
}

}  // namespace
}  // namespace e2e
