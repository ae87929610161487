// Accounts and access: the User record, sessions, API keys and the access
// check that guards every user and administrator route.
#pragma once

#include <cstdint>
#include <string>

#include "platform/json.h"

namespace tolvern {

struct User {
  std::string ID;
  std::string Name;
  std::string Email;
  std::string Role;  // "admin" or "member"
  std::string Phone;
  int64_t Created = 0;
  std::string Topic;  // "u-" + ID, set on every read, never stored
  std::string hash;   // bcrypt hash of the password; never serialised
};

void to_json(platform::json::Ordered& j, const User& u);

}  // namespace tolvern
