// The subscribers area's routes (subscribers.h): the public form's request
// and whether it is offered, the pages of the two links and their buttons,
// the Atom feed, and the administrators' list, removal, notices and setting.
#include <string>
#include <string_view>

#include "platform/text.h"
#include "tolvern/api/errors.h"
#include "tolvern/store/ids.h"
#include "tolvern/subscribers/subscribers.h"

namespace tolvern {

using platform::http::Request;
using platform::http::Response;
using platform::sqlite::Row;

namespace {

// What every accepted request is answered, whatever the address's state.
constexpr std::string_view kSubscribeAnswer =
    "Check your inbox: we have sent a message to finish subscribing. If nothing arrives within a few minutes, "
    "check the address and try again.";

struct SubscribeBody {
  std::string Email;
};
void readJSON(platform::json::Reader& r, SubscribeBody& b) { r.field("email", b.Email); }

// Open is optional so that a body without the field can be told from one that says false:
// setSettingsHTTP refuses the first and closes subscriptions on the second.
struct OpenBody {
  std::optional<bool> Open;
};
void readJSON(platform::json::Reader& r, OpenBody& b) { r.field("open", b.Open); }

// Repairs the text to valid UTF-8, then escapes it in one pass, so the result fits both element
// text and a quoted attribute. An ampersand in the input is escaped whatever follows it: "R&D"
// becomes "R&amp;D", and text that was already escaped would be escaped twice.
std::string htmlText(std::string_view s) {
  std::string out;
  for (const char c : platform::toValidUTF8(s)) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      // Bytes of multi-byte characters pass through here unchanged: in valid UTF-8 none of them
      // can equal one of the ASCII characters above.
      default:
        out += c;
    }
  }
  return out;
}

// A small page of the status page's look: a heading, a sentence and, when
// `action` is given, a button that posts to it.
Reply linkPage(Response& res, int status, std::string_view title, std::string_view text, std::string_view action = {},
               std::string_view button = {}) {
  std::string html =
      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<meta name=\"color-scheme\" content=\"light dark\">\n<meta name=\"robots\" content=\"noindex\">\n<title>" +
      htmlText(title) +
      "</title>\n<style>\n"
      "body { margin: 0; font: 15px/1.5 system-ui, -apple-system, \"Segoe UI\", Roboto, sans-serif; }\n"
      "main { max-width: 34rem; margin: 3rem auto; padding: 0 1rem; }\n"
      "h1 { font-size: 1.3rem; }\n"
      "button { font: inherit; font-weight: 600; padding: .5rem 1.1rem; border-radius: 8px; border: 1px solid; "
      "cursor: pointer; }\n"
      "</style>\n</head>\n<body>\n<main>\n<h1>" +
      htmlText(title) + "</h1>\n<p>" + htmlText(text) + "</p>\n";
  // Pages that report a result or a dead link pass no action and so get no form.
  if (!action.empty()) {
    html += "<form method=\"post\" action=\"" + htmlText(action) + "\"><button type=\"submit\">" + htmlText(button) +
            "</button></form>\n";
  }
  html += "<p><a href=\"/status\">Go to the status page</a></p>\n</main>\n</body>\n</html>\n";
  res.status = status;
  res.set("Content-Type", "text/html; charset=utf-8");
  // The address holds a token: neither kept nor passed on.
  res.set("Cache-Control", "no-store");
  res.set("X-Robots-Tag", "noindex");
  res.body = std::move(html);
  return Reply::written();
}

// Shared by the confirmation page and its button, so a dead token reads the same at either step.
// The error's message becomes a sentence here: its first letter is raised and the full stop added.
Reply invalidLink(Response& res) {
  return linkPage(res, 404, "This link does not work",
                  platform::upperFirst(errors::kSubscriptionLink.message) +
                      ". Subscribe again on the status page if you want updates.");
}

// The action of a link's button: the same path and token.
std::string actionOf(std::string_view path, std::string_view token) {
  // "/status/confirm" with token "abc" gives "/status/confirm?token=abc"; linkPage does the HTML
  // escaping, so it must not be done here too.
  return std::string(path) + "?token=" + std::string(token);
}

}  // namespace

Reply Subscribers::subscriptionHTTP(const Request&, Response& res) {
  // A cache may go on giving the old answer for up to a minute after subscriptions are opened or
  // closed.
  res.set("Cache-Control", "max-age=60");
  return platform::json::Ordered{{"available", available()}};
}

Reply Subscribers::subscribeHTTP(const Request& req, Response&) {
  SubscribeBody body;
  // A body that does not decode is refused before Subscribe is called, so it does not count
  // towards the client's hourly limit.
  if (!decode(req, body, 4096)) return errors::kInvalidRequest.error();
  if (auto done = Subscribe(body.Email, realIP(req, deps_.trustProxy)); !done) return done.error();
  return platform::json::Ordered{{"ok", true}, {"message", kSubscribeAnswer}};
}

// Looks the token up by its hash and changes nothing; confirmHTTP does the confirming. Expiry
// matters only while the subscription waits: with confirm_expires at 1000, a waiting one is found
// at 999 and no longer at 1000, while a confirmed one is found at any time.
Reply Subscribers::confirmPage(const Request& req, Response& res) {
  const std::string token = req.query("token");
  bool valid = false;
  if (!token.empty()) {
    (void)deps_.store.db().query(
        "SELECT 1 FROM subscribers WHERE confirm_hash = ?1 AND (state = 'confirmed' OR confirm_expires > ?2)",
        [&](const Row&) { valid = true; }, hashToken(token), deps_.clock.unixNow());
  }
  if (!valid) return invalidLink(res);
  return linkPage(res, 200, "Confirm your subscription",
                  "Press the button to be told by e-mail of incidents and maintenance on this status page.",
                  actionOf("/status/confirm", token), "Confirm subscription");
}

Reply Subscribers::confirmHTTP(const Request& req, Response& res) {
  // The token is judged again here, since it may have expired between opening the page and
  // pressing the button.
  if (auto done = confirm(req.query("token")); !done) {
    if (done.error().isNotFound()) return invalidLink(res);
    return done.error();
  }
  return linkPage(res, 200, "You are subscribed",
                  "You will be told by e-mail of incidents and maintenance on this status page. Every message has a "
                  "link to stop them.");
}

// Unlike confirmPage, the lookup tests neither state nor expiry: the link opens the button for as
// long as a row carries the token's hash.
Reply Subscribers::unsubscribePage(const Request& req, Response& res) {
  const std::string token = req.query("token");
  bool valid = false;
  if (!token.empty()) {
    (void)deps_.store.db().query(
        "SELECT 1 FROM subscribers WHERE unsubscribe_hash = ?", [&](const Row&) { valid = true; }, hashToken(token));
  }
  if (!valid) {
    return linkPage(res, 404, "You are not subscribed",
                    "This address receives no updates from this status page (any more).");
  }
  return linkPage(res, 200, "Stop the updates",
                  "Press the button to receive no more e-mail about incidents and maintenance on this status page.",
                  actionOf("/status/unsubscribe", token), "Unsubscribe");
}

Reply Subscribers::unsubscribeHTTP(const Request& req, Response& res) {
  if (auto done = unsubscribe(req.query("token")); !done) {
    // Not found gets a page of its own instead of invalidLink, whose advice to subscribe again
    // would not suit someone who wants the mails to end.
    if (!done.error().isNotFound()) return done.error();
    return linkPage(res, 404, "You are not subscribed",
                    "This address receives no updates from this status page (any more).");
  }
  return linkPage(res, 200, "You are unsubscribed", "This address will receive no more updates from this status page.");
}

// One build per second of the server's clock, shared by the requests of
// that second: a crowd of feed readers costs one read of the incidents.
Reply Subscribers::feedHTTP(const Request&, Response& res) {
  // Read once, so that the second the body is filed under and the time it is built for agree.
  const int64_t now = deps_.clock.unixNow();
  std::shared_ptr<const std::string> body;
  {
    // Held during the build as well, so requests arriving meanwhile wait and then find the
    // finished body instead of each building one.
    std::lock_guard lock(feedMu_);
    // Compared for inequality, so a clock set back also leads to a new build. Two requests at
    // second 100 share one body; one at 101 replaces it.
    if (!feedBody_ || feedSecond_ != now) {
      // A new string for each build, never a change to the old one, which earlier responses may
      // still be using.
      feedBody_ = std::make_shared<const std::string>(atomFeed(feed(now), now));
      feedSecond_ = now;
    }
    // Takes a reference under the lock; a later rebuild then cannot free the text this request is
    // about to send.
    body = feedBody_;
  }
  res.status = 200;
  res.set("Content-Type", "application/atom+xml; charset=utf-8");
  res.set("Cache-Control", "max-age=60");
  res.share(body, *body);
  return Reply::written();
}

Reply Subscribers::listSubscribersHTTP(const Request&, Response& res, const User&) {
  auto all = subscribers();
  if (!all) return all.error();
  return ListReply().addAll(*all).write(res);
}

Reply Subscribers::removeSubscriberHTTP(const Request& req, Response&, const User&) {
  return removeSubscriber(req.pathValue("id"));
}

Reply Subscribers::noticesHTTP(const Request&, Response& res, const User&) {
  auto last = notices(50);
  if (!last) return last.error();
  return ListReply().addAll(*last).write(res);
}

Reply Subscribers::settingsHTTP(const Request&, Response&, const User&) {
  // Reported apart because subscriptions can be open while mail or the public URL is not set up;
  // available() needs both.
  return platform::json::Ordered{{"open", open_.load()}, {"configured", configured()}};
}

Reply Subscribers::setSettingsHTTP(const Request& req, Response& res, const User& user) {
  OpenBody body;
  // The test of Open must stay ahead of the dereference below: an empty object may decode well and
  // still hold no value.
  if (!decode(req, body) || !body.Open) return errors::kInvalidRequest.error();
  if (auto stored = setOpen(*body.Open); !stored) return stored.error();
  // Answers with the setting as it stands after the change, in the same form as the GET.
  return settingsHTTP(req, res, user);
}

}  // namespace tolvern
