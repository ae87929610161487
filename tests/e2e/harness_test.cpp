// Tests of the end-to-end harness itself, against /bin/sh and a small Python
// HTTP server that stands in for tolvern (it takes -listen and -data and logs
// "listening on"), so the harness can be trusted before tolvern exists.
#include "harness.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

namespace e2e {
namespace {

using namespace std::chrono_literals;

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Polls `condition` until it holds or the deadline passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s) {
  // The deadline is on the steady clock, so a change of the system time cannot shorten or stretch
  // the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the deadline, so it gets at least one try even with a zero
  // timeout, and a condition that already holds returns without sleeping.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// No such process, or only a zombie left for init to reap.
bool gone(pid_t pid) {
  // readFile gives an empty string when the file cannot be read, which is how a process that has
  // left /proc shows up here.
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself hold spaces or ')', so the last ')' is
  // the one that ends it. The state letter comes two characters later: in "123 (sleep) Z 1" the
  // ')' is at index 10 and the 'Z' at 12.
  auto paren = stat.rfind(')');
  return stat.empty() || (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z');
}

// Runs `script` with `dir` as both HOME and working folder. The default timeout only guards
// against a hang; tests that mean to reach the timeout pass a short one.
RunResult sh(const std::string& script, const TempDir& dir, std::chrono::milliseconds timeout = 20s) {
  return run({"-c", script}, baseEnv(dir.path()), dir.path(), timeout, "/bin/sh");
}

// --- run ---

struct RunCase {
  const char* name;
  const char* script;
  int status;
  const char* out;
  const char* err;
};

TEST(Run, ReportsStatusAndKeepsStreamsApart) {
  // A shell killed by SIGTERM must show as 128 + 15 = 143. In the last case `cat` ends at once
  // because stdin is /dev/null; an inherited terminal could hold it until the timeout.
  const RunCase cases[] = {
      {"exit code", "echo out; echo err >&2; exit 3", 3, "out\n", "err\n"},
      {"killed by a signal", "echo before; kill -TERM $$", 128 + SIGTERM, "before\n", ""},
      {"no output", "true", 0, "", ""},
      {"stdin is empty", "cat; echo done", 0, "done\n", ""},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = sh(c.script, dir);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(r.timedOut);
  }
}

TEST(Run, ReadsBothStreamsWhileTheChildWrites) {
  // Far more than a pipe holds on either stream: reading one stream to its
  // end before the other would block the child forever.
  TempDir dir;
  // Each of the 4 rounds writes 100000 bytes to stdout and then 100000 to stderr, giving the
  // 400000 per stream checked below. One such chunk is already larger than the 64 KiB a Linux pipe
  // holds by default.
  RunResult r =
      sh("i=0; while [ $i -lt 4 ]; do head -c 100000 /dev/zero | tr '\\0' a; "
         "head -c 100000 /dev/zero | tr '\\0' b >&2; i=$((i+1)); done",
         dir);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(400000, 'a'));
  EXPECT_EQ(r.err, std::string(400000, 'b'));
}

TEST(Run, GivesTheChildOnlyTheEnvironmentAndFolderAsked) {
  ::setenv("TOLVERN_HARNESS_LEAK", "1", 1);
  TempDir dir;
  Env env = baseEnv(dir.path());
  env["TOLVERN_GIVEN"] = "yes";
  // `${VAR-unset}` prints "unset" only when the variable does not exist at all; one passed on as
  // empty would print nothing and fail the comparison.
  RunResult r = run({"-c", "echo \"${TOLVERN_HARNESS_LEAK-unset} $TOLVERN_GIVEN $HOME\"; pwd -P"}, env, dir.path(), 20s,
                    "/bin/sh");
  ::unsetenv("TOLVERN_HARNESS_LEAK");
  // `pwd -P` prints the folder with symlinks resolved, so the expected path is resolved too; the
  // two can differ when the temporary folder is reached through a link. HOME is compared as given.
  std::string real = std::filesystem::canonical(dir.path());
  EXPECT_EQ(r.out, "unset yes " + dir.path() + "\n" + real + "\n");
}

TEST(Run, KillsTheChildAndItsGroupAtTheTimeout) {
  TempDir dir;
  // The script prints the pid of its background sleep and then waits, so the shell itself is still
  // running when the 300 ms are up. What it printed before the kill must still be in `out`, or
  // there is no pid to parse.
  RunResult r = sh("sleep 30 & echo $!; wait", dir, 300ms);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.status, 128 + SIGKILL);
  pid_t grandchild = std::stoi(r.out);
  // The sleep is not this process's own child, so it cannot be waited for with waitpid. Its end is
  // polled for instead, and a zombie counts as ended.
  EXPECT_TRUE(eventually([&] { return gone(grandchild); }));
}

TEST(Run, ReturnsWhenTheChildExitsAndEndsWhatItLeftRunning) {
  // The background sleep holds stdout open; run must not wait for it.
  TempDir dir;
  // The timeout is shorter than the sleep: if run waited for the end of stdout, the 20 s would run
  // out before the 30 s sleep let go of it, and timedOut would be true.
  RunResult r = sh("sleep 30 & echo $!", dir, 20s);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0);
  pid_t grandchild = std::stoi(r.out);
  EXPECT_TRUE(eventually([&] { return gone(grandchild); }));
}

TEST(Run, SaysWhyAProgramCannotStart) {
  TempDir dir;
  // Both failures end with status 127, so only the text in `err` tells them apart: first a missing
  // program in a good folder, then a good program in a missing folder.
  RunResult missing = run({}, baseEnv(dir.path()), dir.path(), 20s, dir.file("no-such-program"));
  EXPECT_EQ(missing.status, 127);
  EXPECT_TRUE(contains(missing.err, "cannot run")) << missing.err;
  RunResult badFolder = run({"-c", "true"}, baseEnv(dir.path()), dir.file("no-such-folder"), 20s, "/bin/sh");
  EXPECT_EQ(badFolder.status, 127);
  EXPECT_TRUE(contains(badFolder.err, "cannot enter")) << badFolder.err;
}

// --- Process ---

TEST(Process, WaitsForLogThenStopsOnSignal) {
  TempDir dir;
  // "ready" is written after the trap is set, so a SIGTERM sent once it shows meets the trap. The
  // sleep runs in the background because a shell holds a trap back until its foreground command
  // ends, while `wait` is interrupted at once; the signal goes to the shell alone and would not
  // end a foreground sleep.
  Process p({"-c", "trap 'echo bye >&2; exit 0' TERM; echo to-stdout; echo ready >&2; sleep 30 & wait $!"},
            baseEnv(dir.path()), dir.path(), "/bin/sh");
  ASSERT_TRUE(p.waitForLog("ready", 10s)) << p.stderrText();
  EXPECT_TRUE(p.running());
  EXPECT_EQ(p.wait(50ms), std::nullopt);
  EXPECT_TRUE(p.signal(SIGTERM));
  EXPECT_EQ(p.wait(10s), 0);
  EXPECT_EQ(p.wait(0ms), 0);  // the same status again
  // Once the child is reaped its pid may belong to another process, so signal must refuse rather
  // than send.
  EXPECT_FALSE(p.signal(SIGTERM));
  EXPECT_EQ(p.stdoutText(), "to-stdout\n");
  EXPECT_EQ(p.stderrText(), "ready\nbye\n");
}

TEST(Process, WaitForLogGivesUpWhenTheChildExits) {
  // The timeout is long: only noticing the exit ends the wait early.
  TempDir dir;
  Process p({"-c", "echo other >&2; exit 4"}, baseEnv(dir.path()), dir.path(), "/bin/sh");
  EXPECT_FALSE(p.waitForLog("ready", 120s));
  // A zero timeout is enough, because waitForLog came back only after the child had exited.
  EXPECT_EQ(p.wait(0ms), 4);
}

TEST(Process, ReportsAProgramThatCannotStart) {
  TempDir dir;
  // The constructor reports nothing itself: a failed start appears as a child that ended with 127
  // and left its reason in the stderr file.
  Process p({}, baseEnv(dir.path()), dir.path(), dir.file("no-such-program"));
  EXPECT_EQ(p.wait(10s), 127);
  EXPECT_TRUE(contains(p.stderrText(), "cannot run")) << p.stderrText();
}

TEST(Process, DestructorKillsAndReapsTheChildAndItsGroup) {
  TempDir dir;
  pid_t child = 0;
  pid_t grandchild = 0;
  {
    // The pid goes to stderr because that is the stream waitForLog watches. Waiting for the
    // newline makes sure the whole number has been written before it is parsed.
    Process p({"-c", "sleep 30 & echo $! >&2; wait"}, baseEnv(dir.path()), dir.path(), "/bin/sh");
    ASSERT_TRUE(p.waitForLog("\n", 10s));
    child = p.pid();
    grandchild = std::stoi(p.stderrText());
  }
  errno = 0;
  // WNOHANG keeps a failure from blocking: a child still running would give 0 and an unreaped one
  // its pid. Only a child already reaped gives -1 with ECHILD.
  EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), -1);  // already reaped
  EXPECT_EQ(errno, ECHILD);
  EXPECT_TRUE(eventually([&] { return gone(grandchild); }));
}

// --- TempDir, freePort ---

TEST(TempDir, LivesUnderTmpdirAndIsRemovedWithItsContents) {
  TempDir outer;
  std::string inner;
  ::setenv("TMPDIR", outer.path().c_str(), 1);
  {
    // TMPDIR matters only while the folder is being made, so it is set just before this line and
    // dropped right after. `outer` was made earlier, under the usual temporary folder.
    TempDir dir;
    ::unsetenv("TMPDIR");
    inner = dir.path();
    EXPECT_EQ(std::filesystem::path(inner).parent_path(), outer.path());
    std::filesystem::create_directories(dir.file("a/b"));
    dir.writeFile("a/b/c.txt", "content");
    EXPECT_EQ(readFile(dir.file("a/b/c.txt")), "content");
    // Destructors run in reverse order, so `moved` removes the folder first and the emptied `dir`
    // goes after it with nothing left to own.
    TempDir moved(std::move(dir));  // one owner: removed once, when `moved` goes
    EXPECT_EQ(moved.path(), inner);
  }
  EXPECT_FALSE(std::filesystem::exists(inner));
}

TEST(FreePort, CanBeBoundOnLoopback) {
  int port = freePort();
  ASSERT_GT(port, 0);
  TempDir dir;
  // The port is bound by a separate process, which shows that freePort holds no socket on it any
  // more. A failed bind raises in Python, giving a nonzero status and a traceback in `err`.
  RunResult r = run({"-c", "import socket; s = socket.socket(); s.bind(('127.0.0.1', " + std::to_string(port) + "))"},
                    baseEnv(dir.path()), dir.path(), 20s, "python3");
  EXPECT_EQ(r.status, 0) << r.err;
}

// --- Server, request, RawConnection against a stand-in server ---

constexpr const char* kFakeServer = R"(#!/usr/bin/python3
import http.server, os, signal, sys
args = sys.argv[1:]
host, port = args[args.index("-listen") + 1].rsplit(":", 1)

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a):
        pass
    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        # Head and body leave in one write, as one segment.
        self._headers_buffer.append(b"\r\n" + (body if self.command != "HEAD" else b""))
        self.flush_headers()
    def serve(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n)
        if self.path == "/headers":
            self.reply(200, b"hello", [("X-Multi", "one"), ("x-multi", "two"), ("Content-Type", "text/plain")])
        elif self.path == "/redirect":
            self.reply(302, b"", [("Location", "/headers")])
        elif self.path.startswith("/env/"):
            value = os.environ.get(self.path[5:])
            self.reply(404 if value is None else 200, (value or "").encode())
        elif self.path == "/args":
            self.reply(200, " ".join(args).encode())
        else:
            h = self.headers
            lines = ["method=" + self.command, "length=%d" % len(body), "expect=" + h.get("Expect", ""),
                     "content-type=" + h.get("Content-Type", ""), "x-test=" + h.get("X-Test", "")]
            self.reply(200, "\n".join(lines).encode())
    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = serve

signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
server = http.server.ThreadingHTTPServer((host, int(port)), Handler)
print("fake listening on %s:%s" % (host, port), file=sys.stderr, flush=True)
server.serve_forever()
)";

class FakeServer : public ::testing::Test {
 protected:
  // Writes `text` as an executable file, which its "#!" line needs to be started directly. The
  // name is fixed, so a second call with the same folder replaces the first script.
  static std::string script(const TempDir& dir, const std::string& text) {
    std::string path = dir.writeFile("fake", text);
    ::chmod(path.c_str(), 0755);
    return path;
  }

  TempDir scripts_;
  std::string fake_ = script(scripts_, kFakeServer);
};

struct RequestCase {
  const char* name;
  const char* method;
  const char* path;
  std::string body;
  std::vector<std::string> headers;
  long status;
  // Parts that must appear in the reply's body; an empty list leaves the body unchecked.
  std::vector<const char*> bodyHas;
};

TEST_F(FakeServer, RequestSendsWhatTheTestSaysAndNothingElse) {
  Server s({.program = fake_});
  ASSERT_TRUE(s.ready());
  const RequestCase cases[] = {
      {"get", "GET", "/echo", "", {}, 200, {"method=GET", "length=0"}},
      {"post has no default content type",
       "POST",
       "/echo",
       "abc",
       {},
       200,
       {"method=POST", "length=3", "content-type=\n"}},
      {"put with its own content type",
       "PUT",
       "/echo",
       "{}",
       {"Content-Type: application/json"},
       200,
       {"method=PUT", "length=2", "content-type=application/json"}},
      {"delete without a body", "DELETE", "/echo", "", {}, 200, {"method=DELETE", "length=0"}},
      {"a large body sends no Expect",
       "POST",
       "/echo",
       std::string(2 << 20, 'x'),
       {},
       200,
       {"length=2097152", "expect=\n"}},
      {"extra header", "GET", "/echo", "", {"X-Test: yes"}, 200, {"x-test=yes"}},
      {"redirect is not followed", "GET", "/redirect", "", {}, 302, {}},
      {"head has no body", "HEAD", "/headers", "", {}, 200, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = request(c.method, s.url(c.path), c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << r.error;
    for (const char* part : c.bodyHas) EXPECT_TRUE(contains(r.body, part)) << r.body;
  }
  Response head = request("HEAD", s.url("/headers"));
  EXPECT_EQ(head.body, "");
  // The length of "hello" is announced although no body follows, so the client must not wait for
  // those 5 bytes.
  EXPECT_EQ(head.headers.get("content-length"), "5");
  EXPECT_EQ(get(s.url("/redirect")).headers.get("Location"), "/headers");
  EXPECT_TRUE(contains(post(s.url("/echo"), "hi", {"X-Test: p"}).body, "x-test=p"));
}

TEST_F(FakeServer, HeadersMatchNamesWithoutCaseAndKeepEveryValue) {
  Server s({.program = fake_});
  Response r = get(s.url("/headers"));
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(r.headers.get("X-MULTI"), "one");
  EXPECT_EQ(r.headers.all("x-Multi"), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(r.headers.has("content-type"));
  EXPECT_EQ(r.headers.get("Content-Type"), "text/plain");
  EXPECT_FALSE(r.headers.has("X-Absent"));
  EXPECT_EQ(r.headers.get("X-Absent"), "");
}

TEST_F(FakeServer, ServerGetsItsOwnDataFolderEnvironmentAndStops) {
  ::setenv("TOLVERN_HARNESS_LEAK", "1", 1);
  // The leak variable is set only around this constructor, because that is when the child is
  // started and given its environment.
  Server s({.args = {"-url", "http://x/"}, .env = {{"TOLVERN_URL", "http://x/"}}, .program = fake_});
  ::unsetenv("TOLVERN_HARNESS_LEAK");
  ASSERT_TRUE(s.ready());
  EXPECT_TRUE(std::filesystem::is_directory(s.dataDir()));
  EXPECT_EQ(get(s.url("/args")).body,
            "-listen 127.0.0.1:" + std::to_string(s.port()) + " -data " + s.dataDir() + " -url http://x/");
  EXPECT_EQ(get(s.url("/env/TOLVERN_URL")).body, "http://x/");
  EXPECT_EQ(get(s.url("/env/TOLVERN_HARNESS_LEAK")).status, 404);
  EXPECT_EQ(get(s.url("/env/PATH")).status, 200);
  EXPECT_TRUE(contains(s.process().stderrText(), "listening on"));
  EXPECT_EQ(s.stop(), 0);
  EXPECT_EQ(get(s.url("/echo")).status, 0);  // nothing listens any more
}

TEST_F(FakeServer, ServerKeepsAGivenDataFolder) {
  TempDir data;
  // `data` is declared before the server, so the server is ended before its folder is removed.
  Server s({.dataDir = data.path(), .program = fake_});
  EXPECT_EQ(s.dataDir(), data.path());
  EXPECT_TRUE(contains(get(s.url("/args")).body, "-data " + data.path()));
}

struct StartFailureCase {
  const char* name;
  const char* script;
  std::vector<const char*> messageHas;
};

TEST_F(FakeServer, ServerThatNeverListensFailsTheTestWithItsStderr) {
  // The two ways to fail: the first script exits before the start timeout, the second outlives it,
  // as `exec` turns the shell into a 30 s sleep.
  const StartFailureCase cases[] = {
      {"exits first",
       "#!/bin/sh\necho 'boom: cannot open the store' >&2\nexit 3\n",
       {"exited with status 3", "boom: cannot open the store"}},
      {"stays silent",
       "#!/bin/sh\necho 'still starting' >&2\nexec sleep 30\n",
       {"did not log \"listening on\"", "still starting"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string program = script(scripts_, c.script);
    ::testing::TestPartResultArray failures;
    // Starts as true, so that the false expected below can only come from the server.
    bool ready = true;
    {
      ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
      // The server lives inside the reporter's scope, so the failure it raises lands in `failures`
      // and does not fail this test.
      Server s({.startTimeout = 300ms, .program = program});
      ready = s.ready();
    }
    EXPECT_FALSE(ready);
    // An assertion, not an expectation, because the next line reads entry 0. Exactly one also
    // means that the server's destructor adds no failure of its own.
    ASSERT_EQ(failures.size(), 1);
    std::string message = failures.GetTestPartResult(0).message();
    for (const char* part : c.messageHas) EXPECT_TRUE(contains(message, part)) << message;
  }
}

TEST_F(FakeServer, RequestReportsTransportErrorsAndRefusesOtherHosts) {
  Response closed = get("http://127.0.0.1:" + std::to_string(freePort()) + "/");
  EXPECT_EQ(closed.status, 0);
  EXPECT_FALSE(closed.error.empty());
  // Names under .invalid never resolve, so a request would fail anyway; the error text is what
  // shows that the address was refused by the loopback check.
  Response elsewhere = get("http://example.invalid/");
  EXPECT_EQ(elsewhere.status, 0);
  EXPECT_TRUE(contains(elsewhere.error, "not a loopback")) << elsewhere.error;
}

TEST(IsLoopbackUrl, AcceptsOnlyLoopbackHostsAsLibcurlReadsThem) {
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:8080/x", true},
      {"http://localhost/", true},
      {"HTTP://LOCALHOST/", true},
      {"https://[::1]:443/", true},
      {"http://127.0.0.1.example.com/", false},
      {"http://user@127.0.0.1@example.com/", false},
      {"http://example.com/?u=http://127.0.0.1/", false},
      {"ftp://127.0.0.1/", false},
      {"127.0.0.1/no-scheme", false},
      {"", false},
  };
  for (const auto& [url, loopback] : cases) EXPECT_EQ(isLoopbackUrl(url), loopback) << url;
}

TEST_F(FakeServer, RawConnectionReadsAReplyPieceByPiece) {
  Server s({.program = fake_});
  ASSERT_TRUE(s.ready());
  RawConnection c(s.port());
  ASSERT_TRUE(c.connected());
  // The blank line that ends the headers is held back, so the server goes on waiting for the rest.
  ASSERT_TRUE(c.send("GET /echo HTTP/1.1\r\nHost: x\r\n"));
  EXPECT_EQ(c.readSome(200ms), "");  // half a request gets no reply
  EXPECT_FALSE(c.eof());
  // HTTP/1.1 keeps a connection open by default; without "Connection: close" the wait for the peer
  // to close would run into its timeout.
  ASSERT_TRUE(c.send("Connection: close\r\n\r\n"));
  std::string head = c.readUntil("\r\n\r\n", 10s);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
  // The body came in the same segment as the head: it is kept for the next read.
  EXPECT_EQ(c.readUntil("length=0", 10s), "method=GET\nlength=0");
  // This drops the rest of the body, from "\nexpect=" on, which is why the last readSome finds
  // nothing.
  EXPECT_TRUE(c.closed(10s));
  EXPECT_TRUE(c.eof());
  EXPECT_EQ(c.readSome(10s), "");
}

TEST_F(FakeServer, RawConnectionGivesAllItReadWhenTheMarkerNeverComes) {
  Server s({.program = fake_});
  RawConnection c(s.port());
  ASSERT_TRUE(c.send("GET /headers HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  // The server closes after its reply, so the read ends at EOF, well before the 10 s, and hands
  // back head and body together.
  std::string all = c.readUntil("no such marker", 10s);
  EXPECT_TRUE(all.starts_with("HTTP/1.1 200")) << all;
  EXPECT_TRUE(all.ends_with("\r\n\r\nhello")) << all;
  EXPECT_TRUE(c.eof());
}

TEST(RawConnection, ToAClosedPortIsNotConnected) {
  // freePort leaves nobody listening, so the connection is refused. The object must stay usable
  // all the same: sending reports false and reading gives nothing.
  RawConnection c(freePort());
  EXPECT_FALSE(c.connected());
  EXPECT_FALSE(c.send("x"));
  EXPECT_EQ(c.readSome(10ms), "");
}

}  // namespace
}  // namespace e2e
