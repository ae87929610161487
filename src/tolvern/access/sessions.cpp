// A person's list of their own sessions (access.h): when each began and was
// last used, from which address and browser, and ending any of them. The
// browser is kept as a short label made at sign-in, not the whole
// User-Agent.
#include <array>
#include <utility>

#include "tolvern/access/access.h"
#include "tolvern/api/reply.h"
#include "tolvern/store/ids.h"

namespace tolvern {

using platform::http::Request;
using platform::http::Response;
using platform::json::Ordered;
using platform::sqlite::Row;

namespace {

bool has(std::string_view text, std::string_view mark) { return text.find(mark) != std::string_view::npos; }

// In order: a browser names the engines it stands on after its own name
// (Edge says Chrome and Safari, Chrome says Safari).
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kBrowsers = {{
    {"Edg/", "Edge"},
    {"EdgA/", "Edge"},
    {"OPR/", "Opera"},
    {"Firefox/", "Firefox"},
    {"FxiOS/", "Firefox"},
    {"Chromium/", "Chromium"},
    {"Chrome/", "Chrome"},
    {"CriOS/", "Chrome"},
    {"Safari/", "Safari"},
}};
// iPhones and Android phones also say "Mac OS X" and "Linux".
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kSystems = {{
    {"Windows", "Windows"},
    {"iPhone", "iOS"},
    {"iPad", "iOS"},
    {"Android", "Android"},
    {"CrOS", "ChromeOS"},
    {"Mac OS X", "macOS"},
    {"Macintosh", "macOS"},
    {"Linux", "Linux"},
}};

}  // namespace

std::string browserLabel(std::string_view ua) {
  std::string_view browser;
  for (const auto& [mark, name] : kBrowsers) {
    if (has(ua, mark)) {
      browser = name;
      break;
    }
  }
  std::string_view system;
  for (const auto& [mark, name] : kSystems) {
    if (has(ua, mark)) {
      system = name;
      break;
    }
  }
  if (!browser.empty()) {
    return system.empty() ? std::string(browser) : std::string(browser) + " on " + std::string(system);
  }
  // Another client (curl, a script): its first product name, as written.
  std::string product;
  for (char c : ua) {
    if (c == '/' || c == ' ' || product.size() == kMaxBrowserLabel) break;
    if (c < 0x21 || c > 0x7e) return {};
    product += c;
  }
  return product;
}

std::vector<Session> Access::listSessions(std::string_view userID, std::string_view currentHash) {
  std::vector<Session> sessions;
  auto read = deps_.store.db().query(
      "SELECT hash,created,last_used,address,browser FROM sessions WHERE user_id=?1 AND expires>?2 "
      "ORDER BY last_used DESC, created DESC, hash",
      [&](const Row& row) {
        Session s{row.text(0), row.int64(1), row.int64(2), row.text(3), row.text(4), false};
        s.Current = s.ID == currentHash;
        sessions.push_back(std::move(s));
      },
      userID, deps_.clock.unixNow());
  if (!read) return {};
  return sessions;
}

platform::Status Access::endSession(std::string_view userID, std::string_view id) {
  auto deleted = deps_.store.db().execChanges("DELETE FROM sessions WHERE hash=? AND user_id=?", id, userID);
  if (!deleted) return tl::unexpected(deleted.error());
  if (*deleted == 0) return platform::notFound();
  return {};
}

Reply Access::listSessionsHTTP(const Request& req, Response&, const User& caller) {
  auto cookie = cookieValue(req, kSessionCookie);
  return Ordered(listSessions(caller.ID, cookie ? hashToken(*cookie) : std::string()));
}

Reply Access::endSessionHTTP(const Request& req, Response&, const User& caller) {
  return endSession(caller.ID, req.pathValue("id"));
}

}  // namespace tolvern
