// The Atom 1.0 feed of the status page (RFC 4287), GET /status.atom: one
// entry per public incident the page shows, with its public entries, and
// one per maintenance occurrence told to subscribers, with its latest event.
// Rendering needs no storage; the area's class gathers the entries
// (subscribers.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tolvern/status/status.h"

namespace tolvern {

// One entry. `Paragraphs` become the HTML content, one paragraph each, a
// line feed inside one a line break.
struct FeedEntry {
  std::string ID;  // a permanent IRI ("urn:uuid:...")
  std::string Title;
  std::string Category;  // "incident" or "maintenance"
  int64_t Published = 0;
  int64_t Updated = 0;
  std::vector<std::string> Paragraphs;
};

struct Feed {
  std::string ID;
  std::string Title;
  std::string Page;                // the status page's address; empty: no links
  std::string Self;                // the feed's own address; empty: no self link
  std::vector<FeedEntry> Entries;  // newest update first
};

// The document, UTF-8: every text escaped for XML, invalid UTF-8 replaced
// and the characters XML 1.0 does not allow left out. The feed's updated
// time is its newest entry's, or `now` when it has none.
std::string atomFeed(const Feed& feed, int64_t now);

// A time as Atom writes it (RFC 3339, UTC): "2026-03-10T08:00:00Z".
std::string atomTime(int64_t unixSeconds);

// `text` as XML character data or attribute value: & < > " ' escaped,
// invalid UTF-8 replaced by U+FFFD, characters XML 1.0 refuses dropped.
std::string xmlText(std::string_view text);

// A name-based "urn:uuid:" IRI: the first 16 bytes of SHA-256 of `name`,
// marked as a version 8 UUID (RFC 9562).
std::string uuidURN(std::string_view name);

// The entry of a published incident: titled by its status and title,
// updated with its newest entry (or its resolution, or its declaration).
FeedEntry incidentEntry(const ShownIncident& inc);

}  // namespace tolvern
