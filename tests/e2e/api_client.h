// A small JSON API client for the end-to-end tests of accounts and
// configuration resources: a server started with a first administrator, the
// credentials a request carries, and the parts of replies the tests read
// (JSON bodies, the session cookie).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "platform/json.h"

namespace e2e {

inline constexpr const char* kAdminEmail = "admin@example.com";
inline constexpr const char* kAdminPassword = "admin-password";

// The environment of a server whose first administrator exists at start.
inline Env adminEnv(Env extra = {}) {
  extra["TOLVERN_ADMIN_EMAIL"] = kAdminEmail;
  extra["TOLVERN_ADMIN_PASSWORD"] = kAdminPassword;
  return extra;
}

// The reply body as JSON; null when it is not JSON.
inline platform::json::Value json(const Response& r) {
  auto v = platform::json::parseFirst(r.body);
  return v ? *v : platform::json::Value();
}

// The "error" text of an error reply; empty when there is none.
inline std::string errorOf(const Response& r) {
  auto v = json(r);
  return v.is_object() && v.contains("error") && v["error"].is_string() ? v["error"].get<std::string>() : "";
}

// The value of the session cookie set by the reply; empty when none is set.
inline std::string sessionFrom(const Response& r) {
  for (const auto& c : r.headers.all("Set-Cookie")) {
    const std::string prefix = "tolvern_session=";
    if (c.rfind(prefix, 0) != 0) continue;
    return c.substr(prefix.size(), c.find(';') - prefix.size());
  }
  return "";
}

// The headers of one kind of credentials.
inline std::vector<std::string> cookie(const std::string& session) { return {"Cookie: tolvern_session=" + session}; }
inline std::vector<std::string> bearer(const std::string& key) { return {"Authorization: Bearer " + key}; }

// Requests with fixed credentials; every write goes as application/json.
class Api {
 public:
  Api(const Server& s, std::vector<std::string> credentials) : base_(s.url("")), credentials_(std::move(credentials)) {}

  Response call(const std::string& method, const std::string& path, const std::string& body = "",
                std::vector<std::string> headers = {}) const {
    headers.insert(headers.end(), credentials_.begin(), credentials_.end());
    // A cookie-bearing write under /api/ must say JSON, bodiless or not.
    if (method != "GET") headers.push_back("Content-Type: application/json");
    return request(method, base_ + path, body, headers);
  }
  Response get(const std::string& path) const { return call("GET", path); }
  Response post(const std::string& path, const std::string& body) const { return call("POST", path, body); }

 private:
  std::string base_;
  std::vector<std::string> credentials_;
};

// Signs in and gives the session cookie's value; a failure fails the test.
inline std::string signIn(const Server& s, const std::string& email, const std::string& password,
                          const std::vector<std::string>& headers = {}) {
  platform::json::Ordered body{{"email", email}, {"password", password}};
  auto r = post(s.url("/api/v1/login"), platform::json::encode(body), headers);
  EXPECT_EQ(r.status, 200) << r.body;
  return sessionFrom(r);
}

// A new API key of the signed-in user.
inline std::string newKey(const Api& api) {
  auto r = api.post("/api/v1/apikeys", R"({"name":"e2e"})");
  EXPECT_EQ(r.status, 200) << r.body;
  auto v = json(r);
  return v.is_object() && v["token"].is_string() ? v["token"].get<std::string>() : "";
}

}  // namespace e2e
