// The website record's JSON and its preparation.
#include "tolvern/analytics/website.h"

#include "platform/text.h"
#include "tolvern/analytics/tracker.h"
#include "tolvern/api/urls.h"

namespace tolvern {

void to_json(platform::json::Ordered& j, const Website& w) {
  j = platform::json::Ordered{{"id", w.ID}, {"name", w.Name}, {"domain", w.Domain}};
}

void readJSON(platform::json::Reader& r, Website& w) {
  r.field("id", w.ID).field("name", w.Name).field("domain", w.Domain);
}

platform::Status prepareWebsite(Website& w, const std::string& id) {
  w.ID = id;
  w.Name = std::string(platform::trimSpace(w.Name));
  if (w.Name.empty()) return platform::invalid("give the website a name");
  std::string domain = lowerASCII(platform::trimSpace(w.Domain));
  w.Domain = domain;
  if (domain.empty()) return {};
  if (domain.find("//") == std::string::npos) domain = "//" + domain;
  // A reference without a scheme is read as an http URL.
  if (domain.starts_with("//")) domain = "http:" + domain;
  auto url = parseURL(domain);
  if (!url) return platform::invalid("the domain should look like example.com");
  w.Domain = lowerASCII(url->host);
  return {};
}

}  // namespace tolvern
