// The configuration resources as a client sees them: each kind's checks and
// defaults with their messages, a channel's target sealed in the database
// file and masked in every reply, replacement from the body alone, unknown
// identifiers, a stored document that no longer decodes, the data that
// goes with a deleted monitor or website, and texts over their size limits. The database file is read and
// changed beside the running server, as an operator's tool would.
#include <algorithm>
#include <ctime>

#include "api_client.h"
#include "database.h"
#include "vastra/secretbox/secretbox.h"

namespace e2e {
namespace {

using platform::json::Value;

// The fixture's server runs under this key, and ChannelTargetIsSealedAndNeverShown builds its own
// box from it. Both sides must use the same text, or the box could not open what the server
// sealed.
constexpr const char* kMasterKey = "e2e master key";
// Used in both directions: replies must show exactly this text in place of a channel's target, and
// a replace that sends it back means "keep the stored target". The comparison is byte for byte, so
// a change to the server's mask has to be made here too.
constexpr const char* kMask =
    "\xe2\x80\xa2\xe2\x80\xa2\xe2\x80\xa2\xe2\x80\xa2\xe2\x80\xa2\xe2\x80\xa2\xe2\x80\xa2\xe2\x80\xa2";

// Each test gets a new fixture object, and with it a new server, so checks such as an empty list
// or a list of one record rest on nothing an earlier test did. Tests act through admin_ and, where
// replies are not enough, open the database file of the same server_.
class Resources : public testing::Test {
 protected:
  // A fatal failure here makes googletest skip the test body, so admin_ is not used while it is
  // still null. The setup goes from password to session cookie, from that session to a new API
  // key, and admin_ then sends the key as a bearer token.
  void SetUp() override {
    ASSERT_TRUE(server_.ready());
    admin_ = std::make_unique<Api>(server_,
                                   bearer(newKey(Api(server_, cookie(signIn(server_, kAdminEmail, kAdminPassword))))));
  }

  // Creates a record and gives the reply's JSON.
  Value create(const std::string& plural, const std::string& body) {
    auto r = admin_->post("/api/v1/" + plural, body);
    // EXPECT is needed here because the ASSERT macros return without a value and this method gives
    // one. After a refused create the test therefore goes on with the JSON of the error reply, and
    // this line's message is the one that explains the failures that follow.
    EXPECT_EQ(r.status, 200) << plural << " " << body << ": " << r.body;
    return json(r);
  }

  Server server_{{.env = adminEnv({{"TOLVERN_MASTER_KEY", kMasterKey}})}};
  // A pointer because the client can be built only after sign-in on a ready server, in SetUp. It
  // is declared after server_, so it is destroyed before it.
  std::unique_ptr<Api> admin_;
};

// Each row is one create that must be refused with status 400 and exactly the given message. The
// checks in the loop do not stop the test, so one run reports every row that differs.
TEST_F(Resources, ChecksAndTheirMessages) {
  struct Case {
    const char* plural;
    const char* body;
    const char* error;
  };
  // The bodies are raw strings, so their backslashes are JSON escapes: the name " \t" is a space
  // and a tab, and "a\\b" is a host with one backslash. Several rows sit just past a boundary:
  // port 65536 is one above the highest port, threshold 11 is one above 10, and an interval of 9
  // is one below 10. The second override runs from 9 to 9, after a valid one, so later entries are
  // checked and an equal end is refused. A masked target on create gives "Not found", as nothing
  // is stored to keep.
  const Case cases[] = {
      {"channels", R"({"kind":"sms","target":"x"})", "A channel is an email or a webhook"},
      {"channels", R"({"kind":"email","target":""})", "Enter one or more email addresses, separated by commas"},
      {"channels", R"({"kind":"email","target":"a@example.com,"})",
       "Enter one or more email addresses, separated by commas"},
      {"channels", R"({"kind":"email","target":"a@example.com, b c@example.com"})",
       "Enter one or more email addresses, separated by commas"},
      {"channels", R"({"kind":"webhook","target":"ftp://example.com/x"})",
       "The webhook must be an http:// or https:// URL"},
      {"channels", R"({"kind":"webhook","target":"https://"})", "The webhook must be an http:// or https:// URL"},
      {"channels", R"({"kind":"webhook","target":"hooks.example.com"})",
       "The webhook must be an http:// or https:// URL"},
      // an empty authority that a lenient parser would repair into a host
      {"channels", R"({"kind":"webhook","target":"https:///path"})", "The webhook must be an http:// or https:// URL"},
      {"channels", R"({"kind":"webhook","target":"http:/127.0.0.1/x"})",
       "The webhook must be an http:// or https:// URL"},
      {"channels", R"({"kind":"webhook","target":"http:///127.0.0.1/x"})",
       "The webhook must be an http:// or https:// URL"},
      {"monitors", R"({"name":"m","kind":"http","target":"http:/127.0.0.1/x"})",
       "An http monitor needs an http:// or https:// URL"},
      {"monitors", R"({"name":"m","kind":"http","target":"https:///path"})",
       "An http monitor needs an http:// or https:// URL"},
      {"channels", R"({"kind":"webhook","target":"https://h.example.com","format":"Slack"})",
       "Format must be json, slack, discord or ntfy"},
      {"channels", R"({"kind":"webhook","target":"••••••••"})", "Not found"},
      {"monitors", R"({"name":" ","kind":"http","target":"https://example.com"})", "Give the monitor a name"},
      {"monitors", R"({"name":"m","kind":"ping","target":"example.com"})",
       "Kind must be http, tcp, dns, tls or heartbeat"},
      {"monitors", R"({"name":"m","kind":"http","target":"ftp://example.com"})",
       "An http monitor needs an http:// or https:// URL"},
      {"monitors", R"({"name":"m","kind":"tcp","target":"example.com"})", "A tcp monitor needs host:port"},
      {"monitors", R"({"name":"m","kind":"tcp","target":"::1:22"})", "A tcp monitor needs host:port"},
      {"monitors", R"({"name":"m","kind":"tcp","target":"[::1:22"})", "A tcp monitor needs host:port"},
      {"monitors", R"({"name":"m","kind":"tcp","target":"example.com:"})", "A tcp monitor needs host:port"},
      {"monitors", R"({"name":"m","kind":"tcp","target":"example.com:ssh"})", "A tcp monitor needs host:port"},
      {"monitors", R"({"name":"m","kind":"tcp","target":"example.com:65536"})", "A tcp monitor needs host:port"},
      {"monitors", R"({"name":"m","kind":"tls","target":"example.com:0"})", "Enter a hostname"},
      {"monitors", R"({"name":"m","kind":"tls","target":"example.com/path"})", "Enter a hostname"},
      {"monitors", R"({"name":"m","kind":"dns","target":""})", "Enter a hostname"},
      {"monitors", R"({"name":"m","kind":"dns","target":"a\\b"})", "Enter a hostname"},
      {"monitors", R"({"name":"m","kind":"heartbeat","intervalS":9})", "A heartbeat interval is at least 10 seconds"},
      {"monitors", R"({"name":"m","kind":"dns","target":"example.com","dnsType":"SRV"})",
       "DnsType must be A, AAAA, CNAME, MX, NS or TXT"},
      {"monitors", R"({"name":"m","kind":"dns","target":"example.com","dnsMatch":"most"})",
       "DnsMatch must be any or all"},
      {"monitors", R"({"name":"m","kind":"dns","target":"example.com","dnsType":"A","dnsValues":["::1"]})",
       "DnsValues: \"::1\" is not an IPv4 address"},
      {"monitors", R"({"name":"m","kind":"dns","target":"example.com","dnsValues":["10.0.0.1",""]})",
       "DnsValues holds an empty value"},
      {"monitors", R"({"name":"m","kind":"dns","target":"example.com","dnsValues":"10.0.0.1"})", "Invalid request"},
      {"monitors", R"({"name":"m","kind":"http","target":"https://example.com","expect":"299-200"})",
       "Expected status must look like \"200-299\" or \"204\""},
      {"monitors", R"({"name":"m","kind":"http","target":"https://example.com","expect":"2xx"})",
       "Expected status must look like \"200-299\" or \"204\""},
      {"monitors", R"({"name":"m","kind":"http","target":"https://example.com","expect":"-200"})",
       "Expected status must look like \"200-299\" or \"204\""},
      {"monitors", R"({"name":"m","kind":"http","target":"https://example.com","intervalS":"60"})", "Invalid request"},
      {"monitors", R"({"name":"m","kind":"http","target":"https://example.com","intervalS":30,"retryIntervalS":5})",
       "The retry interval (retryIntervalS) must be 0 for the interval, or from 10 to 30 seconds"},
      {"monitors", R"({"name":"m","kind":"heartbeat","intervalS":60,"retryIntervalS":30})",
       "A heartbeat monitor has no retry interval (retryIntervalS)"},
      {"monitors", R"({"name":"m","kind":"tcp","target":"db:5432","successThreshold":11})",
       "The success threshold (successThreshold) must be from 1 to 10"},
      {"schedules", R"({"name":" \t"})", "Give the schedule a name"},
      {"schedules", R"({"name":"s","overrides":[{"userId":"a","from":5,"to":9},{"userId":"b","from":9,"to":9}]})",
       "An override must end after it starts"},
      {"policies", R"({"name":" "})", "Give the policy a name"},
      {"policies", R"({"name":"p","steps":[]})", "A policy needs at least one step"},
      {"policies", R"({"name":"p","steps":[{"users":["u"]}],"ackTimeoutMin":-1})",
       "AckTimeoutMin must be 0 (never) or a number of minutes"},
      {"policies", R"({"name":"p","steps":[{"channels":"c1"}]})", "Invalid request"},
      {"schedules", R"({"name":"s","timezone":"Europe/Atlantis"})",
       "Timezone \"Europe/Atlantis\" is not a known time zone (use a name such as Europe/Berlin)"},
      {"schedules", R"({"name":"s","notifyBeforeMin":-5})",
       "NotifyBeforeMin must be from 0 (no notice) to 10080 minutes (a week)"},
      {"schedules", R"({"name":"s","notifyBeforeMin":20000})",
       "NotifyBeforeMin must be from 0 (no notice) to 10080 minutes (a week)"},
      {"websites", R"({"name":"  "})", "Give the website a name"},
      {"websites", R"({"name":"w","domain":"exa mple.com"})", "The domain should look like example.com"},
      {"websites", R"({"name":"w","domain":"http://"})", "The domain should look like example.com"},
      {"websites", R"({"name":"w","domain":"https:///path"})", "The domain should look like example.com"},
      {"websites", R"({"name":"w","domain":"http:///127.0.0.1/x"})", "The domain should look like example.com"},
      {"websites", "not json", "Invalid request"},
  };
  for (const auto& c : cases) {
    auto r = admin_->post(std::string("/api/v1/") + c.plural, c.body);
    EXPECT_EQ(r.status, 400) << c.plural << " " << c.body << ": " << r.body;
    EXPECT_EQ(errorOf(r), c.error) << c.plural << " " << c.body;
  }
  // Looked at once after all the rows, over the five kinds the table uses: a single row that was
  // refused but stored anyway would show up in its kind's list. The expected body is the exact
  // reply, with its newline.
  for (const char* plural : {"channels", "monitors", "schedules", "policies", "websites"}) {
    EXPECT_EQ(admin_->get(std::string("/api/v1/") + plural).body, "[]\n") << "a refused create stores nothing";
  }
}

// Each row is a create that must succeed, and one member of its reply is compared. Records pile up
// in the one server, which does no harm because a row looks only at its own reply.
TEST_F(Resources, DefaultsAndCorrections) {
  struct Case {
    const char* plural;
    const char* body;
    const char* key;  // a member of the stored record
    // A JSON value rather than a string, so that the type counts as well: a row can expect false,
    // 168 or a whole array of steps.
    Value expect;
  };
  const Case cases[] = {
      {"channels", R"({"name":" ","kind":"webhook","target":" https://h.example.com/x "})", "name", "webhook"},
      {"channels", R"({"kind":"webhook","target":"https://h.example.com/x"})", "format", "json"},
      {"channels", R"({"kind":"email","target":"a@example.com, b@example.com","format":"slack","allowPrivate":true})",
       "format", ""},
      {"channels", R"({"kind":"email","target":"a@example.com","allowPrivate":true})", "allowPrivate", false},
      {"channels", R"({"kind":"webhook","target":"HTTPS://h.example.com","allowPrivate":true})", "allowPrivate", true},
      {"monitors", R"({"name":" web ","kind":"http","target":" HTTPS://example.com "})", "target",
       "HTTPS://example.com"},
      {"monitors", R"({"name":" web ","kind":"http","target":"https://example.com"})", "name", "web"},
      {"monitors", R"({"name":"m","kind":"tcp","target":"[::1]:22"})", "severity", "critical"},
      {"monitors", R"({"name":"m","kind":"tls","target":"example.com:8443","severity":"low"})", "severity", "low"},
      {"monitors", R"({"name":"m","kind":"http","target":"https://e.com","expect":" 200 - 399 "})", "expect",
       " 200 - 399 "},
      {"monitors", R"({"name":"m","kind":"http","target":"https://e.com","expect":"204"})", "expect", "204"},
      {"monitors", R"({"name":"m","kind":"heartbeat","intervalS":300,"token":"mine"})", "token", "mine"},
      {"schedules", R"({"name":"s","rotationHours":0})", "rotationHours", 168},
      {"schedules", R"({"name":"s","rotationHours":-5,"start":42})", "start", 42},
      {"policies", R"({"name":"p","steps":[{"users":["u"]}],"repeatMin":-1})", "repeatMin", -1},
      {"policies", R"({"name":"p","steps":[{"users":["u"]}]})", "ackTimeoutMin", 0},
      {"policies", R"({"name":"p","steps":[{"users":["u"]}],"ackTimeoutMin":30})", "ackTimeoutMin", 30},
      {"policies", R"({"name":"p","steps":[{"channels":["c1"],"allMembersOf":["s1"]}]})", "steps",
       Value::parse(R"([{"delayMin":0,"users":[],"schedules":[],"allMembersOf":["s1"],"channels":["c1"]}])")},
      {"schedules", R"({"name":"s"})", "timezone", "UTC"},
      {"schedules", R"({"name":"s","timezone":" America/New_York "})", "timezone", "America/New_York"},
      {"schedules", R"({"name":"s"})", "notifyBeforeMin", 0},
      {"websites", R"({"name":" Site ","domain":" HTTPS://Example.COM:8080/x?y "})", "domain", "example.com"},
      {"websites", R"({"name":"w","domain":"Shop.Example.com"})", "domain", "shop.example.com"},
      {"websites", R"({"name":"w","domain":"[::1]:80"})", "domain", "::1"},
      {"websites", R"({"name":" Site ","domain":""})", "name", "Site"},
  };
  for (const auto& c : cases) {
    auto made = create(c.plural, c.body);
    EXPECT_EQ(made[c.key], c.expect) << c.plural << " " << c.body << ": " << made.dump();
  }

  // A heartbeat monitor gets a token once; saving it again with it keeps it.
  auto beat = create("monitors", R"({"name":"cron","kind":"heartbeat","intervalS":60})");
  const std::string token = beat["token"];
  EXPECT_EQ(token.size(), 43u);
  // The whole reply is sent back with only the name changed, so the token travels in the body like
  // any other member. The table above shows the other way to get one: a create that brings its own
  // token, "mine", keeps it.
  Value again = beat;
  again["name"] = "cron job";
  auto saved = admin_->call("PUT", "/api/v1/monitors/" + beat["id"].get<std::string>(), platform::json::encode(again));
  EXPECT_EQ(json(saved)["token"], token);
  // A schedule saved with start 0 starts at the moment of saving.
  const int64_t before = unixNow();
  const int64_t start = create("schedules", R"({"name":"s"})")["start"];
  EXPECT_GE(start, before);
  EXPECT_LE(start, unixNow());
}

// Follows one channel from two sides: what the API shows, which must be the mask, and what the
// database file holds, which must be a sealed text that opens to the real URL. Checking only the
// replies would miss a target stored in the open.
TEST_F(Resources, ChannelTargetIsSealedAndNeverShown) {
  auto box = vastra::secretbox::New(kMasterKey);
  ASSERT_TRUE(box);
  Database db(server_);
  // Reads the stored document straight from the file and gives the opened target. A missing row, a
  // document that does not parse or a missing member all end as an empty sealed text, so the
  // prefix check fails instead of the test crashing.
  auto storedTarget = [&](const std::string& id) {
    auto bodies = db.texts("SELECT body FROM docs WHERE kind='channel' AND id='" + id + "'");
    EXPECT_EQ(bodies.size(), 1u);
    auto doc = platform::json::parseFirst(bodies.empty() ? "" : bodies[0]);
    const std::string sealed = doc && doc->contains("target") ? (*doc)["target"].get<std::string>() : "";
    // rfind with position 0 can match only at the very start, so this asks whether the text begins
    // with the prefix.
    EXPECT_EQ(sealed.rfind("enc1:", 0), 0u) << sealed;
    return box->Open(sealed).value_or("(does not open)");
  };

  auto made = create(
      "channels", R"({"id":"chosen","name":"ops","kind":"webhook","target":"https://h.example.com/a","enabled":true})");
  const std::string id = made["id"];
  // The body asked for the id "chosen", but the server gives its own of 18 characters. The id from
  // the reply is therefore the one used for every later call and query.
  EXPECT_EQ(id.size(), 18u);
  EXPECT_NE(id, "chosen");
  EXPECT_EQ(made["target"], kMask);
  EXPECT_EQ(storedTarget(id), "https://h.example.com/a");
  auto listed = json(admin_->get("/api/v1/channels"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["target"], kMask);

  // What the client was shown keeps what is stored; anything else replaces it.
  Value shown = listed[0];
  // The copy still holds the mask as its target, just as a client that edits one field would send
  // it. The format must change while the sealed URL stays the same.
  shown["format"] = "discord";
  auto kept = admin_->call("PUT", "/api/v1/channels/" + id, platform::json::encode(shown));
  EXPECT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(json(kept)["target"], kMask);
  EXPECT_EQ(json(kept)["format"], "discord");
  EXPECT_EQ(storedTarget(id), "https://h.example.com/a");
  shown["target"] = "https://h.example.com/b";
  EXPECT_EQ(admin_->call("PUT", "/api/v1/channels/" + id, platform::json::encode(shown)).status, 200);
  EXPECT_EQ(storedTarget(id), "https://h.example.com/b");
  // A masked target is checked after it is restored: the stored URL is no
  // list of addresses.
  shown["target"] = kMask;
  shown["kind"] = "email";
  EXPECT_EQ(errorOf(admin_->call("PUT", "/api/v1/channels/" + id, platform::json::encode(shown))),
            "Enter one or more email addresses, separated by commas");
  // The refused replace must also leave the file as it was, with the URL of the last accepted one.
  EXPECT_EQ(storedTarget(id), "https://h.example.com/b");
}

// A replace does not merge with the stored record. The second body leaves out enabled and public,
// which were true, and both must come back false; the "other" in the body must not win over the id
// in the path.
TEST_F(Resources, ReplaceTakesTheBodyAloneAndUnknownIdsAreNotFound) {
  auto monitor = create("monitors", R"({"name":"m","kind":"dns","target":"example.com","enabled":true,"public":true})");
  EXPECT_EQ(monitor["enabled"], true);
  const std::string id = monitor["id"];
  auto replaced = admin_->call("PUT", "/api/v1/monitors/" + id,
                               R"({"id":"other","name":"m2","kind":"dns","target":"example.org"})");
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  // Read from the list rather than from the reply, so it shows what was stored. A size of one also
  // proves that the id in the body did not create a second record.
  auto listed = json(admin_->get("/api/v1/monitors"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], id);
  EXPECT_EQ(listed[0]["name"], "m2");
  EXPECT_EQ(listed[0]["enabled"], false);
  EXPECT_EQ(listed[0]["public"], false);

  for (const char* plural : {"channels", "monitors", "schedules", "policies", "websites"}) {
    for (const char* method : {"PUT", "DELETE"}) {
      // The id has the length of a real one but belongs to nothing. The body would not pass the
      // checks of some kinds, a channel without a kind for instance, so a 404 here also means that
      // the record is looked up before the body is checked.
      auto r = admin_->call(method, std::string("/api/v1/") + plural + "/0123456789abcdef01", R"({"name":"x"})");
      EXPECT_EQ(r.status, 404) << method << " " << plural;
      EXPECT_EQ(r.body, "{\"error\":\"not found\"}\n") << method << " " << plural;
    }
  }
  EXPECT_EQ(admin_->call("DELETE", "/api/v1/monitors/" + id).body, "{\"ok\":true}\n");
  EXPECT_EQ(admin_->get("/api/v1/monitors").body, "[]\n");
}

TEST_F(Resources, AListEndsAtAStoredDocumentThatNoLongerDecodes) {
  std::vector<std::string> ids;
  for (const char* name : {"a", "b", "c"})
    ids.push_back(create("websites", std::string(R"({"name":")") + name + "\"}")["id"]);
  // The ids are the server's own and follow no order of creation, while the list comes in order of
  // id. Sorting them tells which record comes first, so that the one in the middle can be broken.
  std::sort(ids.begin(), ids.end());
  Database db(server_);
  // A number where the name should be text makes the document valid JSON that no longer decodes.
  // Of three websites the list then gives one: the first is read, the second stops the list, and
  // the intact third is not reached.
  db.exec("UPDATE docs SET body='{\"name\":5}' WHERE kind='website' AND id='" + ids[1] + "'");
  auto listed = json(admin_->get("/api/v1/websites"));
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["id"], ids[0]);
  // Replacing the broken one reads it first, and that fails.
  EXPECT_EQ(admin_->call("PUT", "/api/v1/websites/" + ids[1], R"({"name":"b"})").status, 400);
}

// Three ids are planted in every data table: a record that is deleted, "keep", which nothing
// touches, and a ghost that has data but no document. In the end only the rows of "keep" may be
// left.
TEST_F(Resources, DeletingAMonitorOrWebsiteDeletesItsData) {
  const std::string monitor = create("monitors", R"({"name":"m","kind":"dns","target":"example.com"})")["id"];
  const std::string website = create("websites", R"({"name":"w"})")["id"];
  Database db(server_);
  const std::string ghost = "ghost";  // data of a monitor and website without a document
  // One row for each id in each of the four tables. The insert into heartbeats names no columns,
  // so its six values must match the table's columns in number and order, and a new column there
  // means changing this statement.
  for (const auto& id : {monitor, std::string("keep"), ghost}) {
    db.exec("INSERT INTO mstate (monitor_id, status, since, last_check, last_ms, fails, last_ping, detail) VALUES('" +
            id +
            "','up',1,1,1,0,0,'');"
            "INSERT INTO checks (monitor_id, time, ok, ms, detail) VALUES('" +
            id +
            "',1,1,5,'');"
            "INSERT INTO daily (monitor_id, day, checks, fails) VALUES('" +
            id + "','2026-12-21',1,0);"
            "INSERT INTO heartbeats VALUES('" +
            id + "',1,2,'','',0);");
  }
  for (const auto& id : {website, std::string("keep"), ghost}) {
    // This insert names no columns either: its twelve values depend on the layout of the hits
    // table.
    db.exec("INSERT INTO hits VALUES('" + id + "',1,'v','','/','','Other','Other','Desktop','','','')");
  }
  EXPECT_EQ(admin_->call("DELETE", "/api/v1/monitors/" + monitor).status, 200);
  EXPECT_EQ(admin_->call("DELETE", "/api/v1/websites/" + website).status, 200);
  // The ghost's delete is answered 404 because there is no document, but the table checks below
  // still expect its rows to be gone. The data must therefore be removed whether or not the record
  // is found.
  EXPECT_EQ(admin_->call("DELETE", "/api/v1/monitors/" + ghost).status, 404);
  EXPECT_EQ(admin_->call("DELETE", "/api/v1/websites/" + ghost).status, 404);
  for (const char* table : {"mstate", "checks", "daily", "heartbeats"}) {
    // Comparing with a list of exactly one id catches both mistakes: rows left behind for the
    // monitor or the ghost, and a delete that was too wide and took "keep" with it.
    EXPECT_EQ(db.texts(std::string("SELECT monitor_id FROM ") + table), std::vector<std::string>{"keep"}) << table;
  }
  EXPECT_EQ(db.texts("SELECT website FROM hits"), std::vector<std::string>{"keep"});
}

// Started again under another master key, the server says at once why its
// channels will fail, and starts all the same.
TEST(MasterKey, AKeyThatDoesNotOpenTheSecretsIsNamedAtStart) {
  // Both servers run on this directory, one after the other, so the second finds the channel that
  // the first one sealed. It is declared outside the inner block and so outlives both of them.
  TempDir data;
  {
    Server first({.env = adminEnv({{"TOLVERN_MASTER_KEY", kMasterKey}}), .dataDir = data.path()});
    ASSERT_TRUE(first.ready());
    Api admin(first, cookie(signIn(first, kAdminEmail, kAdminPassword)));
    // The channel puts a secret sealed under the first key into the file, for the second server to
    // try its own key on.
    ASSERT_EQ(admin.post("/api/v1/channels", R"({"kind":"email","target":"ops@example.com"})").status, 200);
    ASSERT_TRUE(first.stop().has_value());
    // The counterpart to the check below: under the right key the message must not appear. The
    // text is read after the stop, when the first server has nothing more to write.
    EXPECT_EQ(first.process().stderrText().find("master key does not open"), std::string::npos);
  }
  Server second({.env = adminEnv({{"TOLVERN_MASTER_KEY", "another key"}}), .dataDir = data.path()});
  ASSERT_TRUE(second.ready());
  // Taken as soon as the server is ready, without waiting for the line, so the message has to be
  // written by then.
  const std::string log = second.process().stderrText();
  EXPECT_NE(log.find("the master key does not open the stored secrets: was master.key or TOLVERN_MASTER_KEY "
                     "changed or cut short? Channel targets and the analytics secret cannot be read"),
            std::string::npos)
      << log;
  EXPECT_EQ(request("GET", second.url("/healthz")).status, 200);
}

// A database another program holds locked: the write fails with the
// storage's own error, and the server's log says what happened.
TEST_F(Resources, AStorageFailureIsAnsweredAndLogged) {
  // A connection of the test's own holds the lock from outside the server. SetUp has already
  // signed in and made the API key, so the locked database is met by the create and not by the
  // preparation.
  Database db(server_);
  db.exec("BEGIN EXCLUSIVE");
  auto r = admin_->post("/api/v1/channels", R"({"kind":"email","target":"ops@example.com"})");
  // The lock is given back before anything is checked, so that it does not outlast the one request
  // it is meant for.
  db.exec("ROLLBACK");
  EXPECT_EQ(errorOf(r), "Database is locked") << r.status;
  // The log reaches the test by another way than the reply and may arrive a little later, hence
  // the wait of up to two seconds. The reply begins with a capital letter, the log line does not.
  EXPECT_TRUE(server_.process().waitForLog("storage: database is locked", std::chrono::seconds(2)))
      << server_.process().stderrText();
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// The kind of a resource route is the one its row was registered for: a
// collection segment sent percent-encoded ("%6Donitors") is routed as the
// router decides, and never reaches the handlers of another kind.
TEST(ResourceKinds, AnEncodedCollectionSegmentReachesNoOtherKind) {
  Server server{{.env = adminEnv()}};
  ASSERT_TRUE(server.ready());
  const std::string key = newKey(Api(server, cookie(signIn(server, kAdminEmail, kAdminPassword))));
  Api admin(server, bearer(key));
  // One record of each kind, with names that occur nowhere else in the requests, so that a search
  // of the raw reply tells which kind's handler answered.
  auto channel = admin.post("/api/v1/channels", R"({"name":"c-secret","kind":"email","target":"a@example.com"})");
  ASSERT_EQ(channel.status, 200) << channel.body;
  auto monitor = admin.post("/api/v1/monitors", R"({"name":"m-1","kind":"heartbeat","intervalS":60})");
  ASSERT_EQ(monitor.status, 200) << monitor.body;

  // %6D and %6d are both "m" and %73 is "s", so each path decodes to "monitors". Upper and lower
  // case hex digits and an escape at either end of the word are covered.
  for (const char* path : {"/api/v1/%6Donitors", "/api/v1/%6donitors", "/api/v1/monitor%73"}) {
    RawConnection raw(server.port());
    ASSERT_TRUE(raw.connected());
    // Written by hand so that the path goes out with its escapes as they stand. "Connection:
    // close" asks the server to end the connection after the reply, which lets the read loop
    // finish without waiting for its timeout.
    ASSERT_TRUE(raw.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + key +
                         "\r\nConnection: close\r\n\r\n"));
    std::string reply;
    for (std::string piece; !(piece = raw.readSome(std::chrono::seconds(5))).empty();) reply += piece;
    // Without this an empty reply would pass the next check, since a search in nothing finds no
    // channel.
    ASSERT_FALSE(reply.empty()) << path;
    EXPECT_EQ(reply.find("c-secret"), std::string::npos) << path << " reached the channels:\n" << reply;
    // Two outcomes are accepted: the router decodes the segment and lists the monitors, or it does
    // not match and answers 404. A 200 without the monitor's name is neither, and fails.
    const bool listedMonitors = reply.starts_with("HTTP/1.1 200") && reply.find("m-1") != std::string::npos;
    EXPECT_TRUE(listedMonitors || reply.starts_with("HTTP/1.1 404")) << path << ":\n" << reply;
  }
}

// Two rows of the size limits as a client meets them (the whole table is
// the resources' unit test): at the limit stored, one byte more refused
// with the field and its limit, on create and on replace.
TEST_F(Resources, TextsOverTheirLimitsAreRefusedWithTheFieldAndItsLimit) {
  using platform::json::Ordered;
  const std::string url = "https://hooks.example.com/";
  // Each row holds a pair of bodies that differ by one byte in one field. The URL prefix is 26
  // bytes long, so 2022 letters bring the target to exactly 2048, which fits, and 2023 bring it to
  // 2049, which does not.
  const struct {
    const char* plural;
    Ordered fits;
    Ordered over;
    const char* error;
  } cases[] = {
      {"monitors", {{"name", std::string(200, 'n')}, {"kind", "http"}, {"target", "https://example.com"}},
       {{"name", std::string(201, 'n')}, {"kind", "http"}, {"target", "https://example.com"}},
       "Name is longer than 200 bytes"},
      {"channels", {{"kind", "webhook"}, {"target", url + std::string(2048 - url.size(), 'x')}},
       {{"kind", "webhook"}, {"target", url + std::string(2049 - url.size(), 'x')}}, "Target is longer than 2048 bytes"},
  };
  for (const auto& c : cases) {
    auto refused = admin_->post(std::string("/api/v1/") + c.plural, platform::json::encode(c.over));
    EXPECT_EQ(refused.status, 400) << c.plural;
    EXPECT_EQ(errorOf(refused), c.error);
    // This has to come before the create below, which stores a record of the same kind.
    EXPECT_EQ(admin_->get(std::string("/api/v1/") + c.plural).body, "[]\n") << "nothing stored";

    const std::string id = create(c.plural, platform::json::encode(c.fits))["id"];
    // The same oversized body now goes to a record that exists, so the 400 comes from the size
    // check and not from an unknown id.
    auto replaced = admin_->call("PUT", std::string("/api/v1/") + c.plural + "/" + id, platform::json::encode(c.over));
    EXPECT_EQ(replaced.status, 400) << c.plural;
    EXPECT_EQ(errorOf(replaced), c.error);
  }
  // The channel's target at its limit was stored whole (sealed), and is
  // what a replace with the mask keeps.
  const Value channel = json(admin_->get("/api/v1/channels"))[0];
  // The mask itself is short, but what it stands for is the stored target of 2048 bytes. The
  // replace succeeds because that restored text is still exactly at the limit.
  auto kept = admin_->call("PUT", "/api/v1/channels/" + channel["id"].get<std::string>(),
                           platform::json::encode(Ordered{{"kind", "webhook"}, {"target", kMask}}));
  EXPECT_EQ(kept.status, 200) << kept.body;
}

}  // namespace
}  // namespace e2e
