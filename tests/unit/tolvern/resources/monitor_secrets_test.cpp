// A monitor's secrets through the configuration routes and document, on a
// store with a master key: the authentication secret stored sealed and
// answered as the mask, the mask sent back keeping it; a password in the
// target answered as "***" and kept when the shown target comes back; the
// export without secrets leaving the secret out and its import keeping the
// stored one; and the probe given the opened secret, or failing when it does
// not open.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "platform/curl_loop.h"
#include "platform/http_client.h"
#include "support/temp_store.h"
#include "tolvern/alerts/alerts.h"
#include "tolvern/analytics/analytics.h"
#include "tolvern/api/errors.h"
#include "tolvern/monitor/monitors.h"
#include "tolvern/notify/channel.h"
#include "tolvern/resources/config.h"
#include "tolvern/resources/resources.h"
#include "vastra/secretbox/secretbox.h"

namespace tolvern {
namespace {

using platform::json::Ordered;
using platform::json::Value;

const std::string kMask(kRedactionMask);

// Records each request and answers 200 at once.
struct RecordingClient : platform::http::Client {
  std::vector<platform::http::ClientRequest> seen;
  void send(platform::http::ClientRequest req, platform::http::ClientDone done) override {
    seen.push_back(req);
    done(platform::http::ClientResponse{200, "200 OK", {}, ""});
  }
  [[nodiscard]] std::string authorization() const {
    for (const auto& [k, v] : seen.back().headers) {
      if (k == "Authorization") return v;
    }
    return "";
  }
};

// The areas a resource route stands on, over a store sealing with `key`.
struct Keyed {
  testsupport::TempDir dir{"tolvern-monitor-secrets"};
  std::shared_ptr<Store> store;
  testsupport::FakeClock clock;
  platform::CurlLoop outbound;
  std::shared_ptr<RecordingClient> client = std::make_shared<RecordingClient>();
  std::unique_ptr<Alerts> alerts;
  std::unique_ptr<Monitors> monitors;
  std::unique_ptr<Analytics> analytics;
  std::unique_ptr<Resources> resources;

  explicit Keyed(const std::string& key) {
    auto box = vastra::secretbox::New(key);
    if (!box) throw std::runtime_error(box.error());
    auto opened = OpenStore(dir.path.string(), &*box);
    if (!opened) throw std::runtime_error(opened.error().message);
    store = std::move(*opened);
    alerts = std::make_unique<Alerts>(Alerts::Deps{*store, clock, [](const Note&) {}, ""});
    monitors = std::make_unique<Monitors>(Monitors::Deps{*store, clock, outbound, *alerts, client});
    analytics = std::make_unique<Analytics>(Analytics::Deps{*store, clock});
    resources = std::make_unique<Resources>(Resources::Deps{*store, clock, *monitors, *analytics});
  }
  ~Keyed() {
    monitors->stop();
    (void)store->Close();
  }

  struct Answer {
    int status = 0;
    Value body;
  };
  Answer call(Reply reply) {
    platform::http::Response res;
    answer(res, std::move(reply));
    return {res.status, platform::json::parseFirst(res.body).value_or(Value())};
  }
  Answer create(const Ordered& body) {
    platform::http::Request req;
    req.body = platform::json::encode(body);
    return call(resources->createResource(*resourceKind("monitors"), req));
  }
  Answer replace(const std::string& id, const Ordered& body) {
    platform::http::Request req;
    req.body = platform::json::encode(body);
    req.params = {{"id", id}};
    return call(resources->replaceResource(*resourceKind("monitors"), req));
  }
  Value list() { return call(resources->listResource(*resourceKind("monitors"), {})).body; }
  Monitor stored(const std::string& id) {
    auto m = getOf<Monitor>(*store, "monitor", id);
    EXPECT_TRUE(m);
    return m ? *m : Monitor{};
  }
  // The probe of the stored monitor; gives its failure.
  std::optional<std::string> probe(const std::string& id) {
    std::promise<ProbeResult> done;
    monitors->runCheck(stored(id), [&](ProbeResult r) { done.set_value(std::move(r)); });
    return done.get_future().get().failure;
  }
};

const std::string kKey = vastra::secretbox::GenerateKey();

Ordered bearerMonitor(const std::string& secret) {
  return {{"name", "API"},    {"kind", "http"},       {"target", "https://api.example/health"},
          {"auth", "bearer"}, {"authSecret", secret}, {"enabled", true}};
}

TEST(MonitorSecrets, TheSecretIsSealedAnsweredAsTheMaskAndKeptByIt) {
  Keyed k(kKey);
  auto made = k.create(bearerMonitor("tok-1"));
  ASSERT_EQ(made.status, 200) << made.body.dump();
  const std::string id = made.body["id"].get<std::string>();
  EXPECT_EQ(made.body["authSecret"], kMask);
  EXPECT_EQ(k.list()[0]["authSecret"], kMask);
  const std::string sealed = k.stored(id).AuthSecret;
  EXPECT_TRUE(sealed.starts_with("enc1:")) << sealed;
  EXPECT_EQ(k.store->open(sealed), "tok-1");
  EXPECT_EQ(k.probe(id), std::nullopt);
  EXPECT_EQ(k.client->authorization(), "Bearer tok-1");

  // The mask sent back keeps the stored text itself; a new secret replaces it.
  Ordered edited = bearerMonitor(kMask);
  edited["name"] = "API v2";
  ASSERT_EQ(k.replace(id, edited).status, 200);
  EXPECT_EQ(k.stored(id).AuthSecret, sealed);
  EXPECT_EQ(k.stored(id).Name, "API v2");
  ASSERT_EQ(k.replace(id, bearerMonitor("tok-2")).status, 200);
  EXPECT_EQ(k.store->open(k.stored(id).AuthSecret), "tok-2");
  EXPECT_EQ(k.probe(id), std::nullopt);
  EXPECT_EQ(k.client->authorization(), "Bearer tok-2");
  // The same secret again is no change.
  const std::string now = k.stored(id).AuthSecret;
  ASSERT_EQ(k.replace(id, bearerMonitor("tok-2")).status, 200);
  EXPECT_EQ(k.stored(id).AuthSecret, now);

  // The mask with nothing stored behind it.
  auto refused = k.create(bearerMonitor(kMask));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, (Value{{"error", "AuthSecret: there is no stored secret to keep, enter it"}}));
  // Auth turned off takes the secret with it.
  Ordered off = bearerMonitor(kMask);
  off["auth"] = "";
  ASSERT_EQ(k.replace(id, off).status, 200);
  EXPECT_EQ(k.stored(id).AuthSecret, "");
  EXPECT_EQ(k.list()[0]["authSecret"], "");
}

TEST(MonitorSecrets, APasswordInTheTargetIsShownMaskedAndKept) {
  Keyed k(kKey);
  Ordered m = {{"name", "Admin"}, {"kind", "http"}, {"target", "https://ops:pa%3Ass@admin.example/x"}};
  auto made = k.create(m);
  ASSERT_EQ(made.status, 200) << made.body.dump();
  const std::string id = made.body["id"].get<std::string>();
  EXPECT_EQ(made.body["target"], "https://ops:***@admin.example/x");
  EXPECT_EQ(k.list()[0]["target"], "https://ops:***@admin.example/x");
  EXPECT_EQ(k.probe(id), std::nullopt);
  EXPECT_EQ(k.client->seen.back().url, "https://admin.example/x");
  EXPECT_EQ(k.client->authorization(), "Basic " + platform::base64Encode("ops:pa:ss"));

  // The shown target, its path edited, keeps the password; a new one is
  // taken as sent.
  m["target"] = "https://ops:***@admin.example/y";
  ASSERT_EQ(k.replace(id, m).status, 200);
  EXPECT_EQ(k.stored(id).Target, "https://ops:pa%3Ass@admin.example/y");
  m["target"] = "https://ops:fresh@admin.example/y";
  ASSERT_EQ(k.replace(id, m).status, 200);
  EXPECT_EQ(k.stored(id).Target, "https://ops:fresh@admin.example/y");
}

TEST(MonitorSecrets, TheDocumentCarriesTheSecretSealedOrNotAtAll) {
  Keyed k(kKey);
  const std::string id = k.create(bearerMonitor("tok")).body["id"].get<std::string>();
  auto sealedDoc = exportConfig(*k.store, true), omittedDoc = exportConfig(*k.store, false);
  ASSERT_TRUE(sealedDoc && omittedDoc);
  EXPECT_EQ((*sealedDoc)["monitors"][0]["authSecret"], k.stored(id).AuthSecret);
  EXPECT_FALSE((*omittedDoc)["monitors"][0].contains("authSecret"));
  const std::string sealed = platform::json::encode(*sealedDoc), omitted = platform::json::encode(*omittedDoc);

  // Back into the same store: nothing changes, the secret left out included.
  for (const std::string& doc : {sealed, omitted}) {
    auto report = importConfig(*k.store, k.clock, doc, false);
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_TRUE(report->applied);
    EXPECT_EQ(report->unchanged.size(), 1u);
  }
  EXPECT_EQ(k.store->open(k.stored(id).AuthSecret), "tok");

  // Another server: sealed with another key, or left out with none stored.
  Keyed other(vastra::secretbox::GenerateKey());
  struct Case {
    const std::string* doc;
    std::string field, message;
  };
  const Case cases[] = {
      {&sealed, "authSecret", std::string(errors::kSecretElsewhere.message)},
      {&omitted, "authSecret", std::string(errors::kBearerToken.message)},
  };
  for (const Case& c : cases) {
    auto report = importConfig(*other.store, other.clock, *c.doc, false);
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_FALSE(report->applied);
    ASSERT_EQ(report->invalid.size(), 1u);
    EXPECT_EQ(report->invalid[0].field, c.field);
    EXPECT_EQ(report->invalid[0].message, c.message);
  }

  // A server with the same key takes the sealed document as it is.
  Keyed same(kKey);
  auto report = importConfig(*same.store, same.clock, sealed, false);
  ASSERT_TRUE(report && report->applied);
  EXPECT_EQ(same.stored(id).AuthSecret, k.stored(id).AuthSecret);
  EXPECT_EQ(same.probe(id), std::nullopt);
  EXPECT_EQ(same.client->authorization(), "Bearer tok");
}

TEST(MonitorSecrets, ASecretThatDoesNotOpenFailsTheCheckWithoutSendingIt) {
  Keyed k(kKey);
  Keyed other(vastra::secretbox::GenerateKey());
  const std::string id = k.create(bearerMonitor("tok")).body["id"].get<std::string>();
  // The document moved across by hand, as a restore onto the wrong key would.
  auto body = k.store->getBody("monitor", id);
  ASSERT_TRUE(body);
  ASSERT_TRUE(other.store->putBody("monitor", id, *body));
  EXPECT_EQ(other.probe(id), "the authentication secret does not open with this server's master key: enter it again");
  EXPECT_TRUE(other.client->seen.empty());
}

}  // namespace
}  // namespace tolvern
