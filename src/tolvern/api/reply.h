// The request and reply helpers every handler uses, so that all routes answer
// in one shape: success as a JSON value, failure as {"error": text}. A
// handler returns a Reply; `answer` is the one place that turns it into a
// status and a body.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/http.h"
#include "platform/json.h"
#include "platform/result.h"

namespace tolvern {

// Request bodies read as JSON are limited to 1 MiB.
inline constexpr size_t kMaxJSONBody = size_t{1} << 20;

// {"ok":true}
const platform::json::Ordered& okReply();

// What a handler answers: a JSON value (status 200), an error, or nothing
// further when the handler has written the response itself (a page, a
// stream, or a reply that follows later).
class Reply {
 public:
  Reply(platform::json::Ordered value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Reply(platform::Error error) : v_(std::move(error)) {}          // NOLINT
  Reply(tl::unexpected<platform::Error> error) : v_(std::move(error.value())) {}  // NOLINT
  // {"ok":true}, or the error.
  Reply(const platform::Status& status) : v_(okReply()) {  // NOLINT
    if (!status) v_ = status.error();
  }
  // The value as JSON, or the error.
  template <class T>
    requires(!std::is_void_v<T>)
  Reply(const platform::Result<T>& result) : v_(okReply()) {  // NOLINT
    if (result) {
      v_ = platform::json::Ordered(*result);
    } else {
      v_ = result.error();
    }
  }
  // The handler wrote the response itself.
  static Reply written() { return Reply(Written{}); }

 private:
  struct Written {};
  explicit Reply(Written w) : v_(w) {}
  friend void answer(platform::http::Response& res, Reply reply);
  std::variant<platform::json::Ordered, platform::Error, Written> v_;
};

// The one place a result becomes a status and a body. A value: 200 and its
// JSON. An error by kind: 404 {"error":"not found"}; 401, 403 and 429 (the
// access check and the throttle), 409 (a clash with work under way) and 413
// (a body over its route's limit) with the message as it is; 400 otherwise,
// with the message's first letter upper-cased.
void answer(platform::http::Response& res, Reply reply);

// What one list reply may hold: the JSON of its items together. The lists
// whose items carry texts of any length (alerts, incidents, topic history,
// a monitor's checks) end before the item that would take them past it,
// keeping the items before it in the list's own order, and say so with the
// header "X-Truncated: true". The first item goes in whatever its size, so
// that a list is never empty for want of room.
inline constexpr size_t kMaxListBytes = size_t{2} << 20;

// A JSON array reply built one item at a time, each encoded once, up to
// `maxBytes` of items (see kMaxListBytes). Without a cut its body is what
// writeJSON would write for the whole list.
class ListReply {
 public:
  explicit ListReply(size_t maxBytes = kMaxListBytes) : max_(maxBytes) {}
  // Adds `item` unless the list is full; false once it is, for this item
  // and every later one.
  template <class T>
  bool add(const T& item) {
    if (cut_) return false;
    return addEncoded(platform::json::encode(platform::json::Ordered(item)));
  }
  template <class T>
  ListReply& addAll(const std::vector<T>& items) {
    for (const T& item : items)
      if (!add(item)) break;
    return *this;
  }
  // True when an item was left out.
  [[nodiscard]] bool cut() const { return cut_; }
  // Writes the list with status 200 (and the header when it was cut); once.
  Reply write(platform::http::Response& res);

 private:
  bool addEncoded(std::string item);
  size_t max_;
  std::string body_ = "[";
  size_t items_ = 0;
  bool cut_ = false;
};

// Writes `value` as JSON with one line feed after it.
void writeJSON(platform::http::Response& res, int status, const platform::json::Ordered& value);
// Serves a page compiled into the executable, written from where it lies:
// `page` must outlive every reply.
void servePage(platform::http::Response& res, std::string_view page);

// Reads the request body as one JSON value into `target`; false when the body
// is empty, longer than `limit` (1 MiB unless the route reads more), not JSON
// or of the wrong shape.
template <class T>
bool decode(const platform::http::Request& req, T& target, size_t limit = kMaxJSONBody) {
  if (req.bodyTooLarge || req.body.size() > limit) return false;
  return platform::json::decodeInto(req.body, target).has_value();
}

// The client's address: from the forwarding headers only when `trustProxy`,
// else the host part of the connection's remote address.
std::string realIP(const platform::http::Request& req, bool trustProxy);

}  // namespace tolvern
