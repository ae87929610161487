// The maintenance area's questions and its calendar route (maintenance.h).
#include "tolvern/maintenance/maintenance.h"

#include <algorithm>

#include "platform/text.h"

namespace tolvern {

// The stored windows as rules, in id order.
struct Maintenance::Rules {
  std::vector<std::shared_ptr<const WindowRule>> items;
};

namespace {

// A window's record kept alive by its rule.
std::shared_ptr<const MaintenanceWindow> windowOf(const std::shared_ptr<const WindowRule>& rule) {
  return {rule, &rule->window()};
}

}  // namespace

std::shared_ptr<const Maintenance::Rules> Maintenance::rules() {
  std::lock_guard lock(mu_);
  // Read before the list: a change that lands meanwhile bumps it again.
  const uint64_t version = deps_.store.docsVersion();
  if (rules_ && version == version_) return rules_;
  auto next = std::make_shared<Rules>();
  auto read = deps_.store.list("maintenance", [&](const std::string& body) -> platform::Status {
    MaintenanceWindow w;
    if (!platform::json::decodeInto(body, w)) {
      unreadable_("maintenance: a stored window does not decode; it is left out");
      return {};
    }
    auto rule = WindowRule::of(std::move(w));
    if (!rule) {
      unreadable_("maintenance: {}; it is left out", rule.error().message);
      return {};
    }
    next->items.push_back(std::make_shared<const WindowRule>(std::move(*rule)));
    return {};
  });
  if (!read) {
    unreadable_("maintenance: windows not read, the last ones read stay in force: {}", read.error().message);
    if (!rules_) rules_ = std::make_shared<const Rules>();
    return rules_;
  }
  rules_ = std::move(next);
  version_ = version;
  return rules_;
}

bool Maintenance::activeFor(const std::string& monitorID, int64_t t) {
  auto all = rules();
  for (const auto& rule : all->items) {
    if (rule->window().covers(monitorID) && !rule->spans(t, t + 1, 1).empty()) return true;
  }
  return false;
}

std::vector<Occurrence> Maintenance::windows(int64_t from, int64_t to) {
  auto all = rules();
  std::vector<Occurrence> out;
  for (const auto& rule : all->items) {
    for (const Span& s : rule->spans(from, to)) out.push_back(Occurrence{windowOf(rule), s});
  }
  // The rules are in id order already: a stable sort keeps it among equal
  // starts.
  std::stable_sort(out.begin(), out.end(),
                   [](const Occurrence& a, const Occurrence& b) { return a.span.Start < b.span.Start; });
  return out;
}

std::vector<Occurrence> Maintenance::endedWithin(int64_t after, int64_t upTo) {
  if (upTo <= after) return {};
  // A span that ended in (after, upTo] overlaps [after, upTo + 1).
  std::vector<Occurrence> out;
  for (Occurrence& o : windows(after, upTo + 1)) {
    if (o.span.End > after && o.span.End <= upTo) out.push_back(std::move(o));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Occurrence& a, const Occurrence& b) { return a.span.End < b.span.End; });
  return out;
}

std::vector<MaintenanceEvent> Maintenance::events(int64_t after, int64_t upTo) {
  std::vector<MaintenanceEvent> out;
  if (upTo <= after) return out;
  auto all = rules();
  for (const auto& rule : all->items) {
    const MaintenanceWindow& w = rule->window();
    if (w.Created > after && w.Created <= upTo) {
      // Scheduled with the span it announces; a window stored after its
      // last span is no news.
      if (auto next = rule->firstEndingAfter(w.Created)) {
        out.push_back(MaintenanceEvent{"scheduled", w.Created, Occurrence{windowOf(rule), *next}});
      }
    }
    // A window tells nothing of the time before it was stored: one stored
    // inside a span is scheduled with that span, not started.
    auto told = [&](int64_t at) { return at > after && at <= upTo && at >= w.Created; };
    for (const Span& s : rule->spans(after, upTo + 1)) {
      if (told(s.Start)) out.push_back(MaintenanceEvent{"started", s.Start, {windowOf(rule), s}});
      if (told(s.End)) out.push_back(MaintenanceEvent{"ended", s.End, {windowOf(rule), s}});
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const MaintenanceEvent& a, const MaintenanceEvent& b) { return a.At < b.At; });
  return out;
}

Reply Maintenance::calendarHTTP(const platform::http::Request&, platform::http::Response&, const User&) {
  const int64_t now = deps_.clock.unixNow();
  platform::json::Ordered out = platform::json::Ordered::array();
  for (const Occurrence& o : windows(now, now + 7 * 86400)) {
    out.push_back(platform::json::Ordered{{"windowId", o.window->ID},
                                          {"title", o.window->Title},
                                          {"start", o.span.Start},
                                          {"end", o.span.End},
                                          {"ongoing", o.ongoing(now)}});
  }
  return out;
}

}  // namespace tolvern
