// Two-factor sign-in as a client sees it: turning codes on with a QR code's
// secret and a first code, the sign-in that asks for a code after the
// password, recovery codes, API keys left alone, codes required of everyone
// with the limited session of a user still to turn them on, an
// administrator's reset, and the list of one's sessions with ending one.
// The codes are computed here with OpenSSL's HMAC-SHA1, apart from the
// server's own code; the server's clock is moved by its clock file so that
// each sign-in has a step of its own.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string_view>

#include "api_client.h"

namespace e2e {
namespace {

using platform::json::Ordered;

std::string body(const Ordered& v) { return platform::json::encode(v); }

// RFC 4648 Base32 (upper case, no padding) to bytes.
std::string base32Bytes(std::string_view text) {
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    const auto at = kAlphabet.find(c);
    if (at == std::string_view::npos) continue;
    buffer = (buffer << 5) | static_cast<unsigned>(at);
    bits += 5;
    if (bits >= 8) {
      out += static_cast<char>((buffer >> (bits - 8)) & 0xff);
      bits -= 8;
    }
  }
  return out;
}

// The RFC 6238 code (HMAC-SHA1, 30-second steps, 6 digits) of Unix second t.
std::string codeAt(const std::string& key, int64_t t) {
  unsigned char counter[8];
  uint64_t step = static_cast<uint64_t>(t / 30);
  for (int i = 7; i >= 0; --i, step >>= 8) counter[i] = static_cast<unsigned char>(step & 0xff);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), counter, sizeof counter, mac, &size);
  const unsigned offset = mac[size - 1] & 0x0f;
  const uint32_t value =
      ((mac[offset] & 0x7fu) << 24) | (mac[offset + 1] << 16) | (mac[offset + 2] << 8) | mac[offset + 3];
  std::string code = std::to_string(value % 1000000);
  return std::string(6 - code.size(), '0') + code;
}

constexpr const char* kFirefox = "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0";

class TwoFactorE2E : public testing::Test {
 protected:
  void SetUp() override {
    setClockFile(clockFile_, 0);
    server_ = std::make_unique<Server>(ServerOptions{.env = adminEnv({{"TOLVERN_CLOCK_FILE", clockFile_}})});
    ASSERT_TRUE(server_->ready());
  }
  // Moves the server's clock on by two steps, so that the code of the step
  // it then reads (one either way included) was never used.
  int64_t nextStep() {
    ahead_ += 60;
    setClockFile(clockFile_, ahead_);
    return unixNow() + ahead_;
  }
  Response login(const std::string& email, const std::string& password, const std::string& code = "",
                 std::vector<std::string> headers = {}) {
    Ordered b{{"email", email}, {"password", password}};
    if (!code.empty()) b["code"] = code;
    headers.push_back("Content-Type: application/json");
    return post(server_->url("/api/v1/login"), body(b), headers);
  }
  // Turns codes on for the signed-in user: the secret's bytes and the
  // recovery codes.
  std::pair<std::string, std::vector<std::string>> enrol(const Api& api) {
    auto started = api.post("/api/v1/account/totp", "");
    EXPECT_EQ(started.status, 200) << started.body;
    const std::string key = base32Bytes(json(started)["secret"].get<std::string>());
    auto confirmed = api.post("/api/v1/account/totp/confirm", body({{"code", codeAt(key, nextStep())}}));
    EXPECT_EQ(confirmed.status, 200) << confirmed.body;
    return {key, json(confirmed)["recoveryCodes"].get<std::vector<std::string>>()};
  }

  TempDir dir_;
  std::string clockFile_ = dir_.file("clock");
  int64_t ahead_ = 0;
  std::unique_ptr<Server> server_;
};

TEST_F(TwoFactorE2E, SignInWithACodeAfterThePassword) {
  Server& s = *server_;
  Api admin(s, cookie(signIn(s, kAdminEmail, kAdminPassword)));
  const std::string key = newKey(admin);
  EXPECT_EQ(admin.get("/api/v1/account/totp").body, "{\"enabled\":false,\"required\":false,\"recoveryCodes\":0}\n");

  auto started = admin.post("/api/v1/account/totp", "");
  ASSERT_EQ(started.status, 200) << started.body;
  const auto e = json(started);
  const std::string secret = e["secret"].get<std::string>();
  EXPECT_EQ(secret.size(), 32U) << "20 bytes in Base32";
  EXPECT_EQ(e["uri"], "otpauth://totp/Tolvern:admin@example.com?secret=" + secret +
                          "&issuer=Tolvern&algorithm=SHA1&digits=6&period=30");
  EXPECT_EQ(e["qr"].get<std::string>().rfind("<svg ", 0), 0U);
  const std::string bytes = base32Bytes(secret);

  const int64_t t = nextStep();
  auto wrong = admin.post("/api/v1/account/totp/confirm", body({{"code", codeAt(bytes, t + 600)}}));
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(errorOf(wrong), "Wrong code");
  auto confirmed = admin.post("/api/v1/account/totp/confirm", body({{"code", codeAt(bytes, t)}}));
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;
  const auto recovery = json(confirmed)["recoveryCodes"].get<std::vector<std::string>>();
  ASSERT_EQ(recovery.size(), 10U);
  EXPECT_EQ(admin.get("/api/v1/account/totp").body, "{\"enabled\":true,\"required\":false,\"recoveryCodes\":10}\n");

  // The password alone: the console is told to ask for the code, and no
  // session begins. A wrong password says nothing of codes.
  auto noCode = login(kAdminEmail, kAdminPassword);
  EXPECT_EQ(noCode.status, 401);
  EXPECT_EQ(noCode.body, "{\"error\":\"enter the code from your authenticator app\",\"needsCode\":true}\n");
  EXPECT_TRUE(sessionFrom(noCode).empty());
  auto wrongPassword = login(kAdminEmail, "not the password", codeAt(bytes, nextStep()));
  EXPECT_EQ(wrongPassword.body, "{\"error\":\"wrong email or password\"}\n");
  const int64_t now = nextStep();
  auto wrongCode = login(kAdminEmail, kAdminPassword, codeAt(bytes, now + 600));
  EXPECT_EQ(wrongCode.status, 401);
  EXPECT_EQ(wrongCode.body, "{\"error\":\"wrong code\"}\n");

  auto withCode = login(kAdminEmail, kAdminPassword, codeAt(bytes, now));
  ASSERT_EQ(withCode.status, 200) << withCode.body;
  EXPECT_EQ(json(withCode)["email"], kAdminEmail);
  EXPECT_EQ(get(s.url("/api/v1/users"), cookie(sessionFrom(withCode))).status, 200);
  EXPECT_EQ(login(kAdminEmail, kAdminPassword, codeAt(bytes, now)).body, "{\"error\":\"wrong code\"}\n")
      << "a code signs in once";

  // A recovery code, once; API keys need no code.
  EXPECT_EQ(login(kAdminEmail, kAdminPassword, recovery[4]).status, 200);
  EXPECT_EQ(login(kAdminEmail, kAdminPassword, recovery[4]).status, 401);
  EXPECT_EQ(json(admin.get("/api/v1/account/totp"))["recoveryCodes"], 9);
  EXPECT_EQ(get(s.url("/api/v1/users"), bearer(key)).status, 200);

  // Turning codes off takes a current code.
  auto offWrong = admin.post("/api/v1/account/totp/disable", body({{"code", codeAt(bytes, nextStep() + 600)}}));
  EXPECT_EQ(offWrong.status, 400);
  EXPECT_EQ(errorOf(offWrong), "Wrong code");
  auto off = admin.post("/api/v1/account/totp/disable", body({{"code", codeAt(bytes, nextStep())}}));
  EXPECT_EQ(off.body, "{\"ok\":true}\n");
  EXPECT_EQ(login(kAdminEmail, kAdminPassword).status, 200);
}

// With codes required, a member without them signs in to a session that
// reaches only the enrolment (and the state and sign-out) until they turn
// codes on; an administrator's reset puts them back there.
TEST_F(TwoFactorE2E, RequiredCodesComeBeforeEverythingElse) {
  Server& s = *server_;
  Api admin(s, cookie(signIn(s, kAdminEmail, kAdminPassword)));
  auto early = admin.call("PUT", "/api/v1/settings/access", R"({"requireTOTP":true})");
  EXPECT_EQ(early.status, 400);
  EXPECT_EQ(errorOf(early), "Turn on two-factor sign-in for your own account first");
  const auto [adminKey, adminRecovery] = enrol(admin);
  EXPECT_EQ(admin.call("PUT", "/api/v1/settings/access", "{}").status, 400) << "the setting must be named";
  EXPECT_EQ(admin.call("PUT", "/api/v1/settings/access", R"({"requireTOTP":true})").body, "{\"requireTOTP\":true}\n");

  const std::string bobID =
      json(admin.post("/api/v1/users", R"({"name":"Bob","email":"bob@example.com","password":"bob-password"})"))["id"];
  auto bobLogin = login("bob@example.com", "bob-password");
  ASSERT_EQ(bobLogin.status, 200) << bobLogin.body;
  Api bob(s, cookie(sessionFrom(bobLogin)));
  EXPECT_EQ(json(bob.get("/api/v1/state"))["needsTOTP"], true);
  auto limited = bob.get("/api/v1/alerts");
  EXPECT_EQ(limited.status, 403);
  EXPECT_EQ(limited.body, "{\"error\":\"turn on two-factor sign-in first\"}\n");
  EXPECT_EQ(bob.get("/api/v1/account/sessions").status, 403);
  EXPECT_EQ(bob.get("/api/v1/account/totp").body, "{\"enabled\":false,\"required\":true,\"recoveryCodes\":0}\n");

  auto settings = json(admin.get("/api/v1/settings/access"));
  EXPECT_EQ(settings["requireTOTP"], true);
  EXPECT_EQ(settings["totpUsers"].size(), 1U) << settings.dump();
  EXPECT_EQ(bob.get("/api/v1/settings/access").status, 403);

  enrol(bob);
  EXPECT_EQ(json(bob.get("/api/v1/state"))["needsTOTP"], false);
  EXPECT_EQ(bob.get("/api/v1/alerts").status, 200) << "the same session, now with codes";
  EXPECT_EQ(errorOf(bob.post("/api/v1/account/totp/disable", R"({"code":"000000"})")),
            "Administrators require two-factor sign-in for every account");
  EXPECT_EQ(bob.call("DELETE", "/api/v1/users/" + bobID + "/totp").status, 403) << "administrators only";

  EXPECT_EQ(admin.call("DELETE", "/api/v1/users/" + bobID + "/totp").body, "{\"ok\":true}\n");
  EXPECT_EQ(bob.get("/api/v1/alerts").status, 403);
  EXPECT_EQ(admin.call("DELETE", "/api/v1/users/nobody/totp").status, 404);
}

TEST_F(TwoFactorE2E, OnesSessionsListedAndEnded) {
  Server& s = *server_;
  auto first = login(kAdminEmail, kAdminPassword, "", {kFirefox});
  auto second = login(kAdminEmail, kAdminPassword, "", {"User-Agent: curl/7.88.1"});
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(second.status, 200);
  Api one(s, cookie(sessionFrom(first)));
  auto list = json(one.get("/api/v1/account/sessions"));
  ASSERT_EQ(list.size(), 2U) << list.dump();
  std::string otherID;
  for (const auto& session : list) {
    EXPECT_EQ(session["address"], "127.0.0.1");
    EXPECT_GT(session["created"].get<int64_t>(), 0);
    EXPECT_EQ(session["lastUsed"].get<int64_t>() >= session["created"].get<int64_t>(), true);
    if (session["current"] == true) {
      EXPECT_EQ(session["browser"], "Firefox on Linux");
    } else {
      EXPECT_EQ(session["browser"], "curl");
      otherID = session["id"].get<std::string>();
    }
  }
  ASSERT_EQ(otherID.size(), 64U);
  EXPECT_EQ(one.call("DELETE", "/api/v1/account/sessions/" + otherID).body, "{\"ok\":true}\n");
  EXPECT_EQ(get(s.url("/api/v1/users"), cookie(sessionFrom(second))).status, 401);
  EXPECT_EQ(one.call("DELETE", "/api/v1/account/sessions/" + otherID).status, 404);
  EXPECT_EQ(json(one.get("/api/v1/account/sessions")).size(), 1U);
}

}  // namespace
}  // namespace e2e
