// The configuration document: the records of every configuration kind in one
// JSON document with a format version, written by an export and read back by
// an import, on a running server (GET and POST /api/v1/config) or offline
// (tolvern -export, tolvern -import FILE). Records keep their identifiers, so
// importing the export of another server gives the same resources, and
// importing a document twice changes nothing the second time. A monitor's
// checks and a website's hits are data, not configuration: they stay where
// they are.
//
//   {"format":"tolvern-config","version":1,"secrets":"sealed","note":"...",
//    "channels":[...],"monitors":[...],"schedules":[...],"policies":[...],
//    "websites":[...]}
//
// The kinds are those of the resource routes, in their order (kinds.h); a
// new kind joins the document by its plural name. Channel targets are
// exported as stored, sealed with the master key, and open only on a server
// with the same key; or they are left out ("secrets":"omitted").
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/json.h"
#include "platform/result.h"
#include "tolvern/store/store.h"

namespace tolvern {

inline constexpr std::string_view kConfigFormat = "tolvern-config";
// The version this build writes and the newest it reads.
inline constexpr int kConfigVersion = 1;

// The document of every stored record of every kind. Without `withSecrets`
// the channels' targets are left out. A stored record that does not decode
// fails the export.
platform::Result<platform::json::Ordered> exportConfig(Store& store, bool withSecrets);

// An item of an import, as the report names it.
struct ConfigItem {
  std::string kind;  // "monitor"
  std::string id;
  std::string name;  // as the document gives it; empty when it gives none
};

// An item that cannot be imported: its kind and id (empty when it has none),
// the member at fault (empty when no one member is) and why.
struct InvalidItem {
  std::string kind;
  std::string id;
  std::string field;
  std::string message;
};

struct ImportReport {
  bool dryRun = false;
  bool applied = false;               // the created and changed items were written
  std::vector<ConfigItem> created;    // no record of the kind has the id
  std::vector<ConfigItem> changed;    // the stored record differs
  std::vector<ConfigItem> unchanged;  // the stored record says the same
  std::vector<InvalidItem> invalid;
};

void to_json(platform::json::Ordered& j, const ConfigItem& item);
void to_json(platform::json::Ordered& j, const InvalidItem& item);
void to_json(platform::json::Ordered& j, const ImportReport& report);

// Reads a configuration document and prepares every item as a create or a
// replace of its kind would (the kind's prepare hook), under the id it
// carries. Unless `dryRun`, and only when no item is invalid, the created and
// changed items are written in one transaction; records the document does not
// name stay as they are. An error: the document as a whole is not one (not
// JSON, another format, a newer version, a member that is no kind), the
// store failed, or a record changed while the import was planned (the
// conflict error): nothing was written.
platform::Result<ImportReport> importConfig(Store& store, const platform::Clock& clock, std::string_view document,
                                            bool dryRun);

}  // namespace tolvern
