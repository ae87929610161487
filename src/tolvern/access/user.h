// The account records: a User (a person who signs in, is paged and acts on
// alerts and incidents) and an APIKey as its owner's list shows it.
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
  std::string Topic;  // personalTopic(ID), set on every read, never stored
  std::string hash;   // bcrypt hash of the password; never serialised
};

void to_json(platform::json::Ordered& j, const User& u);

// An API key as its owner's list shows it; the key itself is never stored.
struct APIKey {
  std::string ID;
  std::string Name;
  int64_t Created = 0;
};

void to_json(platform::json::Ordered& j, const APIKey& k);

}  // namespace tolvern
