// The delivery queue: staging rows in the caller's transaction, the passes of
// its thread (outcomes recorded, deleted channels swept, storms folded into
// digests, the next rows read, what is due started) and the reads of the
// console and the metrics (delivery_queue.h).
#include "tolvern/notify/delivery_queue.h"

#include <algorithm>
#include <exception>

#include "platform/log.h"
#include "platform/text.h"
#include "tolvern/store/ids.h"

namespace tolvern {

using platform::Status;
using platform::sqlite::Row;
using Tx = platform::sqlite::Pool::Tx;

namespace {

// A lane reads more rows once fewer than this wait in memory, this many at
// a time: its window stays a few hundred notes whatever the queue holds.
constexpr size_t kLowWater = 64;
constexpr int64_t kLoadBatch = 256;
// The page mails' lane, as the log and the metrics name it.
constexpr std::string_view kPagesLane = "pages by email";

// The note's JSON as stored.
platform::Result<std::string> encodeNote(const Note& note) {
  try {
    return platform::json::encode(platform::json::Ordered(note));
  } catch (const std::exception& e) {
    return platform::internal(e.what());
  }
}

// Stores a note and gives its row id.
platform::Result<int64_t> insertNote(Tx& tx, const Note& note, int64_t now) {
  auto body = encodeNote(note);
  if (!body) return tl::unexpected(body.error());
  int64_t id = 0;
  auto stored = tx.query(
      "INSERT INTO delivery_notes (body, created) VALUES (?1, ?2) RETURNING id",
      [&](const Row& row) { id = row.int64(0); }, *body, now);
  if (!stored) return tl::unexpected(stored.error());
  return id;
}

// Removes the stored notes that no delivery refers to any more.
Status dropUnusedNotes(Tx& tx, const std::set<int64_t>& noteIDs) {
  for (int64_t id : noteIDs) {
    auto dropped = tx.exec(
        "DELETE FROM delivery_notes WHERE id = ?1 AND NOT EXISTS (SELECT 1 FROM deliveries WHERE note_id = ?1)", id);
    if (!dropped) return tl::unexpected(dropped.error());
  }
  return {};
}

std::string idsJSON(const std::vector<Channel>& channels) {
  platform::json::Ordered ids = platform::json::Ordered::array();
  for (const Channel& c : channels) ids.push_back(c.ID);
  return platform::json::encode(ids);
}

}  // namespace

Status DeliveryQueue::stage(Tx& tx, const Note& note, const std::vector<Target>& targets,
                            std::set<std::string>& lanes) {
  if (targets.empty()) return {};
  const int64_t now = deps_.clock.unixNow();
  auto noteID = insertNote(tx, note, now);
  if (!noteID) return tl::unexpected(noteID.error());
  auto stored = tx.insertRows("INSERT INTO deliveries (id, channel_id, address, note_id, created)", 5, targets.size(),
                              [&](platform::sqlite::Stmt& stmt, size_t i, int first) {
                                const Target& t = targets[i];
                                return stmt.bindFrom(first, newID(), t.channelID, deps_.store.seal(t.address),
                                                     *noteID, now);
                              });
  if (!stored) return stored;
  for (const Target& t : targets) lanes.insert(t.channelID);
  return {};
}

void DeliveryQueue::wake(const std::set<std::string>& lanes) {
  if (lanes.empty()) return;
  {
    std::lock_guard lock(mu_);
    wakes_.insert(lanes.begin(), lanes.end());
  }
  cv_.notify_one();
}

std::shared_ptr<const std::vector<Channel>> DeliveryQueue::channels(Tx& tx) {
  const uint64_t version = deps_.store.docsVersion();
  {
    std::lock_guard lock(channelsMu_);
    if (channels_ && channelsVersion_ == version) return channels_;
  }
  auto list = std::make_shared<const std::vector<Channel>>(listOf<Channel>(tx, "channel").items);
  std::lock_guard lock(channelsMu_);
  channelsVersion_ = version;
  channels_ = list;
  return list;
}

std::shared_ptr<const std::vector<Channel>> DeliveryQueue::channels() {
  const uint64_t version = deps_.store.docsVersion();
  {
    std::lock_guard lock(channelsMu_);
    if (channels_ && channelsVersion_ == version) return channels_;
  }
  auto list = std::make_shared<const std::vector<Channel>>(listOf<Channel>(deps_.store, "channel").items);
  std::lock_guard lock(channelsMu_);
  channelsVersion_ = version;
  channels_ = list;
  return list;
}

void DeliveryQueue::start() {
  std::lock_guard lock(mu_);
  if (stopped_ || thread_.joinable()) return;
  thread_ = std::thread([this] {
    for (;;) {
      try {
        pass(true);
      } catch (const std::exception& e) {
        platform::logf("delivery queue: {}", e.what());
      }
      std::unique_lock lock(mu_);
      if (!stopped_ && inbox_.empty() && wakes_.empty()) {
        cv_.wait_for(lock, wait_, [this] { return stopped_ || !inbox_.empty() || !wakes_.empty(); });
      }
      if (stopped_) break;
    }
    try {
      pass(false);
    } catch (const std::exception& e) {
      platform::logf("delivery queue: {}", e.what());
    }
  });
}

void DeliveryQueue::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void DeliveryQueue::recover() {
  // Every lane with rows left by an earlier run, a killed one included.
  auto read = deps_.store.db().query("SELECT DISTINCT channel_id FROM deliveries",
                                     [this](const Row& row) { lanes_[row.text(0)].more = true; });
  if (!read) platform::logf("delivery queue: {}", read.error().message);
}

void DeliveryQueue::pass(bool startDue) {
  const int64_t now = deps_.clock.unixNow();
  if (!recovered_) {
    recover();
    recovered_ = true;
  }
  std::vector<Ended> ended;
  std::set<std::string> woken;
  {
    std::lock_guard lock(mu_);
    ended.swap(inbox_);
    woken.swap(wakes_);
  }
  for (const auto& key : woken) lanes_[key].more = true;

  auto list = channels();
  std::unordered_map<std::string, const Channel*> byID;
  auto index = [&byID, &list] {
    byID.clear();
    for (const Channel& c : *list) byID.emplace(c.ID, &c);
  };
  index();
  auto channelOf = [&byID](const std::string& key) -> const Channel* {
    auto found = byID.find(key);
    return found == byID.end() ? nullptr : found->second;
  };

  Writes w = std::move(unwritten_);
  unwritten_ = {};
  for (Ended& e : ended) settle(e, now, channelOf(e.lane), w);

  // A lane whose channel is not (or no longer) known: its channel was
  // deleted, or the list read above is older than the lane's rows.
  const bool unknown = std::any_of(lanes_.begin(), lanes_.end(),
                                   [&](const auto& l) { return !l.first.empty() && !byID.contains(l.first); });
  if (unknown && sweptVersion_ != deps_.store.docsVersion()) {
    sweptVersion_ = deps_.store.docsVersion();
    if (auto known = sweep()) {
      list = std::move(known);
      index();
    }
  }

  if (startDue) {
    for (auto& [key, lane] : lanes_) {
      const Channel* c = channelOf(key);
      if (c != nullptr && lane.overRate && now / 60 != lane.minute) fold(key, lane, now, w);
    }
    this->startDue(now, byID, w);
  }
  commit(w);
  if (!startDue) return;
  bool loaded = false;
  for (auto& [key, lane] : lanes_) {
    if (!lane.more || lane.waiting.size() >= kLowWater) continue;
    if (!key.empty() && channelOf(key) == nullptr) continue;
    load(key, lane);
    loaded = true;
  }
  if (loaded) {
    Writes more;
    this->startDue(now, byID, more);
    commit(more);
  }
  wait_ = untilNext(now, byID);
}

void DeliveryQueue::settle(Ended& e, int64_t now, const Channel* channel, Writes& w) {
  auto found = lanes_.find(e.lane);
  if (found == lanes_.end()) return;  // its channel was deleted meanwhile
  Lane& lane = found->second;
  lane.inFlight.erase(e.item.seq);
  if (!e.lane.empty() && channel == nullptr) return;
  const Sent& sent = e.sent;
  if (sent.error.empty()) {
    lane.heldUntil = 0;
    record(e.lane, e.item, Outcome::delivered, sent, e.durationMs, 0, now, w);
    w.removed.emplace_back(e.item.seq, e.item.noteID);
    return;
  }
  // Failed while the outbound loop shuts down: not an attempt of its own;
  // the row stays as it was for the next start.
  if (deps_.stopping && deps_.stopping()) return;
  const std::string who =
      e.lane.empty() ? "email to " + e.item.address : "channel " + platform::quote(channel->Name);
  const int64_t failures = e.item.attempts + 1;
  const Verdict v = judge(sent, failures, now);
  if (!v.retry) {
    platform::logf("{}: {}", who, sent.error);
    record(e.lane, e.item, Outcome::failed, sent, e.durationMs, 0, now, w);
    w.removed.emplace_back(e.item.seq, e.item.noteID);
    return;
  }
  const int64_t next = now + v.delay;
  if (next > e.item.created + kRetryWindow) {
    platform::logf("{}: {} (given up after {} attempts)", who, sent.error, failures);
    record(e.lane, e.item, Outcome::gaveUp, sent, e.durationMs, 0, now, w);
    w.removed.emplace_back(e.item.seq, e.item.noteID);
    return;
  }
  platform::logf("{}: {} (attempt {}, again in {})", who, sent.error, failures, platform::formatSeconds(v.delay));
  record(e.lane, e.item, Outcome::retrying, sent, e.durationMs, next, now, w);
  w.retried.push_back({e.item.seq, failures, next});
  lane.heldUntil = std::max(lane.heldUntil, next);
  Item again = std::move(e.item);
  again.attempts = failures;
  again.dueAt = next;
  const int64_t seq = again.seq;
  lane.waiting.emplace(seq, std::move(again));
}

void DeliveryQueue::record(const std::string& lane, const Item& item, Outcome o, const Sent& sent, int64_t durationMs,
                           int64_t retryAt, int64_t now, Writes& w) {
  Attempt a;
  a.Time = now;
  a.Delivery = item.id;
  a.Outcome = std::string(outcomeName(o));
  a.Status = sent.status;
  a.Error = sent.error;
  a.DurationMs = durationMs;
  a.RetryAt = retryAt;
  w.attempts.emplace_back(lane, std::move(a));
  count(lane, o);
}

void DeliveryQueue::count(const std::string& lane, Outcome o, uint64_t n) {
  std::lock_guard lock(figuresMu_);
  counts_[lane][static_cast<size_t>(o)] += n;
}

void DeliveryQueue::commit(Writes& w) {
  if (w.empty()) return;
  // Of many attempts of one lane in a pass only the newest are kept anyway.
  std::map<std::string, size_t> kept;
  std::vector<const std::pair<std::string, Attempt>*> attempts;
  for (auto it = w.attempts.rbegin(); it != w.attempts.rend(); ++it) {
    if (kept[it->first]++ < kAttemptsKept) attempts.push_back(&*it);
  }
  std::reverse(attempts.begin(), attempts.end());
  std::set<int64_t> notes;
  for (const auto& [seq, note] : w.removed) notes.insert(note);

  auto written = deps_.store.db().transaction([&](Tx& tx) -> Status {
    for (const auto& [seq, note] : w.removed) {
      if (auto done = tx.exec("DELETE FROM deliveries WHERE seq = ?1", seq); !done) return tl::unexpected(done.error());
    }
    for (const auto& r : w.retried) {
      auto done = tx.exec("UPDATE deliveries SET attempts = ?1, due_at = ?2 WHERE seq = ?3", r.attempts, r.dueAt, r.seq);
      if (!done) return tl::unexpected(done.error());
    }
    auto stored = tx.insertRows(
        "INSERT INTO delivery_attempts (channel_id, delivery_id, time, outcome, status, error, duration_ms, retry_at)",
        8, attempts.size(), [&](platform::sqlite::Stmt& stmt, size_t i, int first) {
          const auto& [lane, a] = *attempts[i];
          return stmt.bindFrom(first, lane, a.Delivery, a.Time, a.Outcome, a.Status, a.Error, a.DurationMs,
                               a.RetryAt);
        });
    if (!stored) return stored;
    for (const auto& [lane, n] : kept) {
      auto trimmed = tx.exec(
          "DELETE FROM delivery_attempts WHERE channel_id = ?1 AND id <= (SELECT id FROM delivery_attempts"
          " WHERE channel_id = ?1 ORDER BY id DESC LIMIT 1 OFFSET ?2)",
          lane, static_cast<int64_t>(kAttemptsKept));
      if (!trimmed) return tl::unexpected(trimmed.error());
    }
    return dropUnusedNotes(tx, notes);
  });
  if (written) {
    w = {};
    return;
  }
  // Kept for the next pass; meanwhile the rows stay as they were, which at
  // worst sends a delivery again after a restart.
  platform::logf("delivery queue: {}", written.error().message);
  unwritten_ = std::move(w);
  w = {};
}

std::shared_ptr<const std::vector<Channel>> DeliveryQueue::sweep() {
  const uint64_t version = deps_.store.docsVersion();
  std::shared_ptr<const std::vector<Channel>> list;
  // The channels read through the transaction that deletes: a channel made
  // meanwhile is always among them.
  auto swept = deps_.store.db().transaction([&](Tx& tx) -> Status {
    auto listed = listOf<Channel>(tx, "channel");
    // A channel that does not decode hides the ones after it: delete nothing.
    if (!listed.status) return listed.status;
    const std::string ids = idsJSON(listed.items);
    auto gone = tx.exec(
        "DELETE FROM deliveries WHERE channel_id <> '' AND channel_id NOT IN (SELECT value FROM json_each(?1))", ids);
    if (!gone) return tl::unexpected(gone.error());
    auto tried = tx.exec(
        "DELETE FROM delivery_attempts WHERE channel_id <> '' AND channel_id NOT IN (SELECT value FROM json_each(?1))",
        ids);
    if (!tried) return tl::unexpected(tried.error());
    if (*gone > 0) {
      if (auto notes = tx.exec("DELETE FROM delivery_notes WHERE id NOT IN (SELECT note_id FROM deliveries)");
          !notes) {
        return tl::unexpected(notes.error());
      }
    }
    list = std::make_shared<const std::vector<Channel>>(std::move(listed.items));
    return {};
  });
  if (!swept) {
    platform::logf("delivery queue: {}", swept.error().message);
    return nullptr;
  }
  std::set<std::string> known;
  for (const Channel& c : *list) known.insert(c.ID);
  std::erase_if(lanes_, [&](const auto& l) { return !l.first.empty() && !known.contains(l.first); });
  {
    std::lock_guard lock(figuresMu_);
    std::erase_if(counts_, [&](const auto& c) { return !c.first.empty() && !known.contains(c.first); });
  }
  std::lock_guard lock(channelsMu_);
  channelsVersion_ = version;
  channels_ = list;
  return list;
}

void DeliveryQueue::fold(const std::string& key, Lane& lane, int64_t now, Writes& w) {
  // Every delivery of the lane not yet tried, but those in flight, by
  // recipient: each recipient's become one digest of them.
  struct Group {
    std::vector<Note> listed;
    std::vector<std::pair<int64_t, std::string>> folded;  // seq, delivery id
    std::set<int64_t> notes;
  };
  std::map<std::string, Group> groups;
  std::vector<std::pair<std::string, Attempt>> attempts;
  auto folded = deps_.store.db().transaction([&](Tx& tx) -> Status {
    auto read = tx.query(
        "SELECT d.seq, d.id, d.address, d.note_id, n.body FROM deliveries d"
        " LEFT JOIN delivery_notes n ON n.id = d.note_id"
        " WHERE d.channel_id = ?1 AND d.attempts = 0 ORDER BY d.seq",
        [&](const Row& row) {
          const int64_t seq = row.int64(0);
          if (lane.inFlight.contains(seq)) return;
          Group& g = groups[deps_.store.open(row.textView(2))];
          g.folded.emplace_back(seq, row.text(1));
          g.notes.insert(row.int64(3));
          if (g.listed.size() < kDigestListed) {
            Note n;
            if (platform::json::decodeInto(row.textView(4), n)) g.listed.push_back(std::move(n));
          }
        },
        key);
    if (!read) return read;
    for (auto& [address, g] : groups) {
      if (g.folded.size() < 2) continue;
      const Note digest = digestOf(g.listed, static_cast<int64_t>(g.folded.size()), now);
      auto noteID = insertNote(tx, digest, now);
      if (!noteID) return tl::unexpected(noteID.error());
      auto queued = tx.exec(
          "INSERT INTO deliveries (id, channel_id, address, note_id, created) VALUES (?1, ?2, ?3, ?4, ?5)", newID(), key,
          deps_.store.seal(address), *noteID, now);
      if (!queued) return tl::unexpected(queued.error());
      for (const auto& [seq, id] : g.folded) {
        if (auto gone = tx.exec("DELETE FROM deliveries WHERE seq = ?1", seq); !gone) {
          return tl::unexpected(gone.error());
        }
      }
      if (auto notes = dropUnusedNotes(tx, g.notes); !notes) return notes;
    }
    return {};
  });
  if (!folded) {
    platform::logf("delivery queue: {}", folded.error().message);
    return;
  }
  for (auto& [address, g] : groups) {
    if (g.folded.size() < 2) continue;
    for (const auto& [seq, id] : g.folded) {
      lane.waiting.erase(seq);
      Item item;
      item.id = id;
      record(key, item, Outcome::folded, Sent{}, 0, 0, now, w);
    }
  }
  lane.more = true;  // the digests
  lane.overRate = false;
  lane.minute = now / 60;
  lane.sentInMinute = 0;
}

void DeliveryQueue::load(const std::string& key, Lane& lane) {
  int64_t rows = 0;
  auto read = deps_.store.db().query(
      "SELECT d.seq, d.id, d.address, d.note_id, d.created, d.attempts, d.due_at, n.body FROM deliveries d"
      " LEFT JOIN delivery_notes n ON n.id = d.note_id"
      " WHERE d.channel_id = ?1 AND d.seq > ?2 ORDER BY d.seq LIMIT ?3",
      [&](const Row& row) {
        ++rows;
        Item item;
        item.seq = row.int64(0);
        item.id = row.text(1);
        item.channelID = key;
        item.address = deps_.store.open(row.textView(2));
        item.noteID = row.int64(3);
        item.created = row.int64(4);
        item.attempts = row.int64(5);
        item.dueAt = row.int64(6);
        // One note for all its deliveries while any of them is in memory.
        auto& shared = notes_[item.noteID];
        item.note = shared.lock();
        if (!item.note && !row.isNull(7)) {
          Note n;
          if (platform::json::decodeInto(row.textView(7), n)) {
            item.note = std::make_shared<const Note>(std::move(n));
            shared = item.note;
          }
        }
        lane.loadedThrough = std::max(lane.loadedThrough, item.seq);
        if (!lane.inFlight.contains(item.seq)) lane.waiting.emplace(item.seq, std::move(item));
      },
      key, lane.loadedThrough, kLoadBatch);
  if (!read) {
    platform::logf("delivery queue: {}", read.error().message);
    return;
  }
  lane.more = rows == kLoadBatch;
  if (notes_.size() > 4096) std::erase_if(notes_, [](const auto& n) { return n.second.expired(); });
}

void DeliveryQueue::startDue(int64_t now, const std::unordered_map<std::string, const Channel*>& byID, Writes& w) {
  if (deps_.stopping && deps_.stopping()) return;
  for (auto& [key, lane] : lanes_) {
    const Channel* channel = nullptr;
    if (!key.empty()) {
      auto found = byID.find(key);
      if (found == byID.end()) continue;
      channel = found->second;
      // A disabled channel's deliveries wait until it is enabled again.
      if (!channel->Enabled) continue;
    }
    if (lane.heldUntil > now) continue;
    const int64_t limit = channel != nullptr ? channel->MaxPerMinute : 0;
    if (limit > 0 && !lane.overRate && lane.minute != now / 60) {
      lane.minute = now / 60;
      lane.sentInMinute = 0;
    }
    for (auto it = lane.waiting.begin(); it != lane.waiting.end() && lane.inFlight.size() < kChannelInFlight;) {
      Item& item = it->second;
      if (now >= item.created + kRetryWindow || !item.note) {
        const bool expired = item.note != nullptr;
        Sent why;
        why.error = expired ? "not delivered within 24 hours" : "the queued note cannot be read";
        record(key, item, expired ? Outcome::gaveUp : Outcome::failed, why, 0, 0, now, w);
        w.removed.emplace_back(item.seq, item.noteID);
        it = lane.waiting.erase(it);
        continue;
      }
      if (item.dueAt > now) {
        ++it;
        continue;
      }
      if (limit > 0 && lane.sentInMinute >= limit) {
        lane.overRate = true;
        break;
      }
      ++lane.sentInMinute;
      auto held = std::make_shared<Item>(std::move(item));
      it = lane.waiting.erase(it);
      lane.inFlight.insert(held->seq);
      const auto begun = std::chrono::steady_clock::now();
      deps_.send(*held, channel, [this, key, held, begun](Sent sent) {
        const auto took = std::chrono::steady_clock::now() - begun;
        Ended e{key, std::move(*held), std::move(sent),
                std::chrono::duration_cast<std::chrono::milliseconds>(took).count()};
        {
          std::lock_guard lock(mu_);
          inbox_.push_back(std::move(e));
        }
        cv_.notify_one();
      });
    }
  }
}

std::chrono::milliseconds DeliveryQueue::untilNext(int64_t now,
                                                   const std::unordered_map<std::string, const Channel*>& byID) const {
  int64_t next = INT64_MAX;
  for (const auto& [key, lane] : lanes_) {
    if (!key.empty()) {
      auto found = byID.find(key);
      if (found == byID.end() || !found->second->Enabled) continue;
    }
    // A lane that is full goes on when an attempt ends.
    if (lane.inFlight.size() >= kChannelInFlight) continue;
    if (lane.heldUntil > now) {
      next = std::min(next, lane.heldUntil);
    } else if (lane.overRate) {
      next = std::min(next, (lane.minute + 1) * 60);
    } else {
      for (const auto& [seq, item] : lane.waiting) {
        if (item.dueAt > now) next = std::min(next, item.dueAt);
      }
    }
  }
  constexpr std::chrono::milliseconds kMost{1000};
  if (next == INT64_MAX) return kMost;
  // The clock's seconds begin at a whole second of its own.
  const auto at = platform::Time(std::chrono::seconds(next));
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at - deps_.clock.now());
  return std::clamp(left, std::chrono::milliseconds(1), kMost);
}

platform::Result<std::vector<Attempt>> DeliveryQueue::attempts(std::string_view channelID) {
  std::vector<Attempt> out;
  auto read = deps_.store.db().query(
      "SELECT time, delivery_id, outcome, status, error, duration_ms, retry_at FROM delivery_attempts"
      " WHERE channel_id = ?1 ORDER BY id DESC LIMIT ?2",
      [&](const Row& row) {
        Attempt a;
        a.Time = row.int64(0);
        a.Delivery = row.text(1);
        a.Outcome = row.text(2);
        a.Status = row.int64(3);
        a.Error = row.text(4);
        a.DurationMs = row.int64(5);
        a.RetryAt = row.int64(6);
        out.push_back(std::move(a));
      },
      channelID, static_cast<int64_t>(kAttemptsKept));
  if (!read) return tl::unexpected(read.error());
  return out;
}

platform::Result<int64_t> DeliveryQueue::queued(std::string_view channelID) {
  int64_t n = 0;
  auto read = deps_.store.db().query("SELECT COUNT(*) FROM deliveries WHERE channel_id = ?1",
                                     [&](const Row& row) { n = row.int64(0); }, channelID);
  if (!read) return tl::unexpected(read.error());
  return n;
}

std::vector<ChannelDeliveries> DeliveryQueue::figures() {
  auto list = channels();
  std::unordered_map<std::string, int64_t> queued;
  (void)deps_.store.db().query("SELECT channel_id, COUNT(*) FROM deliveries GROUP BY channel_id",
                               [&](const Row& row) { queued[row.text(0)] = row.int64(1); });
  std::vector<ChannelDeliveries> out;
  std::lock_guard lock(figuresMu_);
  auto one = [&](const std::string& id, std::string name) {
    ChannelDeliveries d;
    d.Channel = std::move(name);
    if (auto q = queued.find(id); q != queued.end()) d.Queued = q->second;
    if (auto c = counts_.find(id); c != counts_.end()) d.Counts = c->second;
    return d;
  };
  for (const Channel& c : *list) out.push_back(one(c.ID, c.Name));
  ChannelDeliveries pages = one("", std::string(kPagesLane));
  if (pages.Queued > 0 || std::any_of(pages.Counts.begin(), pages.Counts.end(), [](uint64_t n) { return n > 0; })) {
    out.push_back(std::move(pages));
  }
  return out;
}

}  // namespace tolvern
