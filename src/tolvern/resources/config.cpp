// The configuration document (config.h): its export, its import with the
// report of what is created, changed and left alone, the channel's import
// hook, and the two handlers of /api/v1/config.
#include "tolvern/resources/config.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>
#include <utility>

#include "platform/text.h"
#include "tolvern/api/errors.h"
#include "tolvern/api/reply.h"
#include "tolvern/resources/kinds.h"
#include "tolvern/resources/resources.h"
#include "tolvern/store/backup.h"

namespace tolvern {

using platform::json::Ordered;
using platform::json::Value;

namespace {

constexpr std::string_view kSealedNote =
    "channel targets are sealed with the master key of the server that exported them (TOLVERN_MASTER_KEY or "
    "master.key): they open only on a server with the same key";
constexpr std::string_view kOmittedNote =
    "channel targets are left out: an import keeps the target of a channel that exists and refuses a new channel "
    "without one";

// The members of the document that are not kinds.
constexpr std::string_view kHeadMembers[] = {"format", "version", "secrets", "note"};

// The member a refusal of a prepare hook is about, by its message: the
// fixed messages of the kinds' checks. Others are matched by the member names
// they mention (memberIn).
struct FieldOf {
  std::string_view message;
  std::string_view field;
};
constexpr FieldOf kFields[] = {
    {errors::kMonitorName.message, "name"},
    {errors::kHostname.message, "target"},
    {errors::kTCPTarget.message, "target"},
    {errors::kHTTPMonitorURL.message, "target"},
    {errors::kHeartbeatInterval.message, "intervalS"},
    {errors::kMonitorKind.message, "kind"},
    {"expected status must look like \"200-299\" or \"204\"", "expect"},
    {errors::kAuthUser.message, "authUser"},
    {errors::kBearerToken.message, "authSecret"},
    {errors::kNoStoredSecret.message, "authSecret"},
    {errors::kSecretElsewhere.message, "authSecret"},
    {errors::kEmailTargets.message, "target"},
    {errors::kWebhookURL.message, "target"},
    {errors::kWebhookFormat.message, "format"},
    {errors::kChannelKind.message, "kind"},
    {errors::kTargetLeftOut.message, "target"},
    {errors::kSealedElsewhere.message, "target"},
    {errors::kScheduleName.message, "name"},
    {errors::kOverrideOrder.message, "overrides"},
    {errors::kPolicyName.message, "name"},
    {errors::kPolicySteps.message, "steps"},
    {errors::kWebsiteName.message, "name"},
    {errors::kWebsiteDomain.message, "domain"},
};

bool wordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// The first member of `item` that `message` names as a whole word, without
// regard to letter case; empty when it names none.
std::string memberIn(std::string_view message, const Value& item) {
  const std::string text = platform::asciiLower(message);
  for (const auto& [key, value] : item.items()) {
    const std::string name = platform::asciiLower(key);
    if (name.empty() || name == "id") continue;
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
      const bool startsWord = at == 0 || !wordChar(text[at - 1]);
      const bool endsWord = at + name.size() == text.size() || !wordChar(text[at + name.size()]);
      if (startsWord && endsWord) return key;
    }
  }
  return "";
}

std::string fieldOf(std::string_view message, const Value& item) {
  // The decoder's own: "json: cannot unmarshal string into field steps.delayMin of type int64".
  constexpr std::string_view kInto = " into field ";
  if (message.starts_with("json: ")) {
    const size_t at = message.find(kInto);
    if (at == std::string_view::npos) return "";
    const size_t from = at + kInto.size();
    return std::string(message.substr(from, message.find(" of type ", from) - from));
  }
  for (const auto& f : kFields) {
    if (f.message == message) return std::string(f.field);
  }
  return memberIn(message, item);
}

// A member of an object by name, without regard to letter case as the
// decoder reads it (the last one wins); null when absent.
const Value* memberOf(const Value& object, std::string_view name) {
  const Value* found = nullptr;
  for (const auto& [key, value] : object.items()) {
    if (key.size() == name.size() && platform::asciiLower(key) == platform::asciiLower(name)) found = &value;
  }
  return found;
}

// The identifiers the system hands out are 18 of these characters; an
// imported one may be any 1 to 64, as it appears in paths.
bool validID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return wordChar(c) || c == '-'; });
}

std::string text(const Value* v) { return v != nullptr && v->is_string() ? v->get<std::string>() : ""; }

}  // namespace

platform::Status importChannel(const PrepareContext& c, Channel& ch, const std::string& id, const Channel* stored) {
  ch.ID = id;
  // The target as it came sealed; empty when it came plain.
  std::string sealed;
  std::string plain;
  if (ch.Target.empty() || ch.Target == kRedactionMask) {
    if (stored == nullptr) return errors::kTargetLeftOut.unexpected();
    sealed = stored->Target;
  } else {
    sealed = ch.Target;
  }
  if (!sealed.empty()) {
    plain = c.store.open(sealed);
    // open() gives an unsealed text back as it is, and the empty text for
    // one that does not open with this server's key.
    if (plain.empty()) return errors::kSealedElsewhere.unexpected();
    if (plain == sealed) sealed.clear();
  }
  ch.Target = plain;
  if (auto ok = validateChannel(ch); !ok) return ok;
  // Sealing again would give another text for the same target: a channel
  // that already holds this target keeps its sealed text, and a target that
  // came sealed stays as it came, so that nothing unchanged reads as changed.
  if (stored != nullptr && !stored->Target.empty() && c.store.open(stored->Target) == ch.Target) {
    ch.Target = stored->Target;
  } else if (!sealed.empty() && ch.Target == plain) {
    ch.Target = sealed;
  } else {
    ch.Target = c.store.seal(ch.Target);
  }
  return {};
}

void to_json(Ordered& j, const ConfigItem& item) {
  j = Ordered{{"kind", item.kind}, {"id", item.id}};
  if (!item.name.empty()) j["name"] = item.name;
}

void to_json(Ordered& j, const InvalidItem& item) {
  j = Ordered{{"kind", item.kind}, {"id", item.id}, {"field", item.field}, {"message", item.message}};
}

void to_json(Ordered& j, const ImportReport& r) {
  j = Ordered{{"dryRun", r.dryRun},   {"applied", r.applied},     {"created", r.created},
              {"changed", r.changed}, {"unchanged", r.unchanged}, {"invalid", r.invalid}};
}

platform::Result<Ordered> exportConfig(Store& store, bool withSecrets) {
  Ordered doc{{"format", std::string(kConfigFormat)},
              {"version", kConfigVersion},
              {"secrets", withSecrets ? "sealed" : "omitted"},
              {"note", std::string(withSecrets ? kSealedNote : kOmittedNote)}};
  for (const ResourceKind& k : resourceKinds()) {
    auto items = k.exportAll(store, k.kind, withSecrets ? std::string_view() : k.secret);
    if (!items) return tl::unexpected(items.error());
    doc[std::string(k.plural)] = std::move(*items);
  }
  return doc;
}

platform::Result<ImportReport> importConfig(Store& store, const platform::Clock& clock, std::string_view document,
                                            bool dryRun) {
  auto parsed = platform::json::parseFirst(document);
  if (!parsed || !parsed->is_object()) return errors::kConfigDocument.unexpected();
  const Value& doc = *parsed;
  if (text(memberOf(doc, "format")) != kConfigFormat) return errors::kConfigDocument.unexpected();
  const Value* version = memberOf(doc, "version");
  if (version == nullptr || !version->is_number_integer() || version->get<int64_t>() < 1) {
    return platform::invalid("a configuration document needs its version, a whole number from 1");
  }
  if (version->get<int64_t>() > kConfigVersion) {
    return platform::invalid("the document is configuration version " + std::to_string(version->get<int64_t>()) +
                             "; this server reads versions up to " + std::to_string(kConfigVersion) +
                             ": update it first");
  }
  for (const auto& [key, value] : doc.items()) {
    const std::string name = platform::asciiLower(key);
    const bool head = std::find(std::begin(kHeadMembers), std::end(kHeadMembers), name) != std::end(kHeadMembers);
    const auto kinds = resourceKinds();
    const bool kind = std::any_of(kinds.begin(), kinds.end(),
                                  [&](const ResourceKind& k) { return platform::asciiLower(k.plural) == name; });
    if (!head && !kind) return platform::invalid("\"" + key + "\" is no kind of configuration");
  }

  const PrepareContext ctx{store, clock};
  ImportReport report;
  report.dryRun = dryRun;
  std::vector<Store::DocChange> changes;
  for (const ResourceKind& k : resourceKinds()) {
    const std::string kind(k.kind);
    const Value* items = memberOf(doc, k.plural);
    if (items == nullptr || items->is_null()) continue;
    if (!items->is_array()) {
      report.invalid.push_back({kind, "", "", std::string(errors::kConfigList.message)});
      continue;
    }
    std::set<std::string> seen;
    for (const Value& item : *items) {
      InvalidItem bad{kind, "", "", ""};
      if (!item.is_object()) {
        bad.message = errors::kConfigItem.message;
        report.invalid.push_back(std::move(bad));
        continue;
      }
      const Value* idValue = memberOf(item, "id");
      const std::string id = text(idValue);
      bad.id = id;
      if (!validID(id)) {
        bad.field = "id";
        bad.message = errors::kConfigID.message;
        report.invalid.push_back(std::move(bad));
        continue;
      }
      if (!seen.insert(id).second) {
        bad.field = "id";
        bad.message = errors::kConfigTwice.message;
        report.invalid.push_back(std::move(bad));
        continue;
      }
      std::optional<std::string> stored;
      if (auto body = store.getBody(kind, id)) {
        stored = std::move(*body);
      } else if (!body.error().isNotFound()) {
        return tl::unexpected(body.error());
      }
      auto prepared = k.importItem(ctx, item, id, stored);
      if (!prepared) {
        bad.field = fieldOf(prepared.error().message, item);
        bad.message = prepared.error().message;
        report.invalid.push_back(std::move(bad));
        continue;
      }
      ConfigItem named{kind, id, text(memberOf(item, "name"))};
      if (!stored) {
        report.created.push_back(std::move(named));
      } else if (prepared->same) {
        report.unchanged.push_back(std::move(named));
      } else {
        report.changed.push_back(std::move(named));
      }
      if (!prepared->same) changes.push_back({kind, id, std::move(prepared->body), std::move(stored)});
    }
  }
  if (dryRun || !report.invalid.empty()) return report;
  if (auto written = store.putBodies(changes); !written) {
    if (written.error().kind == platform::ErrorKind::conflict) return errors::kConfigChanged.unexpected();
    return tl::unexpected(written.error());
  }
  report.applied = true;
  return report;
}

// ---- the handlers ----

Reply Resources::exportConfigHTTP(const platform::http::Request& req, platform::http::Response& res, const User&) {
  const std::string secrets = req.query("secrets");
  if (!secrets.empty() && secrets != "sealed" && secrets != "omit") return errors::kConfigSecrets.error();
  auto doc = exportConfig(deps_.store, secrets != "omit");
  if (!doc) return doc.error();
  res.set("Content-Disposition",
          "attachment; filename=\"tolvern-config-" + fileStamp(deps_.clock.unixNow()) + ".json\"");
  return std::move(*doc);
}

Reply Resources::importConfigHTTP(const platform::http::Request& req, platform::http::Response& res, const User&) {
  if (req.bodyTooLarge) return errors::kConfigTooLarge.error();
  const std::string dry = req.query("dryRun");
  if (dry != "" && dry != "0" && dry != "1" && dry != "false" && dry != "true") return errors::kConfigDryRun.error();
  auto report = importConfig(deps_.store, deps_.clock, req.body, dry == "1" || dry == "true");
  if (!report) return report.error();
  if (report->invalid.empty()) return Ordered(*report);
  // The refusal carries the whole report, so that every invalid item is named.
  Ordered body{{"error", platform::upperFirst(errors::kConfigInvalid.message)}};
  body.update(Ordered(*report));
  writeJSON(res, 400, body);
  return Reply::written();
}

}  // namespace tolvern
