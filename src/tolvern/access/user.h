// The account records: a User (a person who signs in, is paged and acts on
// alerts and incidents), and an APIKey and a Session as their owner's lists
// show them.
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

// A session as its owner's list shows it. Its id is the hash of its token,
// which names the session without being able to sign in.
struct Session {
  std::string ID;
  int64_t Created = 0;   // Unix seconds; 0 for a session older than this record
  int64_t LastUsed = 0;  // to the minute
  std::string Address;   // the client address at sign-in
  std::string Browser;   // browserLabel of its User-Agent at sign-in
  bool Current = false;  // the session of the request that lists them
};

void to_json(platform::json::Ordered& j, const Session& s);

}  // namespace tolvern
