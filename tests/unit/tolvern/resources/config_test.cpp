// Tests of the configuration document (resources/config.h) on stores of
// their own, each with a master key: an export imported into an empty store
// exports the same again, and a second import changes nothing; a dry run
// writes nothing; an item that cannot be imported is named and keeps every
// other item out; sealed targets open only under the key that sealed them;
// and a document that is not one is refused as a whole.
#include "tolvern/resources/config.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/temp_store.h"
#include "tolvern/api/errors.h"
#include "tolvern/store/store.h"
#include "vastra/secretbox/secretbox.h"

namespace tolvern {
namespace {

using platform::json::Ordered;
using platform::json::Value;

const std::string kKey = vastra::secretbox::GenerateKey();

// A store in a folder of its own, sealing with the master key `key`.
struct KeyedStore {
  testsupport::TempDir dir{"tolvern-config"};
  std::shared_ptr<Store> store;
  explicit KeyedStore(const std::string& key = kKey) {
    auto box = vastra::secretbox::New(key);
    if (!box) throw std::runtime_error(box.error());
    auto opened = OpenStore(dir.path.string(), &*box);
    if (!opened) throw std::runtime_error(opened.error().message);
    store = std::move(*opened);
  }
  ~KeyedStore() { (void)store->Close(); }
  Store& operator*() const { return *store; }
  Store* operator->() const { return store.get(); }
};

// A document written by hand: plain targets, a heartbeat without its token
// and a schedule without its start, which the import completes.
const char* const kHandWritten = R"({"format":"tolvern-config","version":1,
  "channels":[
    {"id":"c-mail","name":"ops","kind":"email","target":"ops@example.com, oncall@example.com","enabled":true},
    {"id":"c-hook","kind":"webhook","target":"https://hooks.example.com/t","format":"slack"}],
  "monitors":[
    {"id":"m-web","name":"Web","kind":"http","target":"https://example.com","intervalS":30,"policyId":"p-1"},
    {"id":"m-beat","name":"Nightly job","kind":"heartbeat","intervalS":86400,"graceS":600}],
  "schedules":[{"id":"s-1","name":"Primary","members":["u1","u2"],"rotationHours":24}],
  "policies":[{"id":"p-1","name":"Default","steps":[{"delayMin":0,"schedules":["s-1"]},{"delayMin":15,"users":["u3"]}]}],
  "websites":[{"id":"w-1","name":"Site","domain":"https://WWW.Example.com/"}]})";

std::string exported(Store& st, bool withSecrets = true) {
  auto doc = exportConfig(st, withSecrets);
  EXPECT_TRUE(doc) << doc.error().message;
  return doc ? platform::json::encode(*doc) : "";
}

ImportReport imported(Store& st, const std::string& doc, bool dryRun = false) {
  testsupport::FakeClock clock;
  auto report = importConfig(st, clock, doc, dryRun);
  EXPECT_TRUE(report) << report.error().message;
  return report ? *report : ImportReport{};
}

std::vector<std::string> ids(const std::vector<ConfigItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.kind + " " + i.id);
  return out;
}

Value parsed(const std::string& text) {
  auto v = platform::json::parseFirst(text);
  EXPECT_TRUE(v);
  return v ? *v : Value();
}

TEST(ConfigDocument, AnExportImportedIntoAnEmptyStoreExportsTheSame) {
  KeyedStore first;
  auto seeded = imported(*first, kHandWritten);
  EXPECT_TRUE(seeded.applied);
  EXPECT_EQ(ids(seeded.created),
            (std::vector<std::string>{"channel c-mail", "channel c-hook", "monitor m-web", "monitor m-beat",
                                      "schedule s-1", "policy p-1", "website w-1"}));
  const std::string doc = exported(*first);
  const Value v = parsed(doc);
  EXPECT_EQ(v["format"], "tolvern-config");
  EXPECT_EQ(v["version"], 1);
  EXPECT_EQ(v["secrets"], "sealed");
  // Completed by the kinds' own prepare hooks, and sealed.
  EXPECT_EQ(v["channels"][0]["id"], "c-hook");
  EXPECT_TRUE(v["channels"][0]["target"].get<std::string>().starts_with("enc1:"));
  EXPECT_EQ(v["monitors"][0]["id"], "m-beat");
  EXPECT_EQ(v["monitors"][0]["token"].get<std::string>().size(), 43u);
  EXPECT_EQ(v["schedules"][0]["start"], 1700000000);
  EXPECT_EQ(v["websites"][0]["domain"], "www.example.com");

  KeyedStore second;
  auto moved = imported(*second, doc);
  EXPECT_TRUE(moved.applied);
  EXPECT_EQ(moved.created.size(), 7u);
  EXPECT_EQ(exported(*second), doc);

  // Twice: everything is left alone and nothing is written.
  const auto version = second->docsVersion();
  auto twice = imported(*second, doc);
  EXPECT_TRUE(twice.applied);
  EXPECT_TRUE(twice.created.empty());
  EXPECT_TRUE(twice.changed.empty());
  EXPECT_EQ(twice.unchanged.size(), 7u);
  EXPECT_EQ(second->docsVersion(), version);
  EXPECT_EQ(exported(*second), doc);
}

TEST(ConfigDocument, ADryRunReportsAndWritesNothing) {
  KeyedStore st;
  imported(*st, kHandWritten);
  Value doc = parsed(exported(*st));
  doc["monitors"][1]["name"] = "Web, renamed";
  doc["websites"].push_back(Ordered{{"id", "w-2"}, {"name", "Blog"}});
  const std::string before = exported(*st);
  const auto version = st->docsVersion();

  auto dry = imported(*st, platform::json::encode(doc), true);
  EXPECT_TRUE(dry.dryRun);
  EXPECT_FALSE(dry.applied);
  EXPECT_EQ(ids(dry.created), std::vector<std::string>{"website w-2"});
  EXPECT_EQ(ids(dry.changed), std::vector<std::string>{"monitor m-web"});
  EXPECT_EQ(dry.changed[0].name, "Web, renamed");
  EXPECT_EQ(dry.unchanged.size(), 6u);
  EXPECT_TRUE(dry.invalid.empty());
  EXPECT_EQ(exported(*st), before);
  EXPECT_EQ(st->docsVersion(), version);

  auto applied = imported(*st, platform::json::encode(doc));
  EXPECT_TRUE(applied.applied);
  EXPECT_EQ(ids(applied.changed), std::vector<std::string>{"monitor m-web"});
  EXPECT_NE(exported(*st), before);
}

// Each case adds one bad item to a document whose other items would create
// and change records: the report names it, and nothing is written.
TEST(ConfigDocument, OneBadItemKeepsEveryItemOutAndIsNamed) {
  struct Case {
    const char* plural;
    const char* item;
    InvalidItem expect;
  };
  const Case cases[] = {
      {"monitors",
       R"({"id":"m-x","name":" ","kind":"http","target":"https://example.com"})",
       {"monitor", "m-x", "name", "give the monitor a name"}},
      {"monitors",
       R"({"id":"m-x","name":"db","kind":"tcp","target":"db.internal"})",
       {"monitor", "m-x", "target", "a tcp monitor needs host:port"}},
      {"monitors",
       R"({"id":"m-x","name":"Web","kind":"http","target":"https://example.com","intervalS":"often"})",
       {"monitor", "m-x", "intervalS", "json: cannot unmarshal string into field intervalS of type int64"}},
      {"monitors",
       R"({"id":"m-x","name":"Web","kind":"http","target":"https://example.com","expect":"2xx"})",
       {"monitor", "m-x", "expect", "expected status must look like \"200-299\" or \"204\""}},
      {"monitors",
       R"({"id":"m-x","name":"Web","kind":"http","target":"https://example.com","successThreshold":12})",
       {"monitor", "m-x", "successThreshold", "the success threshold (successThreshold) must be from 1 to 10"}},
      {"monitors",
       R"({"id":"m-x","name":"Web","kind":"http","target":"https://example.com","retryIntervalS":3})",
       {"monitor", "m-x", "retryIntervalS",
        "the retry interval (retryIntervalS) must be 0 for the interval, or from 10 to 60 seconds"}},
      {"monitors",
       R"({"id":"m-x","name":"Web","kind":"ping","target":"example.com"})",
       {"monitor", "m-x", "kind", "kind must be http, tcp, dns, tls or heartbeat"}},
      {"monitors",
       R"({"name":"no id","kind":"http","target":"https://example.com"})",
       {"monitor", "", "id", "an id is 1-64 letters, digits, - or _"}},
      {"monitors",
       R"({"id":"../m","name":"Web","kind":"http","target":"https://example.com"})",
       {"monitor", "../m", "id", "an id is 1-64 letters, digits, - or _"}},
      {"monitors",
       R"({"id":"m-web","name":"Web twice","kind":"http","target":"https://example.com"})",
       {"monitor", "m-web", "id", "the id appears twice"}},
      {"monitors", R"("a monitor")", {"monitor", "", "", "an item is a JSON object"}},
      {"monitors",
       R"({"id":"m-x","name":"Web","kind":"http","target":"https://example.com","method":"FETCH"})",
       {"monitor", "m-x", "method", std::string(errors::kHTTPMethod.message)}},
      {"monitors",
       R"({"id":"m-x","name":"Web","kind":"http","target":"https://example.com","headers":{"Host":"a"}})",
       {"monitor", "m-x", "headers", "headers: Host is set by the client itself"}},
      {"monitors",
       R"({"id":"m-x","name":"Web","kind":"http","target":"https://example.com","auth":"bearer"})",
       {"monitor", "m-x", "authSecret", std::string(errors::kBearerToken.message)}},
      {"monitors",
       R"({"id":"m-x","name":"Web","kind":"http","target":"https://example.com","jsonPointer":"a"})",
       {"monitor", "m-x", "jsonPointer", std::string(errors::kJSONPointer.message)}},
      {"monitors",
       R"({"id":"m-x","name":"Web","kind":"http","target":"https://example.com","maxResponseMs":60000})",
       {"monitor", "m-x", "maxResponseMs",
        "maxResponseMs must be below the check's time limit of 10000 ms (timeoutS)"}},
      {"channels",
       R"({"id":"c-x","kind":"webhook","target":"ftp://example.com"})",
       {"channel", "c-x", "target", "the webhook must be an http:// or https:// URL"}},
      {"channels",
       R"({"id":"c-x","kind":"webhook","target":"https://example.com","format":"teams"})",
       {"channel", "c-x", "format", "format must be json, slack, discord or ntfy"}},
      {"channels",
       R"({"id":"c-x","kind":"pager","target":"555"})",
       {"channel", "c-x", "kind", "a channel is an email or a webhook"}},
      {"channels",
       R"({"id":"c-x","kind":"email"})",
       {"channel", "c-x", "target", std::string(errors::kTargetLeftOut.message)}},
      {"schedules",
       R"({"id":"s-x","name":"S","overrides":[{"userId":"u1","from":50,"to":50}]})",
       {"schedule", "s-x", "overrides", "an override must end after it starts"}},
      {"policies",
       R"({"id":"p-x","name":"P","steps":[]})",
       {"policy", "p-x", "steps", "a policy needs at least one step"}},
      {"policies",
       R"({"id":"p-x","name":"P","steps":[{"delayMin":"soon"}]})",
       {"policy", "p-x", "steps.delayMin", "json: cannot unmarshal string into field steps.delayMin of type int64"}},
      {"websites",
       R"({"id":"w-x","name":"W","domain":"http://[::1"})",
       {"website", "w-x", "domain", "the domain should look like example.com"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    KeyedStore st;
    imported(*st, kHandWritten);
    Value doc = parsed(exported(*st));
    doc["monitors"][1]["name"] = "Web, renamed";                       // a change
    doc["websites"].push_back(Ordered{{"id", "w-2"}, {"name", "B"}});  // a create
    doc[c.plural].push_back(parsed(c.item));
    const std::string before = exported(*st);
    const auto version = st->docsVersion();
    for (bool dryRun : {true, false}) {
      auto report = imported(*st, platform::json::encode(doc), dryRun);
      EXPECT_FALSE(report.applied);
      ASSERT_EQ(report.invalid.size(), 1u);
      const auto& bad = report.invalid[0];
      EXPECT_EQ(bad.kind, c.expect.kind);
      EXPECT_EQ(bad.id, c.expect.id);
      EXPECT_EQ(bad.field, c.expect.field);
      EXPECT_EQ(bad.message, c.expect.message);
      EXPECT_EQ(ids(report.created), std::vector<std::string>{"website w-2"});
    }
    EXPECT_EQ(exported(*st), before);
    EXPECT_EQ(st->docsVersion(), version);
  }
}

TEST(ConfigDocument, ItemsOfAKindAreAList) {
  KeyedStore st;
  auto report = imported(
      *st, R"({"format":"tolvern-config","version":1,"monitors":{"id":"m"},"websites":[{"id":"w","name":"W"}]})");
  EXPECT_FALSE(report.applied);
  ASSERT_EQ(report.invalid.size(), 1u);
  EXPECT_EQ(report.invalid[0].kind, "monitor");
  EXPECT_EQ(report.invalid[0].message, "the items of a kind are a JSON list");
  EXPECT_EQ(parsed(exported(*st))["websites"].size(), 0u);
}

// Sealed targets open only with the key that sealed them; without secrets, a
// channel that exists keeps its target and a new one is refused.
TEST(ConfigDocument, SealedTargetsAndTargetsLeftOut) {
  KeyedStore first;
  imported(*first, kHandWritten);
  const std::string sealed = exported(*first);
  const std::string omitted = exported(*first, false);
  EXPECT_EQ(parsed(omitted)["secrets"], "omitted");
  EXPECT_FALSE(parsed(omitted)["channels"][0].contains("target"));
  EXPECT_TRUE(parsed(omitted)["monitors"][0].contains("token")) << "a heartbeat's token is no sealed secret";

  KeyedStore otherKey(vastra::secretbox::GenerateKey());
  auto refused = imported(*otherKey, sealed);
  EXPECT_FALSE(refused.applied);
  ASSERT_EQ(refused.invalid.size(), 2u);
  for (const auto& bad : refused.invalid) {
    EXPECT_EQ(bad.kind, "channel");
    EXPECT_EQ(bad.field, "target");
    EXPECT_EQ(bad.message, errors::kSealedElsewhere.message);
  }

  // Without the targets: the channels that exist keep theirs.
  auto kept = imported(*first, omitted);
  EXPECT_TRUE(kept.applied);
  EXPECT_EQ(kept.unchanged.size(), 7u);
  EXPECT_EQ(exported(*first), sealed);
  auto leftOut = imported(*otherKey, omitted);
  ASSERT_EQ(leftOut.invalid.size(), 2u);
  EXPECT_EQ(leftOut.invalid[0].message, errors::kTargetLeftOut.message);

  // The same target sealed apart (its own random nonce) is the same channel.
  KeyedStore sameKey;
  imported(*sameKey, kHandWritten);
  ASSERT_NE(exported(*sameKey), sealed);
  auto same = imported(*sameKey, sealed);
  EXPECT_EQ(ids(same.changed), std::vector<std::string>{"monitor m-beat"}) << "only the generated token differs";
}

TEST(ConfigDocument, WhatIsNotADocumentIsRefusedWhole) {
  struct Case {
    const char* doc;
    std::string error;
  };
  const Case cases[] = {
      {"not json", std::string(errors::kConfigDocument.message)},
      {"[]", std::string(errors::kConfigDocument.message)},
      {R"({"format":"something-else","version":1})", std::string(errors::kConfigDocument.message)},
      {R"({"format":"tolvern-config"})", "a configuration document needs its version, a whole number from 1"},
      {R"({"format":"tolvern-config","version":"1"})",
       "a configuration document needs its version, a whole number from 1"},
      {R"({"format":"tolvern-config","version":2,"maintenanceWindows":[]})",
       "the document is configuration version 2; this server reads versions up to 1: update it first"},
      {R"({"format":"tolvern-config","version":1,"monitor":[]})", "\"monitor\" is no kind of configuration"},
  };
  KeyedStore st;
  testsupport::FakeClock clock;
  for (const auto& c : cases) {
    auto report = importConfig(*st, clock, c.doc, false);
    ASSERT_FALSE(report) << c.doc;
    EXPECT_EQ(report.error().message, c.error) << c.doc;
  }
}

}  // namespace
}  // namespace tolvern
