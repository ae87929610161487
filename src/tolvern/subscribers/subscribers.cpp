// The subscribers area's operations: subscribing and its links, the notices
// and the lane that mails them, the feed's record, the reads of the console
// and retention (subscribers.h). The routes are subscribers_http.cpp's.
#include "tolvern/subscribers/subscribers.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "platform/log.h"
#include "platform/text.h"
#include "tolvern/api/errors.h"
#include "tolvern/store/ids.h"

namespace tolvern {

using platform::Status;
using platform::sqlite::Pool;
using platform::sqlite::Row;

namespace {

constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 24 * kHour;
// Resolved incidents stay in the feed as long as on the page.
constexpr int64_t kFeedDays = 14;

// The "setting"/"subscribers" document: whether visitors may subscribe.
struct OpenSetting {
  bool Open = false;
};
template <class V, class S>
void openFields(V& v, S& s) {
  v.field("open", s.Open);
}
void to_json(platform::json::Ordered& j, const OpenSetting& s) {
  platform::json::Writer w(j);
  openFields(w, s);
}
void readJSON(platform::json::Reader& r, OpenSetting& s) { openFields(r, s); }

// The "setting"/"subscriber-key" document: the key of the unsubscribe
// tokens, sealed when the server has a master key.
struct KeySetting {
  std::string Secret;
};
void readJSON(platform::json::Reader& r, KeySetting& s) { r.field("secret", s.Secret); }

// URL-safe Base64 without padding.
std::string base64URL(std::string_view bytes) {
  std::string s = platform::base64Encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

// The unsubscribe token of a subscriber under `key`: HMAC-SHA256 of its id,
// 43 characters of URL-safe Base64.
std::string tokenOf(const std::string& key, std::string_view subscriberID) {
  const std::string message = "unsubscribe " + std::string(subscriberID);
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), mac.data(), &size);
  return base64URL(std::string_view(reinterpret_cast<const char*>(mac.data()), size));
}

}  // namespace

void to_json(platform::json::Ordered& j, const SubscriberRow& s) {
  j = platform::json::Ordered{
      {"id", s.ID}, {"email", s.Email}, {"state", s.State}, {"created", s.Created}, {"confirmed", s.Confirmed}};
}

void to_json(platform::json::Ordered& j, const NoticeRow& n) {
  j = platform::json::Ordered{
      {"id", n.ID},         {"kind", n.Kind},       {"event", n.Event},       {"title", n.Title},
      {"at", n.At},         {"created", n.Created}, {"finished", n.Finished}, {"sent", n.Sent},
      {"failed", n.Failed}, {"waiting", n.Waiting}};
}

Subscribers::Subscribers(Deps deps) : deps_(std::move(deps)), clients_(kClientRequests, kHour, kClientsRemembered) {
  OpenSetting setting;
  if (deps_.store.get("setting", "subscribers", setting)) open_.store(setting.Open);
}

Subscribers::~Subscribers() { stop(); }

bool Subscribers::available() const { return open_.load() && configured(); }

Status Subscribers::setOpen(bool open) {
  if (open && !configured()) return errors::kSubscriptionsNeedMail.unexpected();
  if (auto stored = deps_.store.put("setting", "subscribers", OpenSetting{open}); !stored) return stored;
  open_.store(open);
  return {};
}

std::string Subscribers::link(std::string_view path, std::string_view token) const {
  return deps_.url + std::string(path) + "?token=" + std::string(token);
}

// The lock is held while a new key is made and the hashes written, so that
// two first mails cannot make two keys. The hashes are written before the
// key: should the process end between the two, the next start finds no key
// that opens and makes them again.
std::string Subscribers::key() {
  std::lock_guard lock(keyMu_);
  if (!key_.empty()) return key_;
  KeySetting stored;
  if (deps_.store.get("setting", "subscriber-key", stored)) key_ = deps_.store.open(stored.Secret);
  if (!key_.empty()) return key_;
  const std::string fresh = newToken();
  // Every stored hash is of a token of the old key (or of none): the links
  // mailed from now on carry the new key's tokens, so the hashes follow it.
  std::vector<std::string> ids;
  auto written =
      deps_.store.db().query("SELECT id FROM subscribers", [&](const Row& row) { ids.push_back(row.text(0)); });
  if (written) {
    written = deps_.store.db().transaction([&](Pool::Tx& tx) -> Status {
      for (const std::string& id : ids) {
        auto set =
            tx.exec("UPDATE subscribers SET unsubscribe_hash = ? WHERE id = ?", hashToken(tokenOf(fresh, id)), id);
        if (!set) return tl::unexpected(set.error());
      }
      return {};
    });
  }
  if (written) {
    written = deps_.store.putBody("setting", "subscriber-key",
                                  platform::json::encode(platform::json::Ordered{{"secret", deps_.store.seal(fresh)}}));
  }
  // Tokens of an unstored key would match no hash after a restart: the
  // next call tries again.
  if (!written) {
    platform::logf("subscribers: storing the key of the unsubscribe links: {}", written.error().message);
    return fresh;
  }
  key_ = fresh;
  return key_;
}

std::string Subscribers::unsubscribeToken(std::string_view subscriberID) { return tokenOf(key(), subscriberID); }

// ---- subscribing ----

Status Subscribers::Subscribe(std::string_view entered, const std::string& client) {
  if (!available()) return errors::kSubscriptionsClosed.unexpected();
  auto address = subscriberAddress(entered);
  if (!address) return tl::unexpected(address.error());
  const int64_t now = deps_.clock.unixNow();
  if (!clients_.allow(client, now)) return errors::kTooManySubscriptions.unexpected();
  const std::string k = key();  // before the transaction, which must not call back into the pool

  std::optional<Urgent> mail;
  auto done = deps_.store.db().transaction([&](Pool::Tx& tx) -> Status {
    mail.reset();
    bool found = false;
    std::string id, state, stored;
    int64_t since = 0, mails = 0;
    auto read = tx.query(
        "SELECT id, state, address, mails_since, mails FROM subscribers WHERE address = ?",
        [&](const Row& row) {
          found = true;
          id = row.text(0);
          state = row.text(1);
          stored = row.text(2);
          since = row.int64(3);
          mails = row.int64(4);
        },
        *address);
    if (!read) return read;
    if (!found) {
      id = newID();
      const std::string token = newToken();
      auto inserted = tx.exec(
          "INSERT INTO subscribers (id, address, state, created, confirmed, confirm_hash, confirm_expires, "
          "unsubscribe_hash, mails_since, mails) VALUES (?, ?, 'pending', ?, 0, ?, ?, ?, ?, 1)",
          id, *address, now, hashToken(token), now + kConfirmSeconds, hashToken(tokenOf(k, id)), now);
      if (!inserted) return tl::unexpected(inserted.error());
      mail = Urgent{*address, confirmationMail(page(), link("/status/confirm", token))};
      return {};
    }
    if (now - since >= kHour) {
      since = now;
      mails = 0;
    }
    // Past the limit the request is answered alike and mails nothing.
    if (mails >= kAddressMails) return {};
    if (state == "confirmed") {
      auto counted = tx.exec("UPDATE subscribers SET mails_since = ?, mails = ? WHERE id = ?", since, mails + 1, id);
      if (!counted) return tl::unexpected(counted.error());
      mail = Urgent{stored, alreadySubscribedMail(page(), link("/status/unsubscribe", tokenOf(k, id)))};
      return {};
    }
    // A new link replaces the one mailed before.
    const std::string token = newToken();
    auto renewed =
        tx.exec("UPDATE subscribers SET confirm_hash = ?, confirm_expires = ?, mails_since = ?, mails = ? WHERE id = ?",
                hashToken(token), now + kConfirmSeconds, since, mails + 1, id);
    if (!renewed) return tl::unexpected(renewed.error());
    mail = Urgent{stored, confirmationMail(page(), link("/status/confirm", token))};
    return {};
  });
  if (!done) return done;
  if (mail) {
    {
      std::lock_guard lock(mu_);
      if (urgent_.size() >= kUrgentQueue) {
        droppedLog_("subscribers: {} mails of subscribing wait for the mail server; newer ones are dropped",
                    kUrgentQueue);
        return {};
      }
      urgent_.push_back(std::move(*mail));
    }
    wake();
  }
  return {};
}

Status Subscribers::confirm(std::string_view token) {
  if (token.empty()) return errors::kSubscriptionLink.unexpected();
  const int64_t now = deps_.clock.unixNow();
  auto changed = deps_.store.db().execChanges(
      "UPDATE subscribers SET state = 'confirmed', confirmed = CASE WHEN state = 'confirmed' THEN confirmed ELSE ?1 "
      "END "
      "WHERE confirm_hash = ?2 AND (state = 'confirmed' OR confirm_expires > ?1)",
      now, hashToken(token));
  if (!changed) return tl::unexpected(changed.error());
  if (*changed == 0) return errors::kSubscriptionLink.unexpected();
  return {};
}

Status Subscribers::unsubscribe(std::string_view token) {
  if (token.empty()) return errors::kSubscriptionLink.unexpected();
  std::string id;
  auto read = deps_.store.db().query(
      "SELECT id FROM subscribers WHERE unsubscribe_hash = ?", [&](const Row& row) { id = row.text(0); },
      hashToken(token));
  if (!read) return read;
  if (id.empty()) return errors::kSubscriptionLink.unexpected();
  if (auto removed = removeSubscriber(id); !removed && !removed.error().isNotFound()) return removed;
  return {};
}

Status Subscribers::removeSubscriber(std::string_view id) {
  int64_t seq = 0;
  auto done = deps_.store.db().transaction([&](Pool::Tx& tx) -> Status {
    auto read = tx.query(
        "SELECT seq FROM subscribers WHERE id = ?", [&](const Row& row) { seq = row.int64(0); }, id);
    if (!read) return read;
    if (seq == 0) return {};
    // Its mails still to go go with it (the lane drops those it has read);
    // one in flight is recorded when it comes back.
    auto dropped =
        tx.exec("DELETE FROM subscriber_sends WHERE state IN ('queued', 'sending') AND subscriber_seq = ?", seq);
    if (!dropped) return tl::unexpected(dropped.error());
    auto removed = tx.exec("DELETE FROM subscribers WHERE seq = ?", seq);
    if (!removed) return tl::unexpected(removed.error());
    return {};
  });
  if (!done) return done;
  if (seq == 0) return platform::notFound();
  std::lock_guard lock(mu_);
  removed_.insert(seq);
  return {};
}

// ---- notices ----

void Subscribers::runNotices(platform::Time at) {
  const int64_t now = platform::unixSeconds(at);
  std::vector<Notice> made;
  std::vector<std::pair<std::string, std::string>> told;
  for (const ShownIncident& inc : deps_.status.shownIncidents(now)) {
    if (inc.Shown.Updates.empty()) continue;
    std::set<std::string, std::less<>> covered;
    auto read = deps_.store.db().query(
        "SELECT entry FROM subscriber_told WHERE incident_id = ?", [&](const Row& row) { covered.insert(row.text(0)); },
        inc.ID);
    // Without knowing what was told, nothing is told: better late than twice.
    if (!read) continue;
    const std::vector<std::string> keys = entryKeys(inc.Shown.Updates);
    std::vector<size_t> fresh;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (!covered.contains(keys[i])) {
        fresh.push_back(i);
        told.emplace_back(inc.ID, keys[i]);
      }
    }
    if (!fresh.empty()) made.push_back(incidentNotice(inc, fresh));
  }

  int64_t after = now - kMaintenanceLookback;
  auto read = deps_.store.db().query("SELECT at FROM subscriber_cursors WHERE name = 'maintenance'",
                                     [&](const Row& row) { after = std::max(after, row.int64(0)); });
  if (read) {
    for (const MaintenanceEvent& e : deps_.status.shownMaintenanceEvents(after, now))
      made.push_back(maintenanceNotice(e));
    if (auto stored = storeNotices(made, told, now); !stored) {
      platform::logf("subscribers: storing notices: {}", stored.error().message);
    }
  }
  wake();
}

Status Subscribers::storeNotices(const std::vector<Notice>& notices,
                                 const std::vector<std::pair<std::string, std::string>>& told,
                                 int64_t maintenanceUpTo) {
  const int64_t now = deps_.clock.unixNow();
  return deps_.store.db().transaction([&](Pool::Tx& tx) -> Status {
    auto moved = tx.exec(
        "INSERT INTO subscriber_cursors (name, at) VALUES ('maintenance', ?1) ON CONFLICT (name) DO UPDATE SET at = ?1",
        maintenanceUpTo);
    if (!moved) return tl::unexpected(moved.error());
    if (notices.empty()) return {};
    int64_t audience = 0;
    auto counted = tx.query("SELECT COUNT(*) FROM subscribers WHERE state = 'confirmed'",
                            [&](const Row& row) { audience = row.int64(0); });
    if (!counted) return counted;
    for (const auto& [incident, entry] : told) {
      auto marked = tx.exec("INSERT OR IGNORE INTO subscriber_told (incident_id, entry, told) VALUES (?, ?, ?)",
                            incident, entry, now);
      if (!marked) return tl::unexpected(marked.error());
    }
    for (const Notice& n : notices) {
      // Nobody to tell: an incident's entries count as told, so that a
      // later subscriber is not told old news; a maintenance event is kept
      // for the feed, finished from the start.
      if (audience == 0 && n.Kind != "maintenance") continue;
      const int64_t finished = audience == 0 ? now : 0;
      auto added = tx.exec(
          "INSERT OR IGNORE INTO subscriber_notices (source, kind, ref, event, title, subject, body, at, created, "
          "claimed, claimed_all, finished, sent, failed) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?, 0, 0)",
          n.Source, n.Kind, n.Ref, n.Event, n.Title, n.Subject, n.Body, n.At, now, audience == 0, finished);
      if (!added) return tl::unexpected(added.error());
    }
    return {};
  });
}

// ---- the lane ----

void Subscribers::wake() {
  {
    std::lock_guard lock(mu_);
    if (pumpPosted_ || stopped_) return;
    pumpPosted_ = true;
  }
  tasks_.post([this] { pump(); });
}

// One pump runs at a time (tasks_ has one thread). It starts mails while
// there is room: those of subscribing first, then the rows of notices, read
// a chunk at a time (and marked handed over as they are read, in one
// transaction with the outcomes waiting to be written), claimed a chunk at
// a time when none is due. Outcomes are written kRecordEvery at a time, or
// as soon as no mail is in flight, so that a batch costs the writer a
// transaction per chunk rather than per mail.
void Subscribers::pump() {
  const int64_t now = deps_.clock.unixNow();
  if (!recovered_) {
    // Mails an earlier run handed over (or read to) and never heard back of
    // may not have gone: they go again.
    if (auto back = deps_.store.db().exec("UPDATE subscriber_sends SET state = 'queued' WHERE state = 'sending'");
        !back) {
      platform::logf("subscribers: {}", back.error().message);
    }
    recovered_ = true;
  }
  for (;;) {
    std::vector<Urgent> urgent;
    std::set<int64_t> removed;
    size_t room = 0;
    bool cameBack = false;
    {
      std::lock_guard lock(mu_);
      pumpPosted_ = false;
      if (stopped_) return;
      cameBack = !outcomes_.empty();
      for (Outcome& o : outcomes_) pending_.push_back(std::move(o));
      outcomes_.clear();
      removed.swap(removed_);
      // Once the server stops, a mail would only fail: none starts.
      if (!deps_.outbound.stopping()) room = kMailsInFlight > inFlight_ ? kMailsInFlight - inFlight_ : 0;
      while (room > 0 && !urgent_.empty()) {
        urgent.push_back(std::move(urgent_.front()));
        urgent_.pop_front();
        ++inFlight_;
        --room;
      }
    }
    // A subscriber removed since its row was read gets nothing more.
    if (!removed.empty()) std::erase_if(batch_, [&](const Send& s) { return removed.contains(s.seq); });
    if (room > 0 && batch_.empty()) {
      std::vector<Send> due = loadDue(now);
      if (due.empty() && claim()) due = loadDue(now);
      if (!due.empty()) {
        record(pending_, due, now);
        pending_.clear();
        batch_.insert(batch_.end(), due.begin(), due.end());
      }
    }
    std::vector<Send> starting;
    while (room > 0 && !batch_.empty()) {
      starting.push_back(std::move(batch_.front()));
      batch_.pop_front();
      --room;
    }
    bool idle = false;
    {
      std::lock_guard lock(mu_);
      inFlight_ += starting.size();
      idle = inFlight_ == 0;
    }
    if (!pending_.empty() && (pending_.size() >= kRecordEvery || idle)) {
      record(pending_, {}, now);
      pending_.clear();
    }
    if (starting.empty() && urgent.empty() && !cameBack) {
      // Nothing came back and nothing could start. With nothing in flight
      // no row is due: notices whose every mail has ended are finished; rows
      // due later are picked up by a later wake.
      if (idle) finishNotices(now);
      return;
    }
    for (Urgent& mail : urgent) start(std::move(mail));
    for (const Send& send : starting) start(send, textOf(send.notice));
  }
}

bool Subscribers::claim() {
  bool claimed = false;
  auto done = deps_.store.db().transaction([&](Pool::Tx& tx) -> Status {
    for (;;) {
      int64_t id = 0, upTo = 0, created = 0;
      auto read =
          tx.query("SELECT id, claimed, created FROM subscriber_notices WHERE claimed_all = 0 ORDER BY id LIMIT 1",
                   [&](const Row& row) {
                     id = row.int64(0);
                     upTo = row.int64(1);
                     created = row.int64(2);
                   });
      if (!read) return read;
      if (id == 0) return {};
      // Those confirmed when the notice was made; later ones hear of later
      // news.
      auto added = tx.exec(
          "INSERT INTO subscriber_sends (notice_id, subscriber_seq, state, attempts, next_at, error) "
          "SELECT ?1, seq, 'queued', 0, 0, '' FROM subscribers "
          "WHERE seq > ?2 AND state = 'confirmed' AND confirmed <= ?3 ORDER BY seq LIMIT ?4",
          id, upTo, created, kClaimChunk);
      if (!added) return tl::unexpected(added.error());
      if (*added > 0) {
        claimed = true;
        auto moved = tx.exec(
            "UPDATE subscriber_notices SET claimed = (SELECT MAX(subscriber_seq) FROM subscriber_sends "
            "WHERE notice_id = ?1) WHERE id = ?1",
            id);
        if (!moved) return tl::unexpected(moved.error());
        return {};
      }
      auto all = tx.exec("UPDATE subscriber_notices SET claimed_all = 1 WHERE id = ?", id);
      if (!all) return tl::unexpected(all.error());
    }
  });
  if (!done) {
    platform::logf("subscribers: claiming mails: {}", done.error().message);
    return false;
  }
  return claimed;
}

std::vector<Subscribers::Send> Subscribers::loadDue(int64_t now) {
  std::vector<Send> out;
  auto read = deps_.store.db().query(
      "SELECT s.notice_id, s.subscriber_seq, b.id, b.address FROM subscriber_sends s "
      "JOIN subscribers b ON b.seq = s.subscriber_seq "
      "WHERE s.state = 'queued' AND s.next_at <= ? ORDER BY s.notice_id, s.subscriber_seq LIMIT ?",
      [&](const Row& row) {
        out.push_back(Send{row.int64(0), row.int64(1), row.text(2), row.text(3)});
      },
      now, kLoadChunk);
  if (!read) {
    platform::logf("subscribers: reading mails due: {}", read.error().message);
    out.clear();
  }
  return out;
}

void Subscribers::record(const std::vector<Outcome>& outcomes, const std::vector<Send>& read, int64_t now) {
  auto done = deps_.store.db().transaction([&](Pool::Tx& tx) -> Status {
    for (const Outcome& o : outcomes) {
      platform::Result<int64_t> set = 0;
      if (o.sent) {
        set =
            tx.exec("UPDATE subscriber_sends SET state = 'sent', error = '' WHERE notice_id = ? AND subscriber_seq = ?",
                    o.notice, o.seq);
      } else if (o.stopping) {
        set = tx.exec("UPDATE subscriber_sends SET state = 'queued' WHERE notice_id = ? AND subscriber_seq = ?",
                      o.notice, o.seq);
      } else {
        set = tx.exec(
            "UPDATE subscriber_sends SET attempts = attempts + 1, "
            "state = CASE WHEN attempts + 1 >= ?1 THEN 'failed' ELSE 'queued' END, "
            "next_at = ?2 + ?3 * (attempts + 1), error = ?4 WHERE notice_id = ?5 AND subscriber_seq = ?6",
            kMailAttempts, now, kRetrySeconds, o.error, o.notice, o.seq);
      }
      if (!set) return tl::unexpected(set.error());
    }
    for (const Send& s : read) {
      auto set = tx.exec("UPDATE subscriber_sends SET state = 'sending' WHERE notice_id = ? AND subscriber_seq = ?",
                         s.notice, s.seq);
      if (!set) return tl::unexpected(set.error());
    }
    return {};
  });
  // The mails go all the same: one that is sent and not recorded goes again
  // after a restart at worst.
  if (!done) platform::logf("subscribers: recording mails: {}", done.error().message);
}

void Subscribers::finishNotices(int64_t now) {
  auto done = deps_.store.db().exec(
      "UPDATE subscriber_notices SET finished = ?1, "
      "sent = (SELECT COUNT(*) FROM subscriber_sends WHERE notice_id = subscriber_notices.id AND state = 'sent'), "
      "failed = (SELECT COUNT(*) FROM subscriber_sends WHERE notice_id = subscriber_notices.id AND state = 'failed') "
      "WHERE finished = 0 AND claimed_all = 1 AND NOT EXISTS (SELECT 1 FROM subscriber_sends "
      "WHERE notice_id = subscriber_notices.id AND state IN ('queued', 'sending'))",
      now);
  if (!done) platform::logf("subscribers: finishing notices: {}", done.error().message);
  // The texts of finished notices are not needed again.
  if (batch_.empty()) texts_.clear();
}

std::shared_ptr<const Subscribers::NoticeText> Subscribers::textOf(int64_t notice) {
  if (auto it = texts_.find(notice); it != texts_.end()) return it->second;
  auto text = std::make_shared<NoticeText>();
  (void)deps_.store.db().query(
      "SELECT subject, body FROM subscriber_notices WHERE id = ?",
      [&](const Row& row) {
        text->subject = row.text(0);
        text->body = row.text(1);
      },
      notice);
  texts_[notice] = text;
  return text;
}

void Subscribers::start(const Send& send, std::shared_ptr<const NoticeText> text) {
  const std::string body = noticeMailBody(text->body, page(), link("/status/unsubscribe", unsubscribeToken(send.id)));
  deps_.notify.Mail(send.to, text->subject, body, [this, notice = send.notice, seq = send.seq](Status s) {
    Outcome o{notice, seq, s.has_value(), false, s ? std::string() : s.error().message};
    if (!s) o.stopping = deps_.outbound.stopping();
    {
      std::lock_guard lock(mu_);
      outcomes_.push_back(std::move(o));
    }
    mailEnded();
  });
}

void Subscribers::start(Urgent mail) {
  deps_.notify.Mail(mail.to, mail.text.Subject, mail.text.Body, [this, to = mail.to](Status s) {
    // No view shows a failed mail of subscribing; the visitor may ask again.
    if (!s) platform::logf("subscribers: mail to {}: {}", to, s.error().message);
    mailEnded();
  });
}

// On whatever thread the mail ended (the outbound loop's): only the count
// and a wake-up, no database.
void Subscribers::mailEnded() {
  {
    std::lock_guard lock(mu_);
    --inFlight_;
  }
  wake();
}

void Subscribers::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  tasks_.stop();
  // What came back of the mails in flight, recorded here since the lane has
  // ended; nothing starts any more.
  std::vector<Outcome> outcomes = std::move(pending_);
  {
    std::lock_guard lock(mu_);
    for (Outcome& o : outcomes_) outcomes.push_back(std::move(o));
    outcomes_.clear();
  }
  if (!outcomes.empty()) record(outcomes, {}, deps_.clock.unixNow());
}

// ---- the feed and the reads ----

Feed Subscribers::feed(int64_t now) {
  Feed f;
  f.ID = uuidURN("feed " + key());
  f.Title = "Service status";
  if (!deps_.url.empty()) {
    f.Page = page();
    f.Self = deps_.url + "/status.atom";
  }
  for (const ShownIncident& inc : deps_.status.shownIncidents(now)) f.Entries.push_back(incidentEntry(inc));

  // Each maintenance occurrence once, with its newest event; the first
  // event is when it was published.
  std::map<std::string, FeedEntry> windows;
  (void)deps_.store.db().query(
      "SELECT ref, event, title, body, at FROM subscriber_notices WHERE kind = 'maintenance' AND at >= ? "
      "ORDER BY at, id",
      [&](const Row& row) {
        const std::string ref = row.text(0);
        FeedEntry& e = windows[ref];
        const int64_t at = row.int64(4);
        if (e.ID.empty()) {
          e.ID = uuidURN("maintenance " + ref);
          e.Category = "maintenance";
          e.Published = at;
        }
        e.Title = "Maintenance " + row.text(1) + ": " + row.text(2);
        e.Updated = at;
        e.Paragraphs.clear();
        const std::string body = row.text(3);
        for (size_t from = 0; from < body.size();) {
          size_t to = body.find("\n\n", from);
          if (to == std::string::npos) to = body.size();
          if (auto p = platform::trimSpace(std::string_view(body).substr(from, to - from)); !p.empty()) {
            e.Paragraphs.emplace_back(p);
          }
          from = to + 2;
        }
      },
      now - kFeedDays * kDay);
  for (auto& [ref, e] : windows) f.Entries.push_back(std::move(e));

  std::stable_sort(f.Entries.begin(), f.Entries.end(),
                   [](const FeedEntry& a, const FeedEntry& b) { return a.Updated > b.Updated; });
  return f;
}

platform::Result<std::vector<SubscriberRow>> Subscribers::subscribers() {
  std::vector<SubscriberRow> out;
  auto read = deps_.store.db().query(
      "SELECT id, address, state, created, confirmed FROM subscribers ORDER BY seq DESC", [&](const Row& row) {
        out.push_back(SubscriberRow{row.text(0), row.text(1), row.text(2), row.int64(3), row.int64(4)});
      });
  if (!read) return tl::unexpected(read.error());
  return out;
}

platform::Result<std::vector<NoticeRow>> Subscribers::notices(int64_t limit) {
  std::vector<NoticeRow> out;
  auto read = deps_.store.db().query(
      "SELECT n.id, n.kind, n.event, n.title, n.at, n.created, n.finished, n.sent, n.failed, "
      "(SELECT COUNT(*) FROM subscriber_sends s WHERE s.notice_id = n.id AND s.state = 'sent'), "
      "(SELECT COUNT(*) FROM subscriber_sends s WHERE s.notice_id = n.id AND s.state = 'failed'), "
      "(SELECT COUNT(*) FROM subscriber_sends s WHERE s.notice_id = n.id AND s.state IN ('queued', 'sending')) "
      "FROM subscriber_notices n ORDER BY n.id DESC LIMIT ?",
      [&](const Row& row) {
        NoticeRow n{row.int64(0), row.text(1),  row.text(2),  row.text(3),  row.int64(4),
                    row.int64(5), row.int64(6), row.int64(7), row.int64(8), row.int64(11)};
        // Until it is finished, the counts are those of its rows so far; a
        // finished notice keeps its counts after its rows are pruned.
        if (n.Finished == 0) {
          n.Sent = row.int64(9);
          n.Failed = row.int64(10);
        }
        out.push_back(std::move(n));
      },
      limit);
  if (!read) return tl::unexpected(read.error());
  return out;
}

void Subscribers::prune(platform::Time at) {
  const int64_t now = platform::unixSeconds(at);
  auto& db = deps_.store.db();
  const std::pair<const char*, int64_t> steps[] = {
      {"DELETE FROM subscribers WHERE state = 'pending' AND confirm_expires < ?", now},
      {"DELETE FROM subscriber_sends WHERE notice_id IN "
       "(SELECT id FROM subscriber_notices WHERE finished > 0 AND finished < ?)",
       now - 7 * kDay},
      {"DELETE FROM subscriber_notices WHERE finished > 0 AND finished < ?", now - 90 * kDay},
      {"DELETE FROM subscriber_told WHERE told < ?", now - 400 * kDay},
  };
  for (const auto& [sql, before] : steps) {
    if (auto done = db.exec(sql, before); !done) platform::logf("subscribers: prune: {}", done.error().message);
  }
}

}  // namespace tolvern
