// Two-factor sign-in and the sessions list on a temporary store and a fake
// clock: enrolment with a first code, the second step of sign-in (codes used
// once, one step of skew, recovery codes once each), wrong codes counted by
// the login throttle, turning codes off, an administrator's reset and the
// setting that requires codes, with the limit on a session still to enrol;
// the secret sealed with the master key; the sessions' address, browser and
// "last used" written at most once a minute, and ending one.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_store.h"
#include "tolvern/access/access.h"
#include "tolvern/access/totp.h"
#include "tolvern/api/errors.h"
#include "tolvern/store/ids.h"
#include "vastra/secretbox/secretbox.h"

namespace tolvern {
namespace {

using platform::http::Request;
using platform::http::Response;
using testsupport::count;

// Drives sign-in, enrolment and sessions through Access, with a real temporary database behind it
// and a clock that moves when a test moves it. Enrolment runs startTOTP and then confirmTOTP, and
// the confirming code spends its time step, so a test must advance the clock before it can use
// another code. A login reply carries the session token in its cookie; tests send that token back
// as a Cookie header, and its hash is the session's ID in the list. Failed attempts add up per
// address within a test, which is why many cases sign in from addresses of their own.
constexpr const char* kPassword = "0123456789";

// Builds a login request. The port is added because a remote address comes with one, while the
// sessions list is expected to show the address alone.
Request from(const std::string& addr, std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request req;
  req.method = "POST";
  req.path = "/api/v1/login";
  req.remoteAddr = addr + ":40000";
  for (auto& [k, v] : headers) req.headers.add(k, v);
  return req;
}

// The session cookie's value of a login reply.
std::string sessionOf(const Response& res) {
  // Takes the first Set-Cookie whose value starts with the session cookie's name and an equals
  // sign, and cuts it at the first semicolon. A value such as "name=abc; Path=/" yields "abc";
  // without a semicolon the rest of the value is returned.
  for (const auto& [field, value] : res.headers.all()) {
    const std::string prefix = std::string(kSessionCookie) + "=";
    if (field == "Set-Cookie" && value.rfind(prefix, 0) == 0)
      return value.substr(prefix.size(), value.find(';') - prefix.size());
  }
  // An empty result means that the reply set no session, which login() below checks on each
  // refusal.
  return "";
}

// GoogleTest builds a new fixture for each test, so users, spent steps and throttle counts never
// carry over from one test to the next.
class TwoFactorTest : public testing::Test {
 protected:
  // The name doubles as the local part of the email, so two users of one test need different
  // names. A failed creation is recorded and a blank user returned, so the test runs on with an
  // empty ID.
  User makeUser(const std::string& name, const std::string& role = "member") {
    auto u = access_.createUser(name, name + "@example.com", kPassword, role, "");
    EXPECT_TRUE(u) << u.error().message;
    return u ? *u : User{};
  }

  // Turns codes on for the user: the secret's bytes and the recovery codes.
  struct Enrolled {
    // The decoded bytes, as totpCode takes them, not the base32 text that startTOTP hands out.
    std::string key;
    std::vector<std::string> recovery;
  };
  // Goes through both halves of the enrolment and then moves the clock on by one step. Callers can
  // therefore use the code of the current moment at once, but must compute it after this call, and
  // a test that enrols two users has moved two steps.
  Enrolled enrol(const User& u) {
    auto started = access_.startTOTP(u);
    EXPECT_TRUE(started) << started.error().message;
    if (!started) return {};
    auto key = base32Decode(started->secret);
    EXPECT_TRUE(key);
    auto codes = access_.confirmTOTP(u.ID, totpCode(*key, now_.seconds));
    EXPECT_TRUE(codes) << codes.error().message;
    // The code that confirmed belongs to the step now used.
    now_ += kTOTPStep;
    return {*key, codes ? *codes : std::vector<std::string>{}};
  }

  // A sign-in's result: the user's id, or the error's message.
  std::string login(const User& u, const std::string& password, const std::string& code,
                    const std::string& addr = "192.0.2.1", std::string* session = nullptr) {
    // Folds success and failure into one string so that a table can hold either outcome. A user's
    // ID and an error message can't be mistaken for each other in the comparisons made here.
    Response res;
    auto signedIn = access_.login(res, from(addr), u.Email, password, code);
    // Written on a refusal too, where it becomes empty, so a caller never keeps a token from an
    // earlier sign-in.
    if (session) *session = sessionOf(res);
    if (!signedIn) {
      EXPECT_TRUE(sessionOf(res).empty()) << "a refused sign-in sets no cookie";
      return signedIn.error().message;
    }
    return signedIn->ID;
  }

  // A status that can't be read counts as a failure of the test and is returned as false.
  bool enabled(const User& u) {
    auto st = access_.totpStatus(u.ID);
    EXPECT_TRUE(st);
    return st && st->enabled;
  }

  testsupport::TempStore store_{"tolvern-2fa"};
  // A multiple of 30 (60,000,000 steps), so each test begins on the first second of a time step
  // and small moves of the clock stay within it.
  testsupport::FakeClock now_{1'800'000'000};
  // Declared after the store and the clock because it is built from both; members are destroyed in
  // reverse, so it also goes before them. It sees later changes of now_, which the tests rely on.
  Access access_{{*store_, now_}};
};

TEST_F(TwoFactorTest, EnrolmentTurnsCodesOnWithAFirstCodeAndGivesTenRecoveryCodes) {
  const User ann = makeUser("ann");
  auto started = access_.startTOTP(ann);
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(started->uri, "otpauth://totp/Tolvern:ann@example.com?secret=" + started->secret +
                              "&issuer=Tolvern&algorithm=SHA1&digits=6&period=30");
  // Searching backwards from position 0 can match at the very start alone, so this tests for a
  // prefix.
  EXPECT_EQ(started->qr.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\"", 0), 0U);
  const std::string key = *base32Decode(started->secret);
  EXPECT_FALSE(enabled(ann)) << "off until a first code confirms it";
  EXPECT_EQ(login(ann, kPassword, ""), ann.ID) << "a secret not yet confirmed asks for no code";

  // Three steps ahead is outside the accepted window of one step either side, so the key is right
  // but the moment is not. The failed confirmation must leave the pending secret in place with
  // codes still off.
  auto wrong = access_.confirmTOTP(ann.ID, totpCode(key, now_.seconds + 3 * kTOTPStep));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "wrong code");
  EXPECT_FALSE(enabled(ann));

  // Starting again replaces a secret that is not on: the first no longer confirms.
  auto again = access_.startTOTP(ann);
  ASSERT_TRUE(again);
  EXPECT_NE(again->secret, started->secret);
  // This code is right for the first secret at this moment, so the refusal shows that the secret
  // itself was replaced.
  EXPECT_FALSE(access_.confirmTOTP(ann.ID, totpCode(key, now_.seconds)));
  const std::string newKey = *base32Decode(again->secret);
  auto codes = access_.confirmTOTP(ann.ID, totpCode(newKey, now_.seconds));
  ASSERT_TRUE(codes) << codes.error().message;
  ASSERT_EQ(codes->size(), kRecoveryCodes);
  EXPECT_EQ(std::set<std::string>(codes->begin(), codes->end()).size(), kRecoveryCodes);
  auto status = access_.totpStatus(ann.ID);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->enabled);
  EXPECT_EQ(status->recoveryCodes, 10);
  // The stored hash is taken over the normalised code, without its dash. Hashing the code as
  // displayed would find no row, and the same normalising at sign-in is what lets a code be typed
  // in several ways.
  EXPECT_EQ(count(store_->db(), "SELECT COUNT(*) FROM recovery_codes WHERE hash='" +
                                    hashToken(normalRecoveryCode((*codes)[0])) + "'"),
            1)
      << "only the hash of a code is kept";

  // Codes that are on cannot be replaced or confirmed again without turning them off.
  auto restart = access_.startTOTP(ann);
  ASSERT_FALSE(restart);
  EXPECT_EQ(restart.error().message, "two-factor sign-in is already on");
  // Uses the next step's code, which has not been spent, so the refusal can come from codes being
  // on and not from a repeated step.
  auto reconfirm = access_.confirmTOTP(ann.ID, totpCode(newKey, now_.seconds + kTOTPStep));
  ASSERT_FALSE(reconfirm);
  EXPECT_EQ(reconfirm.error().message, "two-factor sign-in is already on");
  // Confirming records its step as used, just as a sign-in does. The clock has not moved since, so
  // the same code is refused here.
  EXPECT_EQ(login(ann, kPassword, totpCode(newKey, now_.seconds)), "wrong code") << "the code that confirmed is used";

  const User bob = makeUser("bob");
  // Bob never called startTOTP, so there is no pending secret to compare with and the message
  // differs from that of a wrong code.
  auto unstarted = access_.confirmTOTP(bob.ID, "123456");
  ASSERT_FALSE(unstarted);
  EXPECT_EQ(unstarted.error().message, "there is no new secret to confirm, start again");
}

TEST_F(TwoFactorTest, SignInAsksForTheCodeOnlyAfterARightPassword) {
  const User ann = makeUser("ann");
  const auto codes = enrol(ann);
  const std::string right = totpCode(codes.key, now_.seconds);
  // Picks a second value when the real code happens to be all zeros, so the wrong code can't equal
  // the right one of this step.
  const std::string wrongCode = right == "000000" ? "000001" : "000000";
  struct Case {
    const char* name;
    std::string password, code, want;
  };
  // The rows run in order on one unmoved clock and build on each other. The right code is offered
  // early with a wrong password and must stay unspent, since a later row signs in with it; the
  // last row then finds it spent. The four refusals before the successful row stay below the
  // throttle's limit of ten.
  const Case cases[] = {
      {"wrong password, no code", "wrong password", "", "wrong email or password"},
      {"wrong password, right code", "wrong password", right, "wrong email or password"},
      {"right password, no code", kPassword, "", "enter the code from your authenticator app"},
      {"right password, blank code", kPassword, "  ", "enter the code from your authenticator app"},
      {"right password, wrong code", kPassword, wrongCode, "wrong code"},
      {"right password, not a code", kPassword, "12345x", "wrong code"},
      {"right password, right code", kPassword, " " + right + " ", ann.ID},
      {"the same code again", kPassword, right, "wrong code"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(login(ann, c.password, c.code), c.want) << c.name;
  }
  // Counts the whole table: the refused rows, including the one that merely asks for a code, must
  // not leave a session behind.
  EXPECT_EQ(count(store_->db(), "SELECT COUNT(*) FROM sessions"), 1) << "only the sign-in with the code made a session";

  // A user without codes signs in with the password alone; a code is ignored.
  const User bob = makeUser("bob");
  // The code given is arbitrary, as Bob has no secret to check it against.
  EXPECT_EQ(login(bob, kPassword, "123456"), bob.ID);
}

// A code of one step either side of the server's is accepted, each step
// once, and never one of a step before a step already used.
TEST_F(TwoFactorTest, CodesOfOneStepEitherSideSignInOnceEach) {
  const User ann = makeUser("ann");
  const auto codes = enrol(ann);
  struct Case {
    int64_t stepOffset;  // of the code's step from the server's
    bool signsIn;
  };
  // Offsets are in whole steps. The rows at -2 and 2 lie just outside the window, so widening or
  // narrowing it by one step changes a result here.
  const Case cases[] = {{-2, false}, {-1, true}, {0, true}, {1, true}, {2, false}};
  for (const auto& c : cases) {
    // Without the jump the rows would depend on their order, because a step at or below the last
    // one used is refused: a code at offset -1 would fail if the current step had already signed
    // in.
    now_ += 100 * kTOTPStep;  // far from every step used before
    const std::string code = totpCode(codes.key, now_.seconds + c.stepOffset * kTOTPStep);
    EXPECT_EQ(login(ann, kPassword, code) == ann.ID, c.signsIn) << "offset " << c.stepOffset;
    if (c.signsIn) {
      // Repeats the same code with the clock still, so its step is inside the window and is
      // refused for being used.
      EXPECT_EQ(login(ann, kPassword, code), "wrong code") << "offset " << c.stepOffset << " again";
    }
  }
  // The phone a step ahead: its code is used, then the server's own step
  // (before it) no longer signs in, the next one does.
  now_ += 100 * kTOTPStep;
  // With the server at step S, the phone's code spends S+1. The code of S is then refused although
  // it was never typed before, because it is not above the last used step; two steps later the
  // code of S+2 is, and signs in.
  EXPECT_EQ(login(ann, kPassword, totpCode(codes.key, now_.seconds + kTOTPStep)), ann.ID);
  EXPECT_EQ(login(ann, kPassword, totpCode(codes.key, now_.seconds)), "wrong code");
  now_ += 2 * kTOTPStep;
  EXPECT_EQ(login(ann, kPassword, totpCode(codes.key, now_.seconds)), ann.ID);
}

TEST_F(TwoFactorTest, EachRecoveryCodeSignsInOnceHoweverItIsTyped) {
  const User ann = makeUser("ann");
  const auto codes = enrol(ann);
  ASSERT_EQ(codes.recovery.size(), 10U);
  // The index picks the way of typing: codes 0, 3, 6 and 9 as displayed, 1, 4 and 7 in capitals,
  // and 2, 5 and 8 with blanks.
  for (size_t i = 0; i < codes.recovery.size(); ++i) {
    std::string typed = codes.recovery[i];
    if (i % 3 == 1) {
      // The cast to unsigned char matters because toupper is undefined for negative values, which
      // a plain char can hold.
      for (char& ch : typed) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    } else if (i % 3 == 2) {
      // Position 4 is the dash, so the second half starts at 5: "abcd-efgh" becomes " abcd efgh ",
      // with a blank in the dash's place.
      typed = " " + typed.substr(0, 4) + " " + typed.substr(5) + " ";
    }
    // An address of its own for each: a used code is a failed attempt.
    const std::string addr = "192.0.2." + std::to_string(10 + i);
    EXPECT_EQ(login(ann, kPassword, typed, addr), ann.ID) << typed;
    // Offers the code as displayed, whichever form was used before, so a code spent in capitals is
    // spent in its other forms too.
    EXPECT_EQ(login(ann, kPassword, codes.recovery[i], addr), "wrong code") << "used: " << typed;
    // After round i, i+1 of the ten codes are gone, which leaves 9 - i: nine after the first round
    // and none after the last. The failed repeat must not take another one away.
    EXPECT_EQ(access_.totpStatus(ann.ID)->recoveryCodes, static_cast<int64_t>(9 - i));
  }
  // Another user's code is no code of this one.
  const User bob = makeUser("bob");
  const auto bobs = enrol(bob);
  // The order matters: Ann's failed try comes first, and Bob's sign-in with the same code then
  // shows that it did not use his code up.
  EXPECT_EQ(login(ann, kPassword, bobs.recovery[0]), "wrong code");
  EXPECT_EQ(login(bob, kPassword, bobs.recovery[0]), bob.ID);
}

TEST_F(TwoFactorTest, WrongCodesAreFailedAttemptsOfTheThrottleAndMissingOnesAreNot) {
  const User ann = makeUser("ann");
  const auto codes = enrol(ann);
  // Twenty is twice the limit that the wrong codes reach below, so missing codes that counted as
  // failures would change the message before the loop ends.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(login(ann, kPassword, "", "192.0.2.5"), "enter the code from your authenticator app") << i;
  }
  const std::string right = totpCode(codes.key, now_.seconds);
  const std::string wrongCode = right == "999999" ? "999998" : "999999";
  // The tenth wrong code is still answered as wrong; the next attempt from this address is the
  // first to be throttled.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(login(ann, kPassword, wrongCode, "192.0.2.6"), "wrong code") << i;
  // Even a right password with a right code is turned away, so the throttle decides before the
  // code does. The attempt leaves the code unspent, as the next line signs in with it from another
  // address.
  EXPECT_EQ(login(ann, kPassword, right, "192.0.2.6"), "too many attempts, try again in a few minutes");
  EXPECT_EQ(login(ann, kPassword, right, "192.0.2.5"), ann.ID) << "another address, and codes that were missing";
  // Moving by the full window is enough for the old failures to stop counting. The clock has
  // passed many steps by then, so the next line has to compute a new code.
  now_ += kThrottleWindowSeconds;
  EXPECT_EQ(login(ann, kPassword, totpCode(codes.key, now_.seconds), "192.0.2.6"), ann.ID)
      << "the failures left the window";
}

TEST_F(TwoFactorTest, TurningCodesOffTakesACurrentCodeUnderTheThrottle) {
  const User ann = makeUser("ann");
  const auto codes = enrol(ann);
  const std::string right = totpCode(codes.key, now_.seconds);
  const std::string wrongCode = right == "123456" ? "654321" : "123456";

  for (int i = 0; i < 10; ++i) {
    // Turning codes off takes the caller's address as well, because its failures are counted under
    // that address like those of a sign-in.
    auto off = access_.disableTOTP(ann.ID, wrongCode, "192.0.2.9");
    ASSERT_FALSE(off);
    ASSERT_EQ(off.error().message, "wrong code") << i;
  }
  auto throttled = access_.disableTOTP(ann.ID, right, "192.0.2.9");
  ASSERT_FALSE(throttled);
  EXPECT_EQ(throttled.error().message, "too many attempts, try again in a few minutes");
  // The ten failures came from disableTOTP alone, yet they block a sign-in from the same address.
  EXPECT_EQ(login(ann, kPassword, right, "192.0.2.9"), "too many attempts, try again in a few minutes")
      << "one throttle for sign-in and codes";
  EXPECT_TRUE(enabled(ann));

  // A blank code is a wrong one here, whereas sign-in answers a blank with a request for the code.
  // The new address avoids the throttle filled above.
  auto blank = access_.disableTOTP(ann.ID, "", "192.0.2.10");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message, "wrong code");
  ASSERT_TRUE(access_.disableTOTP(ann.ID, codes.recovery[3], "192.0.2.10")) << "a recovery code serves too";
  EXPECT_FALSE(enabled(ann));
  // Turning codes off deletes the secret and the nine recovery codes still unused, so a later
  // enrolment starts from nothing.
  EXPECT_EQ(count(store_->db(), "SELECT COUNT(*) FROM recovery_codes"), 0);
  EXPECT_EQ(count(store_->db(), "SELECT COUNT(*) FROM totp"), 0);
  EXPECT_EQ(login(ann, kPassword, ""), ann.ID);
  auto notOn = access_.disableTOTP(ann.ID, right, "192.0.2.10");
  ASSERT_FALSE(notOn);
  EXPECT_EQ(notOn.error().message, "two-factor sign-in is not on");
}

TEST_F(TwoFactorTest, AnAdministratorResetsAUsersCodes) {
  const User ann = makeUser("ann");
  enrol(ann);
  const User bob = makeUser("bob");
  enrol(bob);
  ASSERT_TRUE(access_.resetTOTP(ann.ID));
  EXPECT_FALSE(enabled(ann));
  EXPECT_EQ(login(ann, kPassword, ""), ann.ID);
  EXPECT_TRUE(enabled(bob)) << "only that user";
  // These are Bob's ten; Ann's were deleted by her reset, which took neither a code nor an
  // address.
  EXPECT_EQ(count(store_->db(), "SELECT COUNT(*) FROM recovery_codes"), 10);
  auto nobody = access_.resetTOTP("nosuchuser");
  ASSERT_FALSE(nobody);
  // Resetting an unknown user is an error of its own kind and not a silent success, unlike a
  // delete that matches no rows.
  EXPECT_EQ(nobody.error().kind, platform::ErrorKind::notFound);

  // Codes go with their user.
  ASSERT_TRUE(access_.removeUser(bob.ID));
  EXPECT_EQ(count(store_->db(), "SELECT COUNT(*) FROM recovery_codes"), 0);
  EXPECT_EQ(count(store_->db(), "SELECT COUNT(*) FROM totp"), 0);
}

// With codes required, a user without them who signs in gets a session that
// reaches only the enrolment routes until they turn codes on; their API keys
// are not limited. The setting outlives the area.
TEST_F(TwoFactorTest, RequiredCodesLimitASessionToTheEnrolmentUntilItIsDone) {
  const User admin = makeUser("admin", "admin");
  // The administrator has no codes yet. The refusal must leave the setting off, which the check
  // after it reads back.
  auto early = access_.setRequireTOTP(true, admin);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message, "turn on two-factor sign-in for your own account first");
  EXPECT_FALSE(access_.requireTOTP());
  const auto adminCodes = enrol(admin);
  ASSERT_TRUE(access_.setRequireTOTP(true, admin));
  // A second Access over the same store has none of the first one's memory, so a true answer must
  // come from the database.
  EXPECT_TRUE(Access({*store_, now_}).requireTOTP()) << "stored as the access setting";

  const User bob = makeUser("bob");
  std::string session;
  // Bob signs in with his password alone although codes are required. The requirement is applied
  // to his requests afterwards, so he keeps a session with which to enrol.
  ASSERT_EQ(login(bob, kPassword, "", "192.0.2.1", &session), bob.ID);
  auto key = access_.createAPIKey(bob.ID, "script");
  ASSERT_TRUE(key);

  // Reaches the inner handler (200) or is refused by the access check.
  auto statusOf = [&](Access::Level level, const std::vector<std::pair<std::string, std::string>>& headers) {
    // The wrapped handler answers success to whatever reaches it, so any other status comes from
    // the access check around it.
    auto handler = access_.auth(level, [](const Request&, Response&, const User&) -> Reply { return okReply(); });
    Request req = from("192.0.2.1", headers);
    req.method = "GET";
    req.path = "/api/v1/alerts";
    Response res;
    handler(req, res);
    return res.status;
  };
  const std::pair<std::string, std::string> cookie{"Cookie", std::string(kSessionCookie) + "=" + session};
  const std::pair<std::string, std::string> bearer{"Authorization", "Bearer " + key->token};
  struct Case {
    const char* name;
    Access::Level level;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // The first two rows differ in level alone: the session is refused at user level and admitted at
  // enrol level. In the last row the cookie names no session, and the API key beside it must still
  // be tried.
  const std::vector<Case> limited = {
      {"a user route by the session", Access::Level::user, {cookie}, 403},
      {"an enrolment route by the session", Access::Level::enrol, {cookie}, 200},
      {"a user route by the API key", Access::Level::user, {bearer}, 200},
      {"a stale cookie and the API key", Access::Level::user, {{"Cookie", "tolvern_session=stale"}, bearer}, 200},
  };
  for (const auto& c : limited) EXPECT_EQ(statusOf(c.level, c.headers), c.status) << c.name;
  {
    Response res;
    // The state route answers this limited session and flags what is missing, so a client can tell
    // an enrolment still to do from a lost sign-in.
    auto state = access_.getState(from("192.0.2.1", {cookie}), res);
    answer(res, std::move(state));
    EXPECT_NE(res.body.find("\"needsTOTP\":true"), std::string::npos) << res.body;
  }
  // The administrator's enrolment and nothing since has used a step, and the clock moved on after
  // it, so this code is valid. The refusal comes from the requirement itself.
  auto off = access_.disableTOTP(admin.ID, totpCode(adminCodes.key, now_.seconds), "192.0.2.2");
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message, "administrators require two-factor sign-in for every account");

  // Once Bob has codes, the same session reaches everything.
  enrol(bob);
  // No new sign-in took place, so the limit is worked out for each request from the user's present
  // state and is not fixed in the session.
  EXPECT_EQ(statusOf(Access::Level::user, {cookie}), 200);
  {
    Response res;
    answer(res, access_.getState(from("192.0.2.1", {cookie}), res));
    EXPECT_NE(res.body.find("\"needsTOTP\":false"), std::string::npos) << res.body;
  }

  // A reset user's session is limited again; lifting the requirement frees it.
  ASSERT_TRUE(access_.resetTOTP(bob.ID));
  // The limit returns for the same cookie as soon as the codes are gone, since the requirement
  // still stands.
  EXPECT_EQ(statusOf(Access::Level::user, {cookie}), 403);
  ASSERT_TRUE(access_.setRequireTOTP(false, admin));
  EXPECT_EQ(statusOf(Access::Level::user, {cookie}), 200);
  EXPECT_FALSE(Access({*store_, now_}).requireTOTP());
}

// Stored secrets are sealed with the master key. Under another key the
// one-time codes stop working, and the recovery codes still sign in.
TEST(TwoFactorSealing, TheSecretIsSealedAndRecoveryCodesOutliveAnotherKey) {
  testsupport::TempDir dir("tolvern-2fa-sealed");
  testsupport::FakeClock now{1'800'000'000};
  // Two separately generated keys: one seals the secret, and the other plays a store reopened
  // under a different key.
  auto box = vastra::secretbox::New(vastra::secretbox::GenerateKey());
  auto other = vastra::secretbox::New(vastra::secretbox::GenerateKey());
  ASSERT_TRUE(box && other);
  std::string secret;
  std::vector<std::string> recovery;
  // The secret, the recovery codes and the email are copied out here because the store and its
  // Access end with the block below.
  std::string email;
  {
    auto st = OpenStore(dir.path.string(), &*box);
    ASSERT_TRUE(st);
    Access access({**st, now});
    auto ann = access.createUser("Ann", "ann@example.com", kPassword, "member", "");
    ASSERT_TRUE(ann);
    email = ann->Email;
    auto started = access.startTOTP(*ann);
    ASSERT_TRUE(started);
    secret = started->secret;
    auto codes = access.confirmTOTP(ann->ID, totpCode(*base32Decode(secret), now.seconds));
    ASSERT_TRUE(codes);
    recovery = *codes;
    // Reads the column as it lies in the database, past whatever opens it for Access. The prefix
    // marks a sealed value, and the base32 text must not occur inside it.
    const auto stored = testsupport::texts((*st)->db(), "SELECT secret FROM totp");
    ASSERT_EQ(stored.size(), 1U);
    EXPECT_EQ(stored[0].rfind("enc1:", 0), 0U);
    EXPECT_EQ(stored[0].find(secret), std::string::npos);
    // The confirming step is spent, so the sign-in under the original key needs the next one. That
    // sign-in shows the secret works while the key is right, which the refusal further down is
    // measured against.
    now += kTOTPStep;
    Response res;
    EXPECT_TRUE(access.login(res, from("192.0.2.1"), email, kPassword, totpCode(*base32Decode(secret), now.seconds)));
    ASSERT_TRUE((*st)->Close());
  }
  // Opens the same directory with the other key; the first store was closed before this. Opening
  // succeeds, so a mismatched key shows when the secret is needed and not at start.
  auto st = OpenStore(dir.path.string(), &*other);
  ASSERT_TRUE(st);
  Access access({**st, now});
  // Moves past the step the first sign-in used. Without this the code would be refused as a
  // repeat, with the same message, and would show nothing about the key.
  now += kTOTPStep;
  Response res;
  auto byCode = access.login(res, from("192.0.2.1"), email, kPassword, totpCode(*base32Decode(secret), now.seconds));
  ASSERT_FALSE(byCode);
  EXPECT_EQ(byCode.error().message, "wrong code");
  // A recovery code is compared by its hash, which the master key plays no part in, so it still
  // signs in.
  EXPECT_TRUE(access.login(res, from("192.0.2.1"), email, kPassword, recovery[0]));
  ASSERT_TRUE((*st)->Close());
}

TEST_F(TwoFactorTest, SessionsShowAddressBrowserAndLastUseToTheMinute) {
  const User ann = makeUser("ann");
  const User bob = makeUser("bob");
  const int64_t start = now_.seconds;
  Response res;
  // Ann has no codes turned on, so the code argument is left out and the password alone makes the
  // session.
  ASSERT_TRUE(access_.login(res,
                            from("192.0.2.7", {{"User-Agent",
                                                "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) "
                                                "Gecko/20100101 Firefox/128.0"}}),
                            ann.Email, kPassword));
  const std::string first = sessionOf(res);
  // Five seconds apart, so the order by last use is definite and the two sessions' times can be
  // told apart below.
  now_ += 5;
  Response res2;
  ASSERT_TRUE(access_.login(res2, from("198.51.100.3", {{"User-Agent", "curl/7.88.1"}}), ann.Email, kPassword));
  const std::string second = sessionOf(res2);
  Response res3;
  ASSERT_TRUE(access_.login(res3, from("192.0.2.8"), bob.Email, kPassword));

  // The second argument is the hash of the caller's own token and decides which entry is marked as
  // current; an empty one marks none that the checks here look at.
  auto sessions = access_.listSessions(ann.ID, hashToken(first));
  ASSERT_EQ(sessions.size(), 2U);
  EXPECT_EQ(sessions[0].ID, hashToken(second)) << "the most recently used first";
  EXPECT_EQ(sessions[0].Browser, "curl");
  EXPECT_EQ(sessions[0].Address, "198.51.100.3");
  EXPECT_FALSE(sessions[0].Current);
  EXPECT_EQ(sessions[1].Created, start);
  EXPECT_EQ(sessions[1].LastUsed, start);
  EXPECT_EQ(sessions[1].Address, "192.0.2.7");
  EXPECT_EQ(sessions[1].Browser, "Firefox on Linux");
  EXPECT_TRUE(sessions[1].Current);

  // Requests write "last used" again only once it is a minute old.
  const Request byFirst = from("192.0.2.7", {{"Cookie", std::string(kSessionCookie) + "=" + first}});
  // Finds the stored time by the token's hash. The -1 for a session that is not listed can't equal
  // an expected time, so a vanished session fails the comparison.
  auto lastUsedOf = [&](const std::string& token) -> int64_t {
    for (const auto& s : access_.listSessions(ann.ID, "")) {
      if (s.ID == hashToken(token)) return s.LastUsed;
    }
    return -1;
  };
  // The rows share one session and build on each other. The use at 60 is written, 119 is 59
  // seconds after that write and leaves it alone, and 125 is 65 seconds after it and is written.
  const struct {
    int64_t at;  // seconds after the sign-in
    int64_t lastUsed;
  } uses[] = {{30, 0}, {59, 0}, {60, 60}, {61, 60}, {119, 60}, {125, 125}};
  for (const auto& u : uses) {
    now_ = start + u.at;
    // Authenticating is what refreshes the time; listing the sessions in between does not.
    ASSERT_TRUE(access_.authenticate(byFirst)) << u.at;
    EXPECT_EQ(lastUsedOf(first), start + u.lastUsed) << u.at;
  }
  EXPECT_EQ(lastUsedOf(second), start + 5) << "another session is left alone";

  // Only one's own sessions end; an ended one signs nobody in.
  auto notMine = access_.endSession(bob.ID, hashToken(first));
  ASSERT_FALSE(notMine);
  // Someone else's session is reported as not found, the same kind as for a thing that does not
  // exist, so the answer doesn't tell Bob that it does.
  EXPECT_EQ(notMine.error().kind, platform::ErrorKind::notFound);
  ASSERT_TRUE(access_.endSession(ann.ID, hashToken(first)));
  EXPECT_FALSE(access_.authenticate(byFirst));
  EXPECT_EQ(access_.listSessions(ann.ID, "").size(), 1U);

  // An expired session is not listed.
  now_ = start + 5 + kSessionSeconds;
  // The clock stands exactly one session length after the second sign-in, and that session was not
  // used since, so a session counts as expired at the very end of its life. The first was already
  // ended.
  EXPECT_TRUE(access_.listSessions(ann.ID, "").empty());
}

TEST(BrowserLabel, NamesTheBrowserAndItsSystem) {
  struct Case {
    const char* ua;
    const char* label;
  };
  // Several agents name more than one product, so the more specific name must win: the Edge and
  // Opera rows also contain Chrome and Safari, Chrome's contain Safari, the iPhone's contains "Mac
  // OS X" and Android's contains "Linux". An unknown agent gives the text before its slash, cut to
  // 32 bytes, and one with a control character gives nothing. The literal with \x01 is split
  // because a hex escape would otherwise swallow the "a" that follows.
  const Case cases[] = {
      {"Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0", "Firefox on Linux"},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 "
       "Safari/537.36 Edg/126.0.0.0",
       "Edge on Windows"},
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 "
       "Safari/537.36",
       "Chrome on macOS"},
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 14_5) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.5 "
       "Safari/605.1.15",
       "Safari on macOS"},
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
       "Version/17.5 Mobile/15E148 Safari/604.1",
       "Safari on iOS"},
      {"Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 Mobile "
       "Safari/537.36",
       "Chrome on Android"},
      {"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) HeadlessChrome/156.0.0.0 "
       "Safari/537.36",
       "Chrome on Linux"},
      {"Mozilla/5.0 (Windows NT 10.0) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Safari/537.36 OPR/111.0",
       "Opera on Windows"},
      {"curl/7.88.1", "curl"},
      {"python-requests/2.31", "python-requests"},
      {"ThisAgentNameIsFarLongerThanThirtyTwoBytes/1.0", "ThisAgentNameIsFarLongerThanThir"},
      {"bad\x01"
       "agent",
       ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(browserLabel(c.ua), c.label) << c.ua;
}

}  // namespace
}  // namespace tolvern
