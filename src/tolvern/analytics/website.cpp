// The website record's JSON and its preparation.
#include "tolvern/analytics/website.h"

#include <algorithm>
#include <cctype>

#include "platform/text.h"
#include "platform/url.h"
#include "tolvern/api/errors.h"
#include "tolvern/api/limits.h"

namespace tolvern {

namespace {
// The fields of a Website, in the order of its JSON; written and read alike.
template <class V, class R>
void websiteFields(V& v, R& w) {
  v.field("id", w.ID).field("name", w.Name).field("domain", w.Domain);
}
}  // namespace

void to_json(platform::json::Ordered& j, const Website& w) {
  platform::json::Writer out(j);
  websiteFields(out, w);
}

void readJSON(platform::json::Reader& r, Website& w) { websiteFields(r, w); }

platform::Status prepareWebsite(Website& w, const std::string& id) {
  w.ID = id;
  w.Name = std::string(platform::trimSpace(w.Name));
  if (w.Name.empty()) return errors::kWebsiteName.unexpected();
  const std::string entered = platform::asciiLower(platform::trimSpace(w.Domain));
  w.Domain = entered;
  if (!entered.empty()) {
    std::string domain = entered;
    if (domain.find("//") == std::string::npos) domain = "//" + domain;
    // A reference without a scheme is read as an http URL.
    if (domain.starts_with("//")) domain = "http:" + domain;
    auto url = platform::parseURL(domain);
    if (!url) return errors::kWebsiteDomain.unexpected();
    w.Domain = platform::asciiLower(url->host);
  }
  // The domain as entered counts (it may be a whole URL), not the host it
  // was reduced to.
  return limits::checkLengths({{"name", w.Name, limits::kName}, {"domain", entered, limits::kTarget}});
}

}  // namespace tolvern
