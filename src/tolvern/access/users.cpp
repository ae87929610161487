// Users and API keys: the accounts table with its rules for names, e-mail
// addresses, roles and passwords, password changes that end every session of
// the user, and the API keys with which scripts act for their owner (only the
// key's hash is stored; the key is shown once, when it is made).
#include <optional>

#include "platform/text.h"
#include "tolvern/api/errors.h"
#include "tolvern/api/reply.h"
#include "tolvern/access/access.h"
#include "tolvern/topics/topics.h"
#include "tolvern/store/ids.h"

namespace tolvern {

using platform::ErrorKind;
using platform::http::Request;
using platform::http::Response;
using platform::json::Ordered;
using platform::sqlite::Row;

namespace {

// The columns of a user row, in the order scanUser reads them, and the
// query of users that every lookup extends.
constexpr std::string_view kUserColumns = "id,name,email,hash,role,phone,created";
const std::string kSelectUser = "SELECT " + std::string(kUserColumns) + " FROM users";

// A user from a row of kUserColumns; nullopt when the row does not
// hold the column types of the table.
std::optional<User> scanUser(const Row& row) {
  for (int col = 0; col < 6; ++col) {
    if (row.type(col) != SQLITE_TEXT) return std::nullopt;
  }
  if (row.type(6) != SQLITE_INTEGER) return std::nullopt;
  User u{row.text(0), row.text(1), row.text(2), row.text(4), row.text(5), row.int64(6), "", row.text(3)};
  u.Topic = personalTopic(u.ID);
  return u;
}

platform::Status checkPasswordLength(std::string_view password) {
  if (password.size() < kMinPassword) return errors::kPasswordShort.unexpected();
  if (password.size() > kMaxPassword) return errors::kPasswordLong.unexpected();
  return {};
}

// The one user that `sql` (a query of the seven user columns with one
// parameter) finds: the not-found error when there is none.
platform::Result<User> oneUser(Store& st, const char* sql, std::string_view value) {
  std::optional<User> found;
  bool unreadable = false;
  auto read = st.db().query(
      sql,
      [&](const Row& row) {
        found = scanUser(row);
        unreadable = !found;
      },
      value);
  if (!read) return tl::unexpected(read.error());
  if (unreadable) return errors::kUnreadableUser.unexpected();
  if (!found) return platform::notFound();
  return std::move(*found);
}

struct NewUserBody {
  std::string name;
  std::string email;
  std::string password;
  std::string role;
  std::string phone;
};
[[maybe_unused]] void readJSON(platform::json::Reader& r, NewUserBody& b) {
  r.field("name", b.name).field("email", b.email).field("password", b.password).field("role", b.role);
  r.field("phone", b.phone);
}

struct PasswordBody {
  std::string password;
};
[[maybe_unused]] void readJSON(platform::json::Reader& r, PasswordBody& b) { r.field("password", b.password); }

struct KeyBody {
  std::string name;
};
[[maybe_unused]] void readJSON(platform::json::Reader& r, KeyBody& b) { r.field("name", b.name); }

}  // namespace

platform::Result<User> Access::userByID(std::string_view id) {
  static const std::string sql = kSelectUser + " WHERE id=?";
  return oneUser(deps_.store, sql.c_str(), id);
}

// The owner of an API key by the key's hash: one indexed lookup of the key,
// then the owner's primary key, both in one statement.
platform::Result<User> Access::userByAPIKey(std::string_view keyHash) {
  static const std::string sql = kSelectUser + " WHERE id=(SELECT user_id FROM apikeys WHERE hash=?)";
  return oneUser(deps_.store, sql.c_str(), keyHash);
}

std::string Access::userName(std::string_view id) {
  auto user = userByID(id);
  return user ? user->Name : std::string();
}

platform::Result<User> Access::userByEmail(std::string_view email) {
  static const std::string sql = kSelectUser + " WHERE email=?";
  return oneUser(deps_.store, sql.c_str(), platform::trimSpace(email));
}

std::vector<User> Access::listUsers() {
  std::vector<User> users;
  auto read =
      deps_.store.db().query(kSelectUser + " ORDER BY name", [&](const Row& row) {
        if (auto u = scanUser(row)) users.push_back(std::move(*u));
      });
  if (!read) return {};
  return users;
}

platform::Result<User> Access::createUser(std::string_view name, std::string_view email, std::string_view password,
                                          std::string_view role, std::string_view phone) {
  const std::string_view n = platform::trimSpace(name);
  const std::string_view e = platform::trimSpace(email);
  if (n.empty() || e.find('@') == std::string_view::npos || e.find_first_of(" \r\n<>") != std::string_view::npos) {
    return errors::kUserFields.unexpected();
  }
  if (role != "admin" && role != "member") return errors::kRole.unexpected();
  if (auto ok = checkPasswordLength(password); !ok) return tl::unexpected(ok.error());
  auto hash = hashPassword(password);
  if (!hash) return tl::unexpected(hash.error());

  User u{
      newID(), std::string(n),  std::string(e), std::string(role), std::string(platform::trimSpace(phone)), deps_.clock.unixNow(),
      "",      std::move(*hash)};
  u.Topic = personalTopic(u.ID);
  static const std::string insert = "INSERT INTO users(" + std::string(kUserColumns) + ") VALUES(?,?,?,?,?,?,?)";
  if (auto stored = deps_.store.db().exec(insert, u.ID, u.Name, u.Email, u.hash, u.Role, u.Phone, u.Created);
      !stored) {
    if (stored.error().message.find("UNIQUE") != std::string::npos) {
      return errors::kEmailTaken.unexpected();
    }
    return tl::unexpected(stored.error());
  }
  return u;
}

platform::Status Access::setPassword(std::string_view id, std::string_view password) {
  if (auto ok = checkPasswordLength(password); !ok) return ok;
  auto hash = hashPassword(password);
  if (!hash) return tl::unexpected(hash.error());
  if (auto updated = deps_.store.db().exec("UPDATE users SET hash=? WHERE id=?", *hash, id); !updated) return updated;
  keys_.forget();
  (void)deps_.store.db().exec("DELETE FROM sessions WHERE user_id=?", id);
  return {};
}

platform::Result<Access::NewAPIKey> Access::createAPIKey(std::string_view owner, std::string_view name) {
  NewAPIKey key{newID(), std::string(kAPIKeyPrefix) + newToken()};
  if (auto stored = deps_.store.db().exec("INSERT INTO apikeys(id,name,hash,user_id,created) VALUES(?,?,?,?,?)", key.id,
                                   platform::trimSpace(name), hashToken(key.token), owner, deps_.clock.unixNow());
      !stored) {
    return tl::unexpected(stored.error());
  }
  return key;
}

platform::Status Access::removeUser(std::string_view id) {
  auto deleted = deps_.store.db().execChanges("DELETE FROM users WHERE id=?", id);
  keys_.forget();
  if (!deleted) return tl::unexpected(deleted.error());
  if (*deleted == 0) return platform::notFound();
  return {};
}

std::vector<APIKey> Access::listAPIKeys(std::string_view owner) {
  std::vector<APIKey> keys;
  auto read = deps_.store.db().query(
      "SELECT id,name,created FROM apikeys WHERE user_id=? ORDER BY created",
      [&](const Row& row) {
        if (row.type(0) != SQLITE_TEXT || row.type(1) != SQLITE_TEXT || row.type(2) != SQLITE_INTEGER) return;
        keys.push_back(APIKey{row.text(0), row.text(1), row.int64(2)});
      },
      owner);
  if (!read) return {};
  return keys;
}

platform::Status Access::deleteAPIKey(std::string_view owner, std::string_view id) {
  auto deleted = deps_.store.db().exec("DELETE FROM apikeys WHERE id=? AND user_id=?", id, owner);
  keys_.forget();
  if (!deleted) return tl::unexpected(deleted.error());
  return {};
}

Reply Access::listUsersHTTP(const Request&, Response&, const User&) { return Ordered(listUsers()); }

Reply Access::createUserHTTP(const Request& req, Response&, const User&) {
  NewUserBody body;
  if (!decode(req, body)) return errors::kInvalidRequest.error();
  if (body.role.empty()) body.role = "member";
  auto user = createUser(body.name, body.email, body.password, body.role, body.phone);
  if (!user) return platform::Error{ErrorKind::invalid, user.error().message};
  return Ordered(*user);
}

Reply Access::deleteUser(const Request& req, Response&, const User& caller) {
  const std::string id = req.pathValue("id");
  if (id == caller.ID) return errors::kDeleteYourself.error();
  return removeUser(id);
}

Reply Access::passwordHTTP(const Request& req, Response&, const User& caller) {
  const std::string id = req.pathValue("id");
  if (id != caller.ID && caller.Role != "admin") return errors::kOwnPasswordOnly.error();
  PasswordBody body;
  if (!decode(req, body)) return errors::kInvalidRequest.error();
  return setPassword(id, body.password);
}

Reply Access::listKeys(const Request&, Response&, const User& caller) { return Ordered(listAPIKeys(caller.ID)); }

Reply Access::createKeyHTTP(const Request& req, Response&, const User& caller) {
  KeyBody body;
  // A body that does not decode gives a key without a name.
  if (!decode(req, body)) body = KeyBody{};
  auto key = createAPIKey(caller.ID, body.name);
  if (!key) return key.error();
  return Ordered{{"id", key->id}, {"token", key->token}};
}

// Only the caller's own keys, administrators included; nothing tells whether
// a key was deleted, but a delete the database refused answers its error:
// the key still works, and its owner must know.
Reply Access::deleteKey(const Request& req, Response&, const User& caller) {
  return deleteAPIKey(caller.ID, req.pathValue("id"));
}

}  // namespace tolvern
