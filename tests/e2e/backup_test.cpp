// Backups and moving configuration through the real executable: copies taken
// while a publisher keeps writing (downloaded from GET /api/v1/backup and
// written by tolvern -backup) restore to a sound database holding every
// message acknowledged before the copy began; -restore refuses while a
// server runs on the folder and keeps the database it replaces; and the
// configuration document moves a server's resources to an empty one, over
// HTTP and offline, as they were.
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "api_client.h"
#include "database.h"
#include "vastra/secretbox/secretbox.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::json::Value;

// One key serves the servers, the commands and the box that opens the exported target at the end,
// so a secret sealed under one of them can be opened by another.
constexpr const char* kMasterKey = "e2e backup master key";
constexpr auto kCommand = std::chrono::seconds(60);

// Composes with adminEnv: adminEnv(keyEnv()) starts a server that gets its first administrator,
// keyEnv() alone one on a restored folder, whose users come with the database. A key already in
// `extra` is overwritten.
Env keyEnv(Env extra = {}) {
  extra["TOLVERN_MASTER_KEY"] = kMasterKey;
  return extra;
}

// tolvern run to its end with the master key in its environment.
RunResult tolvern(const std::vector<std::string>& args, const TempDir& cwd) {
  return run(
      args,
      [&] {
        Env env = baseEnv(cwd.path());
        env["TOLVERN_MASTER_KEY"] = kMasterKey;
        return env;
      }(),
      cwd.path(), kCommand);
}

// The first column of every row of `sql` in the database file `path`.
std::vector<std::string> column(const std::string& path, const std::string& sql) {
  // An open or prepare error is recorded as a test failure and gives an empty list, so the caller
  // goes on to its own comparison.
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << path;
    // SQLite usually hands out a connection even when opening fails, and it must be closed too;
    // closing a null one does nothing.
    sqlite3_close_v2(db);
    return out;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  } else {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      // The text belongs to the statement and lasts only until the next step, so it is copied at
      // once. SQL NULL becomes an empty string.
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      out.emplace_back(text == nullptr ? "" : reinterpret_cast<const char*>(text));
    }
  }
  // After a failed prepare the statement is null, which finalize accepts, so both branches can end
  // here.
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
  return out;
}

// Signs in with the password, then uses the session cookie once to create an API key. The key is
// stored in the database, which is why the tests can use it again on a restored folder.
std::string adminKey(const Server& s) { return newKey(Api(s, cookie(signIn(s, kAdminEmail, kAdminPassword)))); }

// Publishes to one topic in a loop until stopped and keeps the ids of the
// messages acknowledged so far, in order.
class Publisher {
 public:
  // The thread captures `this` and starts in the constructor body, when every field it uses is
  // already initialised. The object has to stay where it is until finish() has joined the thread.
  Publisher(const Server& s, std::string key) : url_(s.url("/load")), key_(std::move(key)) {
    thread_ = std::thread([this] {
      const std::string body(4000, 'p');
      // The flag is read between requests, so a stop lets the request under way be answered and
      // recorded first.
      while (!stop_) {
        auto r = post(url_, body, bearer(key_));
        if (r.status != 200) {
          // A failed post is counted and the loop goes on, so the load lasts and the test can ask
          // for zero failures at the end.
          failures_++;
          continue;
        }
        auto id = json(r)["id"];
        std::lock_guard lock(mu_);
        // An id enters the list only after its reply has arrived, so the list may lag behind what
        // the server has stored but never runs ahead of its acknowledgements.
        acked_.push_back(id.is_string() ? id.get<std::string>() : "");
      }
    });
  }
  // A failed ASSERT returns from the test early; without this join the destruction of a running
  // std::thread would end the whole process.
  ~Publisher() { finish(); }
  // May be called twice, as the test and then the destructor do: after the first join the thread
  // is no longer joinable.
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Gives a copy made under the lock, so a caller holds a fixed list while the thread keeps
  // appending.
  std::vector<std::string> acked() {
    std::lock_guard lock(mu_);
    return acked_;
  }
  // `n` counts from the start of publishing, not from the call. To wait for 20 more, a caller
  // passes acked().size() + 20: with 35 acknowledged it waits for 55. Gives false after 30 s.
  bool waitFor(size_t n) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (acked().size() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  int failures() const { return failures_; }

 private:
  std::string url_, key_;
  std::atomic<bool> stop_{false};
  std::atomic<int> failures_{0};
  std::mutex mu_;
  std::vector<std::string> acked_;
  std::thread thread_;
};

TEST(Backup, TakenUnderPublishingLoadRestoresEveryAcknowledgedWrite) {
  TempDir work;
  Server s({.env = adminEnv(keyEnv())});
  ASSERT_TRUE(s.ready());
  const std::string key = adminKey(s);
  // Some megabytes first, so that a copy takes many steps.
  const std::string big(60000, 'b');
  // 100 bodies of 60,000 bytes make 6,000,000 bytes, the size the download must exceed. All are
  // acknowledged before the first copy, so each restored database must hold exactly 100.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(post(s.url("/bulk"), big, bearer(key)).status, 200);

  Publisher publisher(s, key);
  // Makes sure the first list of acknowledged ids is not empty, since an empty one would make the
  // check for missing messages pass without testing anything.
  ASSERT_TRUE(publisher.waitFor(20));
  struct Taken {
    std::string how;
    std::string file;
    std::vector<std::string> ackedBefore;
  };
  // Each entry is added just before its copy is started, which fixes ackedBefore at that moment.
  // Messages acknowledged during the copy may be in it or not, and are not checked.
  std::vector<Taken> taken;

  // Downloaded while the publisher writes.
  taken.push_back({"download", work.file("download.db"), publisher.acked()});
  auto r = get(s.url("/api/v1/backup"), bearer(key));
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
  EXPECT_EQ(r.headers.get("Content-Type"), "application/vnd.sqlite3");
  std::string day = utcDate(unixNow());
  // The file name carries the day without dashes. Only the beginning of the header is compared, up
  // to the dash after the day, as the rest is not known here.
  std::erase(day, '-');
  EXPECT_EQ(r.headers.get("Content-Disposition").rfind("attachment; filename=\"tolvern-backup-" + day + "-", 0), 0u)
      << r.headers.get("Content-Disposition");
  EXPECT_NE(r.headers.get("X-Tolvern-Secrets").find("TOLVERN_MASTER_KEY or master.key"), std::string::npos);
  EXPECT_GT(r.body.size(), 6'000'000u);
  work.writeFile("download.db", r.body);

  // Written by the command beside the running server.
  ASSERT_TRUE(publisher.waitFor(publisher.acked().size() + 20));
  taken.push_back({"command", work.file("command.db"), publisher.acked()});
  // A second process reads the data folder while the server has it open; a backup is allowed
  // there, unlike the restore, import and export tried in a later test.
  auto copied = tolvern({"-data", s.dataDir(), "-backup", work.file("command.db")}, work);
  EXPECT_EQ(copied.status, 0) << copied.err;
  EXPECT_NE(copied.err.find("backed up "), std::string::npos) << copied.err;
  EXPECT_NE(copied.err.find("open only with the same master key"), std::string::npos) << copied.err;

  ASSERT_TRUE(publisher.waitFor(publisher.acked().size() + 20)) << "the publisher stalled after the copies";
  // Joins the thread before the failures are read, so that the last request is counted too.
  publisher.finish();
  EXPECT_EQ(publisher.failures(), 0);

  for (const auto& t : taken) {
    SCOPED_TRACE(t.how);
    ASSERT_GE(t.ackedBefore.size(), 20u);
    TempDir restored;
    const std::string dataDir = restored.file("data");
    auto done = tolvern({"-data", dataDir, "-restore", t.file}, restored);
    ASSERT_EQ(done.status, 0) << done.err;
    EXPECT_NE(done.err.find("restored " + t.file + " into " + dataDir + "/tolvern.db"), std::string::npos) << done.err;
    const std::string db = dataDir + "/tolvern.db";
    EXPECT_EQ(column(db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    auto stored = column(db, "SELECT id FROM messages WHERE topic = 'load'");
    const std::set<std::string> ids(stored.begin(), stored.end());
    size_t missing = 0;
    // Looks one way only: an acknowledged id absent from the copy adds 1, while ids in the copy
    // that were not yet acknowledged are fine.
    for (const auto& id : t.ackedBefore) missing += ids.count(id) == 0 ? 1 : 0;
    EXPECT_EQ(missing, 0u) << "of " << t.ackedBefore.size() << " acknowledged before the copy began";
    EXPECT_EQ(column(db, "SELECT count(*) FROM messages WHERE topic = 'bulk'"), std::vector<std::string>{"100"});
  }

  // The restored folder serves as the server did: its keys and messages.
  TempDir again;
  ASSERT_EQ(tolvern({"-data", again.file("data"), "-restore", taken[0].file}, again).status, 0);
  // Started without the administrator's variables, so the key made on the first server has to be
  // recognised from the restored database alone.
  Server restored({.env = keyEnv(), .dataDir = again.file("data")});
  ASSERT_TRUE(restored.ready());
  auto history = get(restored.url("/api/v1/topics/bulk/messages"), bearer(key));
  EXPECT_EQ(history.status, 200) << history.body.substr(0, 200);
}

TEST(Backup, OnlyForAdministrators) {
  Server s({.env = adminEnv(keyEnv())});
  ASSERT_TRUE(s.ready());
  Api admin(s, bearer(adminKey(s)));
  auto made = admin.post("/api/v1/users",
                         R"({"name":"Mia","email":"mia@example.com","password":"mia-password","role":"member"})");
  ASSERT_EQ(made.status, 200) << made.body;
  const auto member = cookie(signIn(s, "mia@example.com", "mia-password"));
  for (const char* path : {"/api/v1/backup", "/api/v1/config"}) {
    // No credentials give 401, while a valid session of a plain member gives 403: the second
    // request is known but not permitted.
    EXPECT_EQ(get(s.url(path)).status, 401) << path;
    auto r = get(s.url(path), member);
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(errorOf(r), "administrators only") << path;
  }
}

// "Before" is created ahead of the copy and "After" following it, so the number of websites tells
// the databases apart: one in the copy, two in the one it replaces.
TEST(Restore, RefusedWhileAServerRunsAndKeepsTheReplacedDatabase) {
  TempDir work;
  const std::string dataDir = work.file("data");
  const std::string copy = work.file("copy.db");
  // Declared outside the block because the key outlives the first server and is used again on the
  // restored one.
  std::string key;
  {
    Server s({.env = adminEnv(keyEnv()), .dataDir = dataDir});
    ASSERT_TRUE(s.ready());
    key = adminKey(s);
    Api admin(s, bearer(key));
    ASSERT_EQ(admin.post("/api/v1/websites", R"({"name":"Before"})").status, 200);
    ASSERT_EQ(tolvern({"-data", dataDir, "-backup", copy}, work).status, 0);
    ASSERT_EQ(admin.post("/api/v1/websites", R"({"name":"After"})").status, 200);

    // Neither a restore, an import, an export nor a second server while it runs.
    work.writeFile("config.json", R"({"format":"tolvern-config","version":1})");
    // In each list args[2] is the option under test and labels its failures. The second server
    // gets a free port, so that a port conflict is not what stops it.
    const std::vector<std::vector<std::string>> refused = {
        {"-data", dataDir, "-restore", copy},
        {"-data", dataDir, "-import", work.file("config.json")},
        {"-data", dataDir, "-export"},
        {"-data", dataDir, "-listen", "127.0.0.1:" + std::to_string(freePort())},
    };
    for (const auto& args : refused) {
      auto r = tolvern(args, work);
      EXPECT_EQ(r.status, 1) << args[2];
      EXPECT_NE(r.err.find("another tolvern process is using the data folder " + dataDir), std::string::npos)
          << args[2] << ": " << r.err;
      // The refusal goes to standard error alone, so a redirected export would leave no partial
      // document.
      EXPECT_EQ(r.out, "") << args[2];
    }
    EXPECT_EQ(json(admin.get("/api/v1/websites")).size(), 2u);
    // The server must have ended before the restores below, or they would be refused because the
    // folder is in use and not judged by their file.
    ASSERT_EQ(s.stop(), 0);
  }
  // Reads the folder anew at each call, so the same check serves before and after the real
  // restore.
  const auto kept = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dataDir)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("tolvern.db.replaced-", 0) == 0) names.push_back(name);
    }
    return names;
  };

  // A file that is no database replaces nothing.
  work.writeFile("junk.db", std::string(5000, 'j'));
  auto junk = tolvern({"-data", dataDir, "-restore", work.file("junk.db")}, work);
  EXPECT_EQ(junk.status, 1);
  EXPECT_NE(junk.err.find("-restore: " + work.file("junk.db") + ": file is not a database"), std::string::npos)
      << junk.err;
  EXPECT_TRUE(kept().empty());

  auto restored = tolvern({"-data", dataDir, "-restore", copy}, work);
  ASSERT_EQ(restored.status, 0) << restored.err;
  ASSERT_EQ(kept().size(), 1u);
  const std::string keptPath = dataDir + "/" + kept()[0];
  EXPECT_NE(restored.err.find("the replaced database is kept as " + keptPath), std::string::npos) << restored.err;
  EXPECT_NE(restored.err.find("open only with the same master key"), std::string::npos) << restored.err;
  // The write made after the copy is still in the kept file, so the restore loses nothing for
  // good.
  EXPECT_EQ(column(keptPath, "SELECT count(*) FROM docs WHERE kind = 'website'"), std::vector<std::string>{"2"});

  Server s({.env = keyEnv(), .dataDir = dataDir});
  ASSERT_TRUE(s.ready());
  auto sites = json(Api(s, bearer(key)).get("/api/v1/websites"));
  ASSERT_EQ(sites.size(), 1u);
  EXPECT_EQ(sites[0]["name"], "Before");
}

// Resources of every kind, a channel's target among them.
void createEverything(const Api& admin) {
  // Posts one resource and gives its id, which later bodies refer to. The order below matters for
  // that: the schedule comes before the policy naming it, and the policy before the monitor.
  auto made = [&](const std::string& plural, const std::string& body) {
    auto r = admin.post("/api/v1/" + plural, body);
    EXPECT_EQ(r.status, 200) << plural << ": " << r.body;
    return json(r)["id"].get<std::string>();
  };
  // One resource each of five kinds; the counts of 5 in the configuration test come from here.
  made("channels", R"({"name":"Ops","kind":"webhook","target":"https://hooks.example.com/ops","enabled":true})");
  const std::string schedule = made("schedules", R"({"name":"Primary","members":["u1","u2"]})");
  const std::string policy =
      made("policies", R"({"name":"Default","steps":[{"delayMin":0,"schedules":[")" + schedule + R"("]}]})");
  made("monitors", R"({"name":"Job","kind":"heartbeat","intervalS":3600,"policyId":")" + policy + R"("})");
  made("websites", R"({"name":"Site","domain":"example.com"})");
}

TEST(ConfigDocument, MovesAServersResourcesAsTheyWere) {
  Server a({.env = adminEnv(keyEnv())});
  ASSERT_TRUE(a.ready());
  Api fromA(a, bearer(adminKey(a)));
  createEverything(fromA);
  auto exported = fromA.get("/api/v1/config");
  ASSERT_EQ(exported.status, 200) << exported.body;
  EXPECT_NE(exported.headers.get("Content-Disposition").find("filename=\"tolvern-config-"), std::string::npos);
  // Kept as the raw text, because the second server's export is later compared with it byte for
  // byte, ids and order included.
  const std::string doc = exported.body;

  Server b({.env = adminEnv(keyEnv())});
  ASSERT_TRUE(b.ready());
  Api toB(b, bearer(adminKey(b)));
  // The export before any import is the baseline that a dry run and a refused import must leave
  // unchanged.
  const std::string empty = toB.get("/api/v1/config").body;

  // A dry run reports and changes nothing.
  auto dry = toB.post("/api/v1/config?dryRun=1", doc);
  ASSERT_EQ(dry.status, 200) << dry.body;
  EXPECT_EQ(json(dry)["dryRun"], true);
  EXPECT_EQ(json(dry)["applied"], false);
  EXPECT_EQ(json(dry)["created"].size(), 5u);
  EXPECT_EQ(toB.get("/api/v1/config").body, empty);

  // One bad item: nothing is imported, and the reply names it.
  Value bad = json(exported);
  // Added to the five good items with only its name empty, so the test also shows that one bad
  // item holds back the good ones.
  bad["monitors"].push_back(Value{{"id", "m-bad"}, {"name", ""}, {"kind", "http"}, {"target", "https://example.com"}});
  auto refused = toB.post("/api/v1/config", platform::json::encode(bad));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(errorOf(refused), "The configuration has invalid items; nothing was imported");
  // Compares the whole list, so any complaint about another item would fail here as well.
  EXPECT_EQ(json(refused)["invalid"],
            Value::parse(R"([{"kind":"monitor","id":"m-bad","field":"name","message":"give the monitor a name"}])"));
  EXPECT_EQ(toB.get("/api/v1/config").body, empty);

  auto applied = toB.post("/api/v1/config", doc);
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(json(applied)["applied"], true);
  EXPECT_EQ(toB.get("/api/v1/config").body, doc);
  // The channel's target came across sealed, and opens with the key.
  const std::string sealed = json(exported)["channels"][0]["target"].get<std::string>();
  auto box = vastra::secretbox::New(kMasterKey);
  ASSERT_TRUE(box);
  // A target that does not open becomes an empty string, and so an ordinary mismatch in the
  // comparison.
  EXPECT_EQ(box->Open(sealed).value_or(""), "https://hooks.example.com/ops");

  auto twice = toB.post("/api/v1/config", doc);
  ASSERT_EQ(twice.status, 200);
  // Importing the same document again finds all five by what is already there and adds no
  // duplicates.
  EXPECT_EQ(json(twice)["unchanged"].size(), 5u);
  EXPECT_TRUE(json(twice)["created"].empty());
  EXPECT_TRUE(json(twice)["changed"].empty());

  // Offline: the stopped server's folder exported, imported into a new one.
  ASSERT_EQ(b.stop(), 0);
  TempDir work;
  auto offline = tolvern({"-data", b.dataDir(), "-export"}, work);
  ASSERT_EQ(offline.status, 0) << offline.err;
  // Compared as parsed JSON, so spacing and the order of object keys do not count between the
  // command's output and the HTTP reply.
  EXPECT_EQ(Value::parse(offline.out), json(exported));
  work.writeFile("config.json", offline.out);
  const std::string fresh = work.file("fresh");
  auto dryOffline = tolvern({"-data", fresh, "-import", work.file("config.json"), "-dry-run"}, work);
  ASSERT_EQ(dryOffline.status, 0) << dryOffline.err;
  EXPECT_EQ(Value::parse(dryOffline.out)["created"].size(), 5u);
  // Exporting after the dry run shows that it only reported its five items and stored no website.
  EXPECT_EQ(Value::parse(tolvern({"-data", fresh, "-export"}, work).out)["websites"].size(), 0u);
  auto importOffline = tolvern({"-data", fresh, "-import", work.file("config.json")}, work);
  ASSERT_EQ(importOffline.status, 0) << importOffline.err;
  EXPECT_NE(importOffline.err.find("5 created, 0 changed, 0 unchanged"), std::string::npos) << importOffline.err;
  // Closes the chain: from the first server over HTTP to the second, offline to a file and into a
  // new folder, the resources still equal the first export.
  EXPECT_EQ(Value::parse(tolvern({"-data", fresh, "-export"}, work).out), json(exported));
}

}  // namespace
}  // namespace e2e
