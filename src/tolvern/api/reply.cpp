// The reply helpers and the client-address rule.
#include "tolvern/api/reply.h"

#include <arpa/inet.h>

#include "platform/text.h"
#include "tolvern/api/errors.h"

namespace tolvern {

using platform::http::Request;
using platform::http::Response;

const platform::json::Ordered& okReply() {
  static const platform::json::Ordered ok = {{"ok", true}};
  return ok;
}

void writeJSON(Response& res, int status, const platform::json::Ordered& value) {
  res.set("Content-Type", "application/json");
  res.status = status;
  res.body = platform::json::encode(value);
  res.body.push_back('\n');
}

bool ListReply::addEncoded(std::string item) {
  // The bytes of the items and of the commas between them.
  const size_t held = body_.size() - 1;
  if (items_ > 0 && held + 1 + item.size() > max_) {
    cut_ = true;
    return false;
  }
  if (items_ > 0) body_.push_back(',');
  body_ += item;
  ++items_;
  return true;
}

Reply ListReply::write(Response& res) {
  res.set("Content-Type", "application/json");
  if (cut_) res.set("X-Truncated", "true");
  res.status = 200;
  res.body = std::move(body_);
  res.body += "]\n";
  return Reply::written();
}

namespace {
void errorReply(Response& res, int status, std::string_view text) {
  writeJSON(res, status, platform::json::Ordered{{"error", std::string(text)}});
}

void errorReply(Response& res, const platform::Error& err) {
  using platform::ErrorKind;
  switch (err.kind) {
    case ErrorKind::notFound:
      // Whatever a missing record's error says about where it was looked
      // for, the reply says "not found"; the statistics of an unknown
      // website alone answer with a text of their own.
      if (err.message == errors::kNoSuchWebsite.message) return errorReply(res, 404, err.message);
      return errorReply(res, 404, "not found");
    case ErrorKind::unauthorized:
      return errorReply(res, 401, err.message);
    case ErrorKind::forbidden:
      return errorReply(res, 403, err.message);
    case ErrorKind::throttled:
      return errorReply(res, 429, err.message);
    case ErrorKind::conflict:
      return errorReply(res, 409, err.message);
    case ErrorKind::tooLarge:
      return errorReply(res, 413, err.message);
    case ErrorKind::invalid:
    case ErrorKind::internal:
      break;
  }
  errorReply(res, 400, platform::upperFirst(err.message));
}
}  // namespace

void answer(Response& res, Reply reply) {
  if (auto* value = std::get_if<platform::json::Ordered>(&reply.v_)) return writeJSON(res, 200, *value);
  if (auto* err = std::get_if<platform::Error>(&reply.v_)) return errorReply(res, *err);
}

void servePage(Response& res, std::string_view page) {
  res.set("Content-Type", "text/html; charset=utf-8");
  res.status = 200;
  res.share(nullptr, page);
}

namespace {

bool validIP(const std::string& s) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// The host of "host:port" or "[v6]:port"; the whole text when it does not
// split.
std::string hostOf(const std::string& addr) {
  auto split = platform::splitHostPort(addr);
  return split ? split->first : addr;
}

}  // namespace

std::string realIP(const Request& req, bool trustProxy) {
  if (trustProxy) {
    auto xff = req.header("X-Forwarded-For");
    if (!xff.empty()) {
      auto last = xff.rfind(',');
      std::string ip(platform::trimSpace(last == std::string::npos ? std::string_view(xff)
                                                                   : std::string_view(xff).substr(last + 1)));
      if (validIP(ip)) return ip;
    }
    std::string ip(platform::trimSpace(req.header("X-Real-IP")));
    if (validIP(ip)) return ip;
  }
  return hostOf(req.remoteAddr);
}

}  // namespace tolvern
