// Two-factor sign-in (access.h): a user's one-time code secret, sealed with
// the master key, with the last step whose code was used (so that each code
// signs in once); the recovery codes, stored as hashes and deleted when used;
// the enrolment that turns codes on with a first code; turning them off with
// a code; an administrator's reset; the setting by which administrators
// require codes of everyone, and the limit on a session whose user must
// still turn them on. The codes themselves are totp.h's.
#include <optional>

#include "platform/qr.h"
#include "platform/text.h"
#include "tolvern/access/access.h"
#include "tolvern/access/totp.h"
#include "tolvern/api/errors.h"
#include "tolvern/api/reply.h"
#include "tolvern/store/ids.h"

namespace tolvern {

using platform::http::Request;
using platform::http::Response;
using platform::json::Ordered;
using platform::sqlite::Row;

namespace {

// The "setting"/"access" document.
struct AccessSetting {
  bool RequireTOTP = false;
};
template <class V, class S>
void settingFields(V& v, S& s) {
  v.field("requireTOTP", s.RequireTOTP);
}
[[maybe_unused]] void to_json(Ordered& j, const AccessSetting& s) {
  platform::json::Writer w(j);
  settingFields(w, s);
}
[[maybe_unused]] void readJSON(platform::json::Reader& r, AccessSetting& s) { settingFields(r, s); }

struct CodeBody {
  std::string code;
};
[[maybe_unused]] void readJSON(platform::json::Reader& r, CodeBody& b) { r.field("code", b.code); }

struct SettingBody {
  std::optional<bool> requireTOTP;
};
[[maybe_unused]] void readJSON(platform::json::Reader& r, SettingBody& b) { r.field("requireTOTP", b.requireTOTP); }

// A user's row of the totp table.
struct Secret {
  std::string sealed;
  bool enabled = false;
  int64_t lastStep = -1;
};

platform::Result<std::optional<Secret>> readSecret(Store& st, std::string_view userID) {
  std::optional<Secret> found;
  auto read = st.db().query(
      "SELECT secret,enabled,last_step FROM totp WHERE user_id=?",
      [&](const Row& row) {
        found = Secret{row.text(0), row.boolean(1), row.int64(2)};
      },
      userID);
  if (!read) return tl::unexpected(read.error());
  return found;
}

// The secret's bytes; empty when it does not open (another master key) or
// does not decode, and then no code matches.
std::string keyOf(const Store& st, const Secret& s) {
  auto key = base32Decode(st.open(s.sealed));
  return key ? *key : std::string();
}

// Uses a one-time code of the secret: true when it matches a step after the
// last used one and that step is now the last used. The update is
// conditional, so that two requests with one code cannot both pass.
platform::Result<bool> useTOTP(Store& st, std::string_view userID, const Secret& s, std::string_view code,
                               int64_t now) {
  const std::string key = keyOf(st, s);
  if (key.empty()) return false;
  auto step = matchTOTP(key, code, now, s.lastStep);
  if (!step) return false;
  auto changed = st.db().execChanges("UPDATE totp SET last_step=?1 WHERE user_id=?2 AND enabled=1 AND last_step<?1",
                                     *step, userID);
  if (!changed) return tl::unexpected(changed.error());
  return *changed == 1;
}

// Uses a recovery code: true when it was one of the user's unused ones,
// which it no longer is.
platform::Result<bool> useRecoveryCode(Store& st, std::string_view userID, std::string_view code) {
  const std::string normal = normalRecoveryCode(platform::trimSpace(code));
  if (normal.empty()) return false;
  auto deleted =
      st.db().execChanges("DELETE FROM recovery_codes WHERE user_id=? AND hash=?", userID, hashToken(normal));
  if (!deleted) return tl::unexpected(deleted.error());
  return *deleted == 1;
}

// Removes the user's secret and recovery codes together.
platform::Status dropCodes(Store& st, std::string_view userID) {
  return st.db().transaction([&](platform::sqlite::Pool::Tx& tx) -> platform::Status {
    if (auto d = tx.exec("DELETE FROM totp WHERE user_id=?", userID); !d) return tl::unexpected(d.error());
    if (auto d = tx.exec("DELETE FROM recovery_codes WHERE user_id=?", userID); !d) return tl::unexpected(d.error());
    return {};
  });
}

}  // namespace

void Access::loadSettings() {
  AccessSetting setting;
  // No document (or an unreadable one) is the default: codes are optional.
  if (deps_.store.get("setting", "access", setting)) requireTOTP_.store(setting.RequireTOTP, std::memory_order_release);
}

platform::Result<bool> Access::totpOn(std::string_view userID) {
  auto secret = readSecret(deps_.store, userID);
  if (!secret) return tl::unexpected(secret.error());
  return *secret && (*secret)->enabled;
}

platform::Result<Access::SecondFactor> Access::checkSecondFactor(std::string_view userID, std::string_view code) {
  auto secret = readSecret(deps_.store, userID);
  if (!secret) return tl::unexpected(secret.error());
  if (!*secret || !(*secret)->enabled) return SecondFactor::off;
  if (platform::trimSpace(code).empty()) return SecondFactor::missing;
  auto used = useTOTP(deps_.store, userID, **secret, code, deps_.clock.unixNow());
  if (!used) return tl::unexpected(used.error());
  if (*used) return SecondFactor::passed;
  auto recovered = useRecoveryCode(deps_.store, userID, code);
  if (!recovered) return tl::unexpected(recovered.error());
  return *recovered ? SecondFactor::passed : SecondFactor::wrong;
}

platform::Result<Access::TOTPStatus> Access::totpStatus(std::string_view userID) {
  TOTPStatus status;
  auto on = totpOn(userID);
  if (!on) return tl::unexpected(on.error());
  status.enabled = *on;
  status.required = requireTOTP();
  auto read = deps_.store.db().query(
      "SELECT COUNT(*) FROM recovery_codes WHERE user_id=?",
      [&](const Row& row) { status.recoveryCodes = row.int64(0); }, userID);
  if (!read) return tl::unexpected(read.error());
  if (!status.enabled) status.recoveryCodes = 0;
  return status;
}

platform::Result<Access::TOTPEnrolment> Access::startTOTP(const User& user) {
  TOTPEnrolment e;
  e.secret = newTOTPSecret();
  e.uri = otpauthURI(e.secret, user.Email);
  auto qr = platform::qrSVG(e.uri);
  if (!qr) return tl::unexpected(qr.error());
  e.qr = std::move(*qr);
  // A secret still to be confirmed is replaced; one that is on is not.
  auto stored = deps_.store.db().execChanges(
      "INSERT INTO totp(user_id,secret,enabled,last_step,created) VALUES(?1,?2,0,-1,?3) "
      "ON CONFLICT(user_id) DO UPDATE SET secret=excluded.secret,last_step=-1,created=excluded.created "
      "WHERE enabled=0",
      user.ID, deps_.store.seal(e.secret), deps_.clock.unixNow());
  if (!stored) return tl::unexpected(stored.error());
  if (*stored == 0) return errors::kTOTPAlreadyOn.unexpected();
  return e;
}

platform::Result<std::vector<std::string>> Access::confirmTOTP(std::string_view userID, std::string_view code) {
  auto secret = readSecret(deps_.store, userID);
  if (!secret) return tl::unexpected(secret.error());
  if (!*secret) return errors::kTOTPNotStarted.unexpected();
  if ((*secret)->enabled) return errors::kTOTPAlreadyOn.unexpected();
  auto step = matchTOTP(keyOf(deps_.store, **secret), code, deps_.clock.unixNow(), (*secret)->lastStep);
  if (!step) return errors::kWrongCode.unexpected();

  std::vector<std::string> codes = newRecoveryCodes();
  auto done = deps_.store.db().transaction([&](platform::sqlite::Pool::Tx& tx) -> platform::Status {
    // Only the secret the code was checked against: a new start in between
    // replaced it, and that one is still to be confirmed.
    auto on = tx.exec("UPDATE totp SET enabled=1,last_step=?1 WHERE user_id=?2 AND enabled=0 AND secret=?3", *step,
                      userID, (*secret)->sealed);
    if (!on) return tl::unexpected(on.error());
    if (*on == 0) return errors::kTOTPNotStarted.unexpected();
    if (auto d = tx.exec("DELETE FROM recovery_codes WHERE user_id=?", userID); !d) return tl::unexpected(d.error());
    for (const auto& c : codes) {
      auto added =
          tx.exec("INSERT INTO recovery_codes(user_id,hash) VALUES(?,?)", userID, hashToken(normalRecoveryCode(c)));
      if (!added) return tl::unexpected(added.error());
    }
    return {};
  });
  if (!done) return tl::unexpected(done.error());
  return codes;
}

platform::Status Access::disableTOTP(std::string_view userID, std::string_view code, const std::string& addr) {
  if (requireTOTP()) return errors::kTOTPRequired.unexpected();
  const int64_t startedAt = deps_.clock.unixNow();
  if (throttle_.throttled(addr, startedAt, startedAt)) return errors::kTooManyAttempts.unexpected();
  LoginAttempt attempt(throttle_, deps_.clock, addr, startedAt);
  auto factor = checkSecondFactor(userID, code);
  if (!factor) return tl::unexpected(factor.error());
  switch (*factor) {
    case SecondFactor::off:
      return errors::kTOTPNotOn.unexpected();
    case SecondFactor::missing:
      return errors::kWrongCode.unexpected();  // no guess, so no failed attempt
    case SecondFactor::wrong:
      attempt.failed();
      return errors::kWrongCode.unexpected();
    case SecondFactor::passed:
      break;
  }
  return dropCodes(deps_.store, userID);
}

platform::Status Access::resetTOTP(std::string_view userID) {
  auto user = userByID(userID);
  if (!user) return tl::unexpected(user.error());
  return dropCodes(deps_.store, userID);
}

platform::Status Access::setRequireTOTP(bool on, const User& admin) {
  if (on) {
    auto own = totpOn(admin.ID);
    if (!own) return tl::unexpected(own.error());
    if (!*own) return errors::kOwnTOTPFirst.unexpected();
  }
  if (auto stored = deps_.store.put("setting", "access", AccessSetting{on}); !stored) return stored;
  requireTOTP_.store(on, std::memory_order_release);
  return {};
}

bool Access::mustEnrol(const Request& req, const User& user) {
  if (!requireTOTP()) return false;
  auto on = totpOn(user.ID);
  if (on && *on) return false;
  // API keys are not limited: only a request that a session signed in.
  auto cookie = cookieValue(req, kSessionCookie);
  if (!cookie) return false;
  bool viaSession = false;
  auto read = deps_.store.db().query(
      "SELECT 1 FROM sessions WHERE hash=?1 AND user_id=?2 AND expires>?3", [&](const Row&) { viaSession = true; },
      hashToken(*cookie), user.ID, deps_.clock.unixNow());
  return !read || viaSession;
}

// ---- handlers ----

Reply Access::totpStatusHTTP(const Request&, Response&, const User& caller) {
  auto status = totpStatus(caller.ID);
  if (!status) return status.error();
  return Ordered{
      {"enabled", status->enabled}, {"required", status->required}, {"recoveryCodes", status->recoveryCodes}};
}

Reply Access::startTOTPHTTP(const Request&, Response&, const User& caller) {
  auto e = startTOTP(caller);
  if (!e) return e.error();
  return Ordered{{"secret", e->secret}, {"uri", e->uri}, {"qr", e->qr}};
}

Reply Access::confirmTOTPHTTP(const Request& req, Response&, const User& caller) {
  CodeBody body;
  if (!decode(req, body)) return errors::kInvalidRequest.error();
  auto codes = confirmTOTP(caller.ID, body.code);
  if (!codes) return codes.error();
  return Ordered{{"recoveryCodes", *codes}};
}

Reply Access::disableTOTPHTTP(const Request& req, Response&, const User& caller) {
  CodeBody body;
  if (!decode(req, body)) return errors::kInvalidRequest.error();
  return disableTOTP(caller.ID, body.code, realIP(req, deps_.trustProxy));
}

Reply Access::resetTOTPHTTP(const Request& req, Response&, const User&) { return resetTOTP(req.pathValue("id")); }

Reply Access::accessSettings(const Request&, Response&, const User&) {
  std::vector<std::string> enrolled;
  auto read = deps_.store.db().query("SELECT user_id FROM totp WHERE enabled=1 ORDER BY user_id",
                                     [&](const Row& row) { enrolled.push_back(row.text(0)); });
  if (!read) return read.error();
  return Ordered{{"requireTOTP", requireTOTP()}, {"totpUsers", enrolled}};
}

Reply Access::setAccessSettings(const Request& req, Response&, const User& caller) {
  SettingBody body;
  if (!decode(req, body) || !body.requireTOTP) return errors::kInvalidRequest.error();
  if (auto set = setRequireTOTP(*body.requireTOTP, caller); !set) return set.error();
  return Ordered{{"requireTOTP", requireTOTP()}};
}

}  // namespace tolvern
