// The configuration kinds as the resources area sees them inside: what a
// prepare hook may use, a kind's entry in the table of kinds (the steps of
// its four routes and of the configuration document, for its record type),
// and the table itself (resources.cpp). A new kind is one entry there; the
// configuration document (config.cpp) takes it in without further change.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/result.h"
#include "tolvern/notify/channel.h"
#include "tolvern/resources/resources.h"
#include "tolvern/store/store.h"

namespace tolvern {

// What a prepare hook may use: enough for the offline commands as well,
// which build no area.
struct PrepareContext {
  Store& store;
  const platform::Clock& clock;
};

// An item of an imported configuration, prepared as a create or a replace
// would prepare it.
struct ImportedItem {
  std::string body;   // the record's encoding, to be stored
  bool same = false;  // the stored document says the same already
};

struct ResourceKind {
  std::string_view plural;
  std::string_view kind;
  platform::json::Ordered (*list)(Resources::Deps&, std::string_view kind);
  platform::Status (*exists)(Resources::Deps&, std::string_view kind, std::string_view id);
  platform::Result<platform::json::Ordered> (*save)(Resources::Deps&, std::string_view kind,
                                                    const platform::http::Request&, const std::string& id);
  // Rows that belong to a record of the kind, deleted before its document.
  void (*deleteData)(Resources::Deps&, const std::string& id);

  // ---- the configuration document (config.cpp) ----

  // Every stored record of the kind in identifier order, as stored, with the
  // member `omit` left out when it is not empty. A stored document that does
  // not decode fails the whole export: a copy must not leave records out.
  platform::Result<platform::json::Ordered> (*exportAll)(Store&, std::string_view kind, std::string_view omit);
  // An item of an imported document, decoded into a fresh record and
  // prepared under `id`; `stored` is the body stored under that id, if any.
  platform::Result<ImportedItem> (*importItem)(const PrepareContext&, const platform::json::Value& item,
                                               const std::string& id, const std::optional<std::string>& stored);
  // The member holding a sealed secret, left out of an export without
  // secrets; empty for a kind without one.
  std::string_view secret;
};

// Every kind, in the order of the routes and of the configuration document.
std::span<const ResourceKind> resourceKinds();

// The import hook of a kind: its prepare hook, also given the record stored
// under the id (null when there is none or it does not decode).
template <class T>
using ImportHook = platform::Status (*)(const PrepareContext&, T&, const std::string& id, const T* stored);

// The channel's import hook (config.cpp): a target sealed with this server's
// master key is opened, checked by validateChannel and kept as it was sealed
// when the check leaves it unchanged; a target left out keeps the stored one.
platform::Status importChannel(const PrepareContext& c, Channel& ch, const std::string& id, const Channel* stored);

// The configuration document's steps for records of type T.
template <class T, ImportHook<T> Import>
struct ConfigSteps {
  static platform::Result<platform::json::Ordered> exportAll(Store& store, std::string_view kind,
                                                             std::string_view omit) {
    auto listing = listOf<T>(store, kind);
    if (!listing.status) return tl::unexpected(listing.status.error().wrap("stored " + std::string(kind)));
    platform::json::Ordered out = platform::json::Ordered::array();
    for (const T& rec : listing.items) {
      platform::json::Ordered item(rec);
      if (!omit.empty()) item.erase(std::string(omit));
      out.push_back(std::move(item));
    }
    return out;
  }

  static platform::Result<ImportedItem> importItem(const PrepareContext& c, const platform::json::Value& item,
                                                   const std::string& id, const std::optional<std::string>& stored) {
    T rec{};
    if (auto decoded = platform::json::decodeValue(item, rec); !decoded) return tl::unexpected(decoded.error());
    std::optional<T> before;
    if (stored) {
      T old{};
      if (platform::json::decodeInto(*stored, old)) before = std::move(old);
    }
    if (auto ok = Import(c, rec, id, before ? &*before : nullptr); !ok) return tl::unexpected(ok.error());
    ImportedItem out;
    out.body = platform::json::encode(platform::json::Ordered(rec));
    out.same = before && platform::json::encode(platform::json::Ordered(*before)) == out.body;
    return out;
  }
};

}  // namespace tolvern
