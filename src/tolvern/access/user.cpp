// The account records' JSON (user.h).
#include "tolvern/access/user.h"

namespace tolvern {

using platform::json::Ordered;

// Writes account records as JSON objects with their keys in a fixed order. Fields are named one by
// one, which keeps a User's password hash out; a new field appears only once added here.
void to_json(Ordered& j, const User& u) {
  j = Ordered{{"id", u.ID},       {"name", u.Name},       {"email", u.Email}, {"role", u.Role},
              {"phone", u.Phone}, {"created", u.Created}, {"topic", u.Topic}};
}

void to_json(Ordered& j, const APIKey& k) { j = Ordered{{"id", k.ID}, {"name", k.Name}, {"created", k.Created}}; }

void to_json(Ordered& j, const Session& s) {
  j = Ordered{{"id", s.ID},           {"created", s.Created}, {"lastUsed", s.LastUsed},
              {"address", s.Address}, {"browser", s.Browser}, {"current", s.Current}};
}

}  // namespace tolvern
