// The delivery queue: staging notes in the caller's transaction, the passes
// of its thread (outcomes settled, deleted channels swept, storms folded
// into digests, the next notes read, what is due started, how far each lane
// got written) and the figures of the console and the metrics
// (delivery_queue.h).
#include "tolvern/notify/delivery_queue.h"

#include <algorithm>
#include <climits>
#include <exception>
#include <optional>

#include "platform/log.h"
#include "platform/text.h"
#include "tolvern/store/ids.h"

namespace tolvern {

using platform::Status;
using platform::sqlite::Row;
using Tx = platform::sqlite::Pool::Tx;
using SteadyClock = std::chrono::steady_clock;

namespace {

// A lane reads more notes once fewer than this many of its deliveries wait
// in memory, this many notes at a time: its window stays a few hundred
// deliveries whatever the queue holds.
constexpr size_t kLowWater = 64;
// Also the test for the end of the table: load() takes a batch shorter than this to mean that
// nothing more is stored.
constexpr int64_t kLoadBatch = 256;
// How often the attempts are stored, and an idle lane reads on to keep up
// with notes not for it.
constexpr auto kKeepEvery = std::chrono::seconds(1);
// While outcomes keep coming, a pass's writes wait at most this long for
// those of the next passes, to go in one transaction.
constexpr auto kWriteEvery = std::chrono::milliseconds(10);
// The page mails' lane, as the metrics name it.
constexpr std::string_view kPagesLane = "pages by email";

// Turns an exception of the encoder into an error result, so that stage() can report it to the
// caller whose transaction it runs in.
platform::Result<std::string> encode(const platform::json::Ordered& value) {
  try {
    return platform::json::encode(value);
  } catch (const std::exception& e) {
    return platform::internal(e.what());
  }
}

// The ids as one JSON array, which sweep() binds as a single parameter and unpacks with json_each,
// however many channels there are.
std::string idsJSON(const std::vector<Channel>& channels) {
  platform::json::Ordered ids = platform::json::Ordered::array();
  for (const Channel& c : channels) ids.push_back(c.ID);
  return platform::json::encode(ids);
}

}  // namespace

// ---- staging (on the caller's thread, inside its transaction) ----

Status DeliveryQueue::stage(Tx& tx, const Note& note, const std::vector<Target>& targets, Staged& into) {
  // Without targets nothing is stored. Otherwise the note becomes one row that holds all its
  // targets, and `into` gathers what committed() needs. The caller must pass it on only after its
  // transaction has committed, as neither the counts nor the thread are told before that.
  if (targets.empty()) return {};
  const int64_t now = deps_.clock.unixNow();
  // Each target is a pair of lane and sealed address. Its place in this list is the target number
  // in the keys, the pending rows and the delivery ids, so the order must not change once stored.
  platform::json::Ordered list = platform::json::Ordered::array();
  for (const Target& t : targets)
    list.push_back(platform::json::Ordered::array({t.channelID, deps_.store.seal(t.address)}));
  auto body = encode(platform::json::Ordered(note));
  if (!body) return tl::unexpected(body.error());
  auto listed = encode(list);
  if (!listed) return tl::unexpected(listed.error());
  int64_t seq = 0;
  auto stored = tx.query(
      "INSERT INTO delivery_notes (id, body, targets, created) VALUES (?1, ?2, ?3, ?4) RETURNING seq",
      [&](const Row& row) { seq = row.int64(0); }, newID(), *body, *listed, now);
  if (!stored) return stored;
  // Lanes with no row yet, as far as is known: neither committed before nor opened earlier in this
  // same transaction. The lock covers the lookup only and is not held during the inserts.
  std::set<std::string> unknown;
  {
    std::lock_guard lock(figuresMu_);
    for (const Target& t : targets) {
      if (!knownLanes_.contains(t.channelID) && !into.opened.contains(t.channelID)) unknown.insert(t.channelID);
    }
  }
  // A new lane starts just before its first note, so that no lane stands
  // still at a place that holds notes back.
  for (const auto& lane : unknown) {
    // A note stored as 41 gives the new lane the cursor 40, and load() reads what lies beyond the
    // cursor. If the lane has a row after all, its place is left alone.
    auto made = tx.exec("INSERT INTO delivery_lanes (lane, cursor) VALUES (?1, ?2) ON CONFLICT (lane) DO NOTHING", lane,
                        seq - 1);
    if (!made) return tl::unexpected(made.error());
    into.opened.insert(lane);
  }
  // Counted per target rather than per note, since one note may have several recipients in the
  // same lane.
  for (const Target& t : targets) ++into.lanes[t.channelID];
  return {};
}

// To be called after the commit. Before it, the woken thread could read the table too early and
// find nothing, and a rollback would leave deliveries counted that do not exist.
void DeliveryQueue::committed(const Staged& staged) {
  if (staged.lanes.empty()) return;
  {
    std::lock_guard lock(figuresMu_);
    knownLanes_.insert(staged.opened.begin(), staged.opened.end());
    // Before the count of what is stored, these are among what it counts.
    if (counting_) {
      for (const auto& [lane, n] : staged.lanes) figures_[lane].queued += n;
    }
  }
  {
    std::lock_guard lock(mu_);
    for (const auto& [lane, n] : staged.lanes) wakes_.insert(lane);
  }
  cv_.notify_one();
}

std::shared_ptr<const std::vector<Channel>> DeliveryQueue::channels(Tx& tx) {
  // The version is read before the list. If a channel changes in between, the newer list is kept
  // under the older version, which costs another read at the next call but does not leave an old
  // list in use.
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
  // Read without holding the lock, so callers with a cached list do not wait for the database. Two
  // threads may both read here; the later one's list stays.
  auto list = std::make_shared<const std::vector<Channel>>(listOf<Channel>(deps_.store, "channel").items);
  std::lock_guard lock(channelsMu_);
  channelsVersion_ = version;
  channels_ = list;
  return list;
}

// ---- the thread ----

void DeliveryQueue::start() {
  std::lock_guard lock(mu_);
  // A second call does nothing, and neither does one after stop(), which is final.
  if (stopped_ || thread_.joinable()) return;
  // Before anything is staged beside it: the counts start from what is
  // stored.
  if (!recovered_) {
    // Runs with mu_ held and takes figuresMu_ inside. Nothing in the queue takes the two in the
    // opposite order, and it must stay so to avoid a deadlock.
    recover();
    recovered_ = true;
  }
  thread_ = std::thread([this] {
    // An exception that left the thread's function would end the process. Here it is logged and
    // the loop goes on with its next step.
    auto guarded = [](const auto& step) {
      try {
        step();
      } catch (const std::exception& e) {
        platform::logf("delivery queue: {}", e.what());
      }
    };
    auto lastWrite = SteadyClock::now();
    for (;;) {
      guarded([this] { pass(true); });
      // Busy, the writes of several passes go together, every few
      // milliseconds; with nothing more to do, at once.
      bool idle;
      {
        std::lock_guard held(mu_);
        idle = inbox_.empty() && wakes_.empty();
      }
      // With nothing left to do the writes go out at once; under load they are gathered for up to
      // 10 ms and share a transaction.
      if (idle || SteadyClock::now() - lastWrite >= kWriteEvery) {
        guarded([this] { flush(false); });
        lastWrite = SteadyClock::now();
      }
      std::unique_lock held(mu_);
      // Looked at again under the lock, so that an outcome or a wake that came in since the pass
      // is not slept through. wait_ was worked out by that pass.
      if (!stopped_ && inbox_.empty() && wakes_.empty()) {
        cv_.wait_for(held, wait_, [this] { return stopped_ || !inbox_.empty() || !wakes_.empty(); });
      }
      if (stopped_) break;
    }
    // The last round settles the outcomes that have arrived and stores every attempt not yet
    // written, but starts nothing new.
    guarded([this] {
      pass(false);
      flush(true);
    });
  });
}

void DeliveryQueue::stop() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock the thread waits with; otherwise it could test the flag, miss the
    // notification and sleep out its full wait.
    stopped_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// Rebuilds in memory what the tables hold: the lanes, their queue lengths and their latest
// attempts. A query that fails is logged, and its figures start from what was read.
void DeliveryQueue::recover() {
  auto& db = deps_.store.db();
  auto fail = [](const platform::Status& s) {
    if (!s) platform::logf("delivery queue: {}", s.error().message);
  };
  std::map<std::string, int64_t> cursors;
  fail(db.query("SELECT lane, cursor FROM delivery_lanes",
                [&](const Row& row) { cursors[row.text(0)] = row.int64(1); }));
  std::unordered_map<std::string, Figures> figures;
  fail(db.query("SELECT lane, COUNT(*) FROM delivery_pending GROUP BY lane",
                [&](const Row& row) { figures[row.text(0)].queued += row.int64(1); }));
  if (!cursors.empty()) {
    // One scan from the lowest cursor serves all lanes, and each lane counts only what lies past
    // its own. With cursors 40 and 55, note 50 is read but counts for the first lane alone.
    int64_t from = INT64_MAX;
    for (const auto& [lane, c] : cursors) from = std::min(from, c);
    fail(db.query(
        "SELECT seq, targets FROM delivery_notes WHERE seq > ?1 ORDER BY seq",
        [&](const Row& row) {
          const int64_t seq = row.int64(0);
          // Only the lane ids are looked at, so no address has to be unsealed to count.
          auto targets = platform::json::parseFirst(row.textView(1));
          if (!targets || !targets->is_array()) return;
          for (const auto& t : *targets) {
            if (!t.is_array() || t.empty() || !t[0].is_string()) continue;
            const auto& lane = t[0].get_ref<const std::string&>();
            if (auto c = cursors.find(lane); c != cursors.end() && seq > c->second) ++figures[lane].queued;
          }
        },
        from));
  }
  fail(db.query(
      "SELECT channel_id, time, delivery_id, outcome, status, error, duration_ms, retry_at FROM delivery_attempts"
      " ORDER BY id",
      [&](const Row& row) {
        auto& kept = figures[row.text(0)].attempts;
        kept.push_back(
            Attempt{row.int64(1), row.text(2), row.text(3), row.int64(4), row.text(5), row.int64(6), row.int64(7)});
        if (kept.size() > kAttemptsKept) kept.pop_front();
      }));
  // Creates the lanes without opening them; pass() opens each one once its channel is known.
  for (const auto& [lane, c] : cursors) lanes_[lane].more = true;
  std::lock_guard lock(figuresMu_);
  for (auto& [lane, f] : figures) {
    Figures& into = figures_[lane];
    into.queued = f.queued;
    into.attempts = std::move(f.attempts);
  }
  for (const auto& [lane, c] : cursors) knownLanes_.insert(lane);
  // Set under the same lock as the figures, so a commit reported later adds to the stored count
  // instead of being lost or overwritten by it.
  counting_ = true;
}

// Creates an unopened lane when the key is new. Its cursor and pending rows are read by open()
// before anything else is done with it.
DeliveryQueue::Lane& DeliveryQueue::lane(const std::string& key) { return lanes_[key]; }

std::shared_ptr<const DeliveryQueue::Stored> DeliveryQueue::decode(int64_t seq, std::string_view id,
                                                                   std::string_view body, std::string_view targets,
                                                                   int64_t created) {
  // The cache holds weak pointers: lanes that read the same note share one decoded copy for as
  // long as a delivery uses it, and the columns passed in are ignored while such a copy lives.
  auto& cached = notes_[seq];
  if (auto held = cached.lock()) return held;
  auto s = std::make_shared<Stored>();
  s->seq = seq;
  s->id = std::string(id);
  s->created = created;
  Note n;
  // A body that is empty or does not decode leaves the note null, and startDue() then fails its
  // deliveries instead of sending them.
  if (!body.empty() && platform::json::decodeInto(body, n)) s->note = std::make_shared<const Note>(std::move(n));
  if (auto list = platform::json::parseFirst(targets); list && list->is_array()) {
    for (const auto& t : *list) {
      if (!t.is_array() || t.size() != 2 || !t[0].is_string() || !t[1].is_string()) {
        s->targets.emplace_back();  // keeps the places of the others
        continue;
      }
      s->targets.emplace_back(t[0].get<std::string>(), deps_.store.open(t[1].get_ref<const std::string&>()));
    }
  }
  std::shared_ptr<const Stored> out = std::move(s);
  cached = out;
  // Entries whose notes are no longer in use are dropped once there are more than 4096; those
  // still in use stay, whatever their number.
  if (notes_.size() > 4096) std::erase_if(notes_, [](const auto& n) { return n.second.expired(); });
  return out;
}

DeliveryQueue::Item DeliveryQueue::itemOf(const std::shared_ptr<const Stored>& s, int target,
                                          const std::string& key) const {
  Item item;
  item.seq = s->seq;
  item.target = target;
  // The id is made of the note's id and the target's place, so it is the same at every retry and
  // after a restart: the third target of note "abc" is "abc-2".
  item.id = s->id + "-" + std::to_string(target);
  item.lane = key;
  item.address = s->targets[static_cast<size_t>(target)].second;
  // The item keeps its stored note alive, which the notes' cache shares.
  if (s->note) item.note = std::shared_ptr<const Note>(s, s->note.get());
  item.created = s->created;
  return item;
}

void DeliveryQueue::open(const std::string& key, Lane& lane) {
  int64_t cursor = 0;
  auto& db = deps_.store.db();
  auto read = db.query(
      "SELECT cursor FROM delivery_lanes WHERE lane = ?1", [&](const Row& row) { cursor = row.int64(0); }, key);
  if (read) {
    // Pending rows are read whatever the cursor is, since a delivery waiting for its retry no
    // longer holds the cursor back. The left join keeps rows whose note is missing.
    read = db.query(
        "SELECT p.seq, p.target, p.attempts, p.due_at, n.id, n.body, n.targets, n.created FROM delivery_pending p"
        " LEFT JOIN delivery_notes n ON n.seq = p.seq WHERE p.lane = ?1 ORDER BY p.seq, p.target",
        [&](const Row& row) {
          const int64_t seq = row.int64(0);
          const int target = row.int32(1);
          auto s = decode(seq, row.textView(4), row.textView(5), row.textView(6), row.int64(7));
          if (target < 0 || static_cast<size_t>(target) >= s->targets.size()) {
            // Its note is gone: a delivery that can only be given up.
            auto gone = std::make_shared<Stored>(*s);
            gone->targets.resize(static_cast<size_t>(target) + 1);
            s = gone;
          }
          Item item = itemOf(s, target, key);
          item.attempts = row.int64(2);
          item.dueAt = row.int64(3);
          item.pending = true;
          lane.waiting.emplace(Key{seq, target}, std::move(item));
        },
        key);
  }
  if (!read) {
    platform::logf("delivery queue: {}", read.error().message);
    return;
  }
  // Set only after both reads succeeded. Until `opened` is true the lane is neither loaded nor
  // started, and the next pass tries to open it again.
  lane.cursor = cursor;
  lane.loadedThrough = cursor;
  lane.more = true;
  lane.opened = true;
}

// Reads the next batch of notes, whoever they are for, and keeps this lane's. loadedThrough moves
// past the others too, which is what lets the cursor of a quiet lane advance.
void DeliveryQueue::load(const std::string& key, Lane& lane) {
  int64_t rows = 0;
  auto read = deps_.store.db().query(
      "SELECT seq, id, body, targets, created FROM delivery_notes WHERE seq > ?1 ORDER BY seq LIMIT ?2",
      [&](const Row& row) {
        ++rows;
        const int64_t seq = row.int64(0);
        lane.loadedThrough = std::max(lane.loadedThrough, seq);
        auto s = decode(seq, row.textView(1), row.textView(2), row.textView(3), row.int64(4));
        for (size_t i = 0; i < s->targets.size(); ++i) {
          if (s->targets[i].first != key) continue;
          const Key k{seq, static_cast<int>(i)};
          // open() may already have brought in a pending delivery from beyond the cursor; adding
          // it again here would send it twice.
          if (lane.inFlight.contains(k) || lane.waiting.contains(k)) continue;
          lane.waiting.emplace(k, itemOf(s, static_cast<int>(i), key));
        }
      },
      lane.loadedThrough, kLoadBatch);
  if (!read) {
    platform::logf("delivery queue: {}", read.error().message);
    return;
  }
  // A full batch may have more behind it, so exactly 256 stored notes cost one extra, empty read.
  // After a failed read `more` is left as it was, and the lane is read again.
  lane.more = rows == kLoadBatch;
  lane.lastRead = SteadyClock::now();
}

// ---- a pass ----

void DeliveryQueue::pass(bool startDue) {
  const int64_t now = deps_.clock.unixNow();
  // Reached when the attempt in start() threw an exception, which leaves the flag unset.
  if (!recovered_) {
    recover();
    recovered_ = true;
  }
  std::vector<Ended> ended;
  std::set<std::string> woken;
  {
    std::lock_guard lock(mu_);
    // Swapped out in one go so that the callbacks of running attempts wait only briefly. What
    // arrives from here on belongs to the next pass.
    ended.swap(inbox_);
    woken.swap(wakes_);
  }
  for (const auto& key : woken) lane(key).more = true;

  auto list = channels();
  // The pointers lead into `list`, so the index must be rebuilt whenever `list` is replaced, as
  // after the sweep below.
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

  Writes& w = writes_;
  // Outcomes come first: they free places in the lanes and set the holds that the starting below
  // has to respect.
  for (Ended& e : ended) settle(e, now, channelOf(e.item.lane), w);

  // A lane whose channel is not (or no longer) known: its channel was
  // deleted, or the list read above is older than the lane's notes.
  const bool unknown = std::any_of(lanes_.begin(), lanes_.end(),
                                   [&](const auto& l) { return !l.first.empty() && !byID.contains(l.first); });
  // Sweeping once for each version of the documents keeps a lane that stays unknown from causing a
  // transaction in every pass.
  if (unknown && sweptVersion_ != deps_.store.docsVersion()) {
    sweptVersion_ = deps_.store.docsVersion();
    if (auto known = sweep()) {
      list = std::move(known);
      index();
    }
  }

  const auto steady = SteadyClock::now();
  for (auto& [key, l] : lanes_) {
    if (!key.empty() && channelOf(key) == nullptr) continue;
    if (!l.opened) open(key, l);
    // An idle lane reads on now and then, past notes not for it, so that its
    // cursor keeps up and holds no note back.
    if (l.opened && !l.more && l.waiting.empty() && l.inFlight.empty() && steady - l.lastRead >= kKeepEvery) {
      l.more = true;
    }
  }
  if (startDue) {
    for (auto& [key, l] : lanes_) {
      // Before anything is started, so that what went over the rate in the last minute goes out as
      // a digest and not one by one in the new minute.
      if (l.opened && l.overRate && now / 60 != l.minute && channelOf(key) != nullptr) fold(key, l, now);
    }
    // What is already in memory goes first; only lanes running low then read on, and a second
    // round starts the fresh notes at once instead of in the next pass.
    this->startDue(now, byID, w);
    bool loaded = false;
    for (auto& [key, l] : lanes_) {
      if (!l.opened || !l.more || l.waiting.size() >= kLowWater) continue;
      if (!key.empty() && channelOf(key) == nullptr) continue;
      load(key, l);
      loaded = true;
    }
    if (loaded) this->startDue(now, byID, w);
  }
  wait_ = untilNext(now, byID);
}

void DeliveryQueue::flush(bool final) {
  // Pending and settled rows pile up here over several passes, and after a failed commit too.
  // Cursors and attempts are worked out afresh from the lanes and figures at each flush.
  Writes& w = writes_;
  w.cursors.clear();
  for (auto& [key, l] : lanes_) {
    if (!l.opened) continue;
    if (const int64_t c = cursorOf(l); c > l.cursor) w.cursors.emplace_back(key, c);
  }
  // Notes go as soon as every lane has passed them; attempts are stored
  // once a second, and by the last pass.
  w.cleanup = !w.cursors.empty();
  w.attempts.clear();
  const auto steady = SteadyClock::now();
  if (steady - lastKept_ >= kKeepEvery || final) {
    lastKept_ = steady;
    std::lock_guard lock(figuresMu_);
    for (auto& [key, f] : figures_) {
      // The unwritten attempts are the newest, at the back: with 100 kept and 3 unwritten this
      // starts at index 97.
      for (size_t i = f.attempts.size() - std::min(f.unwritten, f.attempts.size()); i < f.attempts.size(); ++i) {
        w.attempts.emplace_back(key, f.attempts[i]);
      }
    }
  }
  commit(w);
}

void DeliveryQueue::settle(Ended& e, int64_t now, const Channel* channel, Writes& w) {
  auto found = lanes_.find(e.item.lane);
  if (found == lanes_.end()) return;  // its channel was deleted meanwhile
  Lane& lane = found->second;
  const Key k{e.item.seq, e.item.target};
  // A fold may have given it a pending row while it was in flight.
  if (auto f = lane.inFlight.find(k); f != lane.inFlight.end()) {
    // The item was copied when its attempt was launched, so the flag kept with the lane is the
    // current one. end() needs it to know whether a row must be deleted.
    e.item.pending = f->second;
    lane.inFlight.erase(f);
  }
  if (!e.item.lane.empty() && channel == nullptr) return;
  Item& item = e.item;
  const Sent& sent = e.sent;
  if (sent.error.empty()) {
    // A success shows that the peer takes deliveries again, so the lane need not wait out an
    // earlier hold.
    lane.heldUntil = 0;
    record(item.lane, item, Outcome::delivered, sent, e.durationMs, 0, now);
    end(item, lane, w);
    return;
  }
  // Failed while the outbound loop shuts down: not an attempt of its own.
  // It waits again, so that the lane's cursor stays before it.
  if (deps_.stopping && deps_.stopping()) {
    lane.waiting.emplace(k, std::move(item));
    return;
  }
  const std::string who = item.lane.empty() ? "email to " + item.address : "channel " + platform::quote(channel->Name);
  const int64_t failures = item.attempts + 1;
  const Verdict v = judge(sent, failures, now);
  if (!v.retry) {
    platform::logf("{}: {}", who, sent.error);
    record(item.lane, item, Outcome::failed, sent, e.durationMs, 0, now);
    end(item, lane, w);
    return;
  }
  const int64_t next = now + v.delay;
  // Judged by when the next attempt would be, not by now. A delivery that fails 86000 seconds
  // after it was queued and would wait 900 more is given up here, as 86900 is past the window of
  // 86400.
  if (next > item.created + kRetryWindow) {
    platform::logf("{}: {} (given up after {} attempts)", who, sent.error, failures);
    record(item.lane, item, Outcome::gaveUp, sent, e.durationMs, 0, now);
    end(item, lane, w);
    return;
  }
  platform::logf("{}: {} (attempt {}, again in {})", who, sent.error, failures, platform::formatSeconds(v.delay));
  record(item.lane, item, Outcome::retrying, sent, e.durationMs, next, now);
  // The row lets the cursor move past this delivery while it waits. Both are written in one
  // transaction, so the cursor does not get ahead of a retry that is not stored.
  w.pending.push_back({item.lane, item.seq, item.target, failures, next});
  // One failure holds back the whole lane, not just this delivery, because the same peer would
  // probably refuse the others as well. The later time wins when several fail together. Deliveries
  // made ready but not started are taken back for the same reason.
  lane.heldUntil = std::max(lane.heldUntil, next);
  recall(item.lane, lane);
  item.attempts = failures;
  item.dueAt = next;
  item.pending = true;
  lane.waiting.emplace(k, std::move(item));
}

// Only a delivery with a pending row needs a delete; for the others it is enough that the cursor
// can now pass them.
void DeliveryQueue::end(const Item& item, Lane&, Writes& w) {
  if (item.pending) w.settled.emplace_back(item.lane, item.seq, item.target);
  std::lock_guard lock(figuresMu_);
  --figures_[item.lane].queued;
}

void DeliveryQueue::record(const std::string& lane, const Item& item, Outcome o, const Sent& sent, int64_t durationMs,
                           int64_t retryAt, int64_t now) {
  Attempt a{now, item.id, std::string(outcomeName(o)), sent.status, sent.error, durationMs, retryAt};
  std::lock_guard lock(figuresMu_);
  Figures& f = figures_[lane];
  ++f.counts[static_cast<size_t>(o)];
  f.attempts.push_back(std::move(a));
  if (f.attempts.size() > kAttemptsKept) f.attempts.pop_front();
  // Capped at what is kept: when more than 100 attempts end between two writes, the oldest are
  // neither shown nor stored.
  f.unwritten = std::min(f.unwritten + 1, kAttemptsKept);
}

// The furthest place the lane could restart from without losing a delivery. Say 12 waits with a
// pending row, 15 waits without one and 14 is in flight without one: 14 blocks, and the result is
// 13. Both loops stop at their first hit, which relies on the keys being in ascending order.
int64_t DeliveryQueue::cursorOf(const Lane& lane) const {
  // The first delivery that is neither ended nor held by its pending row.
  int64_t blocking = INT64_MAX;
  for (const auto& [k, item] : lane.waiting) {
    if (!item.pending) {
      blocking = k.first;
      break;
    }
  }
  for (const auto& [k, pending] : lane.inFlight) {
    if (!pending) {
      blocking = std::min(blocking, k.first);
      break;
    }
  }
  // With nothing in the way, all that was read has either ended or is held by a row of its own.
  return blocking == INT64_MAX ? lane.loadedThrough : blocking - 1;
}

void DeliveryQueue::commit(Writes& w) {
  if (w.empty()) return;
  std::set<std::string> kept;
  auto written = deps_.store.db().transaction([&](Tx& tx) -> Status {
    // Upserts must come before the deletes: a delivery may fail in one pass and end in a later one
    // before the flush, and it then stands in both lists. The other way round, its row would stay
    // behind.
    for (const auto& p : w.pending) {
      auto done = tx.exec(
          "INSERT INTO delivery_pending (lane, seq, target, attempts, due_at) VALUES (?1, ?2, ?3, ?4, ?5)"
          " ON CONFLICT (lane, seq, target) DO UPDATE SET attempts = excluded.attempts, due_at = excluded.due_at",
          p.lane, p.seq, p.target, p.attempts, p.dueAt);
      if (!done) return tl::unexpected(done.error());
    }
    for (const auto& [lane, seq, target] : w.settled) {
      auto done =
          tx.exec("DELETE FROM delivery_pending WHERE lane = ?1 AND seq = ?2 AND target = ?3", lane, seq, target);
      if (!done) return tl::unexpected(done.error());
    }
    for (const auto& [lane, cursor] : w.cursors) {
      auto done = tx.exec(
          "INSERT INTO delivery_lanes (lane, cursor) VALUES (?1, ?2)"
          " ON CONFLICT (lane) DO UPDATE SET cursor = excluded.cursor",
          lane, cursor);
      if (!done) return tl::unexpected(done.error());
    }
    auto stored = tx.insertRows(
        "INSERT INTO delivery_attempts (channel_id, delivery_id, time, outcome, status, error, duration_ms, retry_at)",
        8, w.attempts.size(), [&](platform::sqlite::Stmt& stmt, size_t i, int first) {
          const auto& [lane, a] = w.attempts[i];
          kept.insert(lane);
          return stmt.bindFrom(first, lane, a.Delivery, a.Time, a.Outcome, a.Status, a.Error, a.DurationMs, a.RetryAt);
        });
    if (!stored) return stored;
    for (const auto& lane : kept) {
      // OFFSET 100 finds the 101st newest attempt, which goes together with all older ones. With
      // 100 or fewer the inner select is null and nothing is deleted.
      auto trimmed = tx.exec(
          "DELETE FROM delivery_attempts WHERE channel_id = ?1 AND id <= (SELECT id FROM delivery_attempts"
          " WHERE channel_id = ?1 ORDER BY id DESC LIMIT 1 OFFSET ?2)",
          lane, static_cast<int64_t>(kAttemptsKept));
      if (!trimmed) return tl::unexpected(trimmed.error());
    }
    if (w.cleanup) {
      // The slowest lane decides: with cursors at 40 and 55, notes up to 40 go, apart from those a
      // pending row still needs for its retry.
      auto dropped = tx.exec(
          "DELETE FROM delivery_notes WHERE seq <= (SELECT MIN(cursor) FROM delivery_lanes)"
          " AND seq NOT IN (SELECT seq FROM delivery_pending)");
      if (!dropped) return tl::unexpected(dropped.error());
    }
    return {};
  });
  if (!written) {
    // The pending rows are kept for the next pass; the cursors and attempts
    // are worked out again there. Meanwhile what is stored is behind, which
    // at worst sends a delivery again after a restart.
    platform::logf("delivery queue: {}", written.error().message);
    w.cursors.clear();
    w.attempts.clear();
    w.cleanup = false;
    return;
  }
  for (const auto& [key, cursor] : w.cursors) {
    // The cursor in memory follows only after the commit, so that after a failure flush() sees the
    // difference and writes it again.
    if (auto l = lanes_.find(key); l != lanes_.end()) l->second.cursor = cursor;
  }
  if (!w.attempts.empty()) {
    std::lock_guard lock(figuresMu_);
    // flush() took the unwritten attempts of all lanes, and record() runs on this same thread, so
    // none can have been added since.
    for (auto& [key, f] : figures_) f.unwritten = 0;
  }
  w = {};
}

std::shared_ptr<const std::vector<Channel>> DeliveryQueue::sweep() {
  // Read before the transaction: a change made meanwhile raises the version past this one, and the
  // next call to channels() reads the list anew.
  const uint64_t version = deps_.store.docsVersion();
  std::shared_ptr<const std::vector<Channel>> list;
  // The channels read through the transaction that deletes: a channel made
  // meanwhile is always among them.
  auto swept = deps_.store.db().transaction([&](Tx& tx) -> Status {
    auto listed = listOf<Channel>(tx, "channel");
    // A channel that does not decode hides the ones after it: delete nothing.
    if (!listed.status) return listed.status;
    const std::string ids = idsJSON(listed.items);
    // The lane with the empty key belongs to the page mails and has no channel, so it is left out
    // of each delete.
    for (const char* sql :
         {"DELETE FROM delivery_lanes WHERE lane <> '' AND lane NOT IN (SELECT value FROM json_each(?1))",
          "DELETE FROM delivery_pending WHERE lane <> '' AND lane NOT IN (SELECT value FROM json_each(?1))",
          "DELETE FROM delivery_attempts WHERE channel_id <> '' AND channel_id NOT IN (SELECT value FROM "
          "json_each(?1))"}) {
      if (auto done = tx.exec(sql, ids); !done) return tl::unexpected(done.error());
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
  // Memory is cleared only once the deletes have committed. Attempts of a removed lane may still
  // be in flight; settle() finds no lane for them and drops their outcomes.
  auto gone = [&](const std::string& key) { return !key.empty() && !known.contains(key); };
  std::erase_if(lanes_, [&](const auto& l) { return gone(l.first); });
  {
    std::lock_guard lock(mu_);
    std::erase_if(ready_, [&](const auto& r) { return gone(r.first); });
  }
  {
    std::lock_guard lock(figuresMu_);
    std::erase_if(figures_, [&](const auto& f) { return gone(f.first); });
    std::erase_if(knownLanes_, gone);
  }
  std::lock_guard lock(channelsMu_);
  channelsVersion_ = version;
  channels_ = list;
  return list;
}

// Called in the first pass of a new minute for a lane that went over its rate. On failure it
// returns with overRate still set and the waiting deliveries untouched, so the next pass tries
// again.
void DeliveryQueue::fold(const std::string& key, Lane& lane, int64_t now) {
  // Every delivery of the lane never tried, read to the end of what is
  // stored, by recipient: each recipient's become one digest of them. Those
  // in flight stay as they are, held by pending rows of their own once the
  // cursor passes them.
  while (lane.more) {
    const int64_t before = lane.loadedThrough;
    load(key, lane);
    // A failed read leaves `more` set without moving on; without this the loop would not end.
    if (lane.loadedThrough == before) break;
  }
  std::map<std::string, std::vector<Key>> groups;
  for (const auto& [k, item] : lane.waiting) {
    // A delivery already tried, or holding a pending row, keeps its own schedule and stays out of
    // the digest.
    if (item.attempts == 0 && !item.pending) groups[item.address].push_back(k);
  }
  // A digest of one would say less than the note itself, so a single delivery is sent as it is.
  std::erase_if(groups, [](const auto& g) { return g.second.size() < 2; });
  std::set<Key> folded;
  for (const auto& [address, keys] : groups) folded.insert(keys.begin(), keys.end());
  int64_t blocking = INT64_MAX;
  for (const auto& [k, item] : lane.waiting) {
    if (!item.pending && !folded.contains(k)) {
      blocking = k.first;
      break;
    }
  }
  const int64_t cursor = blocking == INT64_MAX ? lane.loadedThrough : blocking - 1;
  Staged staged;
  if (!folded.empty()) {
    auto done = deps_.store.db().transaction([&](Tx& tx) -> Status {
      for (const auto& [address, keys] : groups) {
        std::vector<Note> listed;
        for (const Key& k : keys) {
          // The digest names at most kDigestListed notes but is given the count of all of them,
          // including any that could not be read.
          if (listed.size() == kDigestListed) break;
          if (const auto& n = lane.waiting.at(k).note) listed.push_back(*n);
        }
        const Note digest = digestOf(listed, static_cast<int64_t>(keys.size()), now);
        if (auto s = stage(tx, digest, {{key, address}}, staged); !s) return s;
      }
      for (const auto& [k, pending] : lane.inFlight) {
        if (pending) continue;
        // With no attempts and a due time of 0, the row says only that this delivery has not
        // ended; after a restart it would be due at once.
        auto held = tx.exec(
            "INSERT INTO delivery_pending (lane, seq, target, attempts, due_at) VALUES (?1, ?2, ?3, 0, 0)"
            " ON CONFLICT (lane, seq, target) DO NOTHING",
            key, k.first, k.second);
        if (!held) return tl::unexpected(held.error());
      }
      auto moved = tx.exec(
          "INSERT INTO delivery_lanes (lane, cursor) VALUES (?1, ?2) ON CONFLICT (lane) DO UPDATE SET cursor = "
          "excluded.cursor",
          key, cursor);
      if (!moved) return tl::unexpected(moved.error());
      return {};
    });
    if (!done) {
      platform::logf("delivery queue: {}", done.error().message);
      return;
    }
    // Now that the rows exist, settle() must find the flag set, or it would leave them in the
    // table when the attempts end.
    for (auto& [k, pending] : lane.inFlight) pending = true;
    for (const Key& k : folded) {
      auto it = lane.waiting.find(k);
      record(key, it->second, Outcome::folded, Sent{}, 0, 0, now);
      {
        std::lock_guard lock(figuresMu_);
        --figures_[key].queued;
      }
      lane.waiting.erase(it);
    }
    lane.cursor = std::max(lane.cursor, cursor);
    lane.more = true;  // the digests
    // Only now that the digests are stored: this counts them as queued and wakes the lane to read
    // them.
    committed(staged);
  }
  // The new minute starts with its full allowance, of which each digest uses one like any other
  // delivery.
  lane.overRate = false;
  lane.minute = now / 60;
  lane.sentInMinute = 0;
}

void DeliveryQueue::startDue(int64_t now, const std::unordered_map<std::string, const Channel*>& byID, Writes& w) {
  if (deps_.stopping && deps_.stopping()) return;
  for (auto& [key, lane] : lanes_) {
    if (!lane.opened) continue;
    const Channel* channel = nullptr;
    if (!key.empty()) {
      auto found = byID.find(key);
      if (found == byID.end()) continue;
      channel = found->second;
    }
    // Past its window a delivery is given up, also while its channel is
    // disabled; one whose note cannot be read, at once. Looked for once a
    // second of the clock.
    for (auto it = lane.waiting.begin(); lane.checkedAt != now && it != lane.waiting.end();) {
      Item& item = it->second;
      if (item.note && now < item.created + kRetryWindow) {
        ++it;
        continue;
      }
      Sent why;
      why.error = item.note ? "not delivered within 24 hours" : "the queued note cannot be read";
      record(key, item, item.note ? Outcome::gaveUp : Outcome::failed, why, 0, 0, now);
      end(item, lane, w);
      it = lane.waiting.erase(it);
    }
    lane.checkedAt = now;
    // A disabled channel's deliveries wait until it is enabled again.
    if ((channel != nullptr && !channel->Enabled) || lane.heldUntil > now) {
      // Deliveries made ready earlier would otherwise be started by the next success, past the
      // hold or the disabling.
      recall(key, lane);
      continue;
    }
    const int64_t limit = channel != nullptr ? channel->MaxPerMinute : 0;
    // A lane over its rate is left to fold(), which resets the minute itself once the waiting
    // deliveries are folded.
    if (limit > 0 && !lane.overRate && lane.minute != now / 60) {
      lane.minute = now / 60;
      lane.sentInMinute = 0;
    }
    // Up to kChannelInFlight started, and for a webhook without a rate as
    // many more ready to go after the next successes.
    size_t ready = readyOf(key);
    // inFlight also holds those that are ready but not started: 6 in flight with 2 ready means 4
    // being sent.
    size_t sending = lane.inFlight.size() - ready;
    // Those made ready before go first, in their order.
    while (sending < kChannelInFlight && ready > 0) {
      std::optional<Ready> next;
      {
        std::lock_guard lock(mu_);
        auto r = ready_.find(key);
        // The callback of an attempt may have taken the last one since it was counted.
        if (r == ready_.end() || r->second.empty()) break;
        next = std::move(r->second.front());
        r->second.pop_front();
      }
      --ready;
      ++sending;
      launch(std::make_shared<Item>(std::move(next->item)), next->start);
    }
    // A mail lane or one with a rate has nothing made ready ahead, so it starts deliveries only
    // here.
    const bool handOn = limit == 0 && channel != nullptr && channel->Kind == "webhook";
    std::vector<Ready> readied;
    for (auto it = lane.waiting.begin(); it != lane.waiting.end();) {
      // With hand-on, a lane can thus have 4 being sent and 4 more ready.
      if (sending >= kChannelInFlight && (!handOn || ready + readied.size() >= kChannelInFlight)) break;
      // Passed over without stopping, as later deliveries may already be due.
      if (it->second.dueAt > now) {
        ++it;
        continue;
      }
      // The check above runs once a second, so a note loaded later in that same second can still
      // arrive here unreadable.
      if (!it->second.note) {
        Sent why;
        why.error = "the queued note cannot be read";
        record(key, it->second, Outcome::failed, why, 0, 0, now);
        end(it->second, lane, w);
        it = lane.waiting.erase(it);
        continue;
      }
      // With a limit of 30 the 31st due delivery ends up here. It and those behind it wait for the
      // next minute, when fold() gathers them.
      if (limit > 0 && lane.sentInMinute >= limit) {
        lane.overRate = true;
        break;
      }
      ++lane.sentInMinute;
      Item item = std::move(it->second);
      // Entered before the attempt begins, so that the cursor stays before this delivery and
      // settle() finds its pending flag.
      lane.inFlight.emplace(it->first, item.pending);
      it = lane.waiting.erase(it);
      Start start = deps_.send(item, channel);
      if (sending < kChannelInFlight) {
        ++sending;
        launch(std::make_shared<Item>(std::move(item)), start);
      } else {
        readied.push_back(Ready{std::move(item), std::move(start)});
      }
    }
    if (!readied.empty()) {
      std::lock_guard lock(mu_);
      auto& queue = ready_[key];
      for (auto& r : readied) queue.push_back(std::move(r));
    }
  }
}

// The callback may run on another thread, so it touches only ready_ and inbox_, under mu_, and
// leaves the lanes to the queue's thread. It uses `this`, so the queue must outlive its attempts.
void DeliveryQueue::launch(std::shared_ptr<Item> item, const Start& start) {
  const auto begun = SteadyClock::now();
  start([this, item, begun](Sent sent) {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - begun);
    std::optional<Ready> next;
    {
      std::lock_guard lock(mu_);
      // A success starts the next ready delivery without waiting for a pass. After a failure the
      // ready ones stay put for settle() to take back.
      if (sent.error.empty()) {
        if (auto r = ready_.find(item->lane); r != ready_.end() && !r->second.empty()) {
          next = std::move(r->second.front());
          r->second.pop_front();
        }
      }
      inbox_.push_back(Ended{*item, std::move(sent), took.count()});
    }
    cv_.notify_one();
    // Outside the lock, because starting an attempt may end up in this callback again, which locks
    // mu_ itself.
    if (next) launch(std::make_shared<Item>(std::move(next->item)), next->start);
  });
}

// Takes back what was made ready but not started. The deliveries return under their own keys and
// so keep their place in the order; they are removed from inFlight, which frees their places in
// the lane.
void DeliveryQueue::recall(const std::string& key, Lane& lane) {
  std::deque<Ready> back;
  {
    std::lock_guard lock(mu_);
    auto r = ready_.find(key);
    if (r == ready_.end()) return;
    back.swap(r->second);
  }
  for (auto& r : back) {
    const Key k{r.item.seq, r.item.target};
    lane.inFlight.erase(k);
    lane.waiting.emplace(k, std::move(r.item));
  }
}

size_t DeliveryQueue::readyOf(const std::string& key) {
  std::lock_guard lock(mu_);
  auto r = ready_.find(key);
  return r == ready_.end() ? 0 : r->second.size();
}

std::chrono::milliseconds DeliveryQueue::untilNext(int64_t now,
                                                   const std::unordered_map<std::string, const Channel*>& byID) const {
  int64_t next = INT64_MAX;
  for (const auto& [key, lane] : lanes_) {
    if (!lane.opened) continue;
    if (!key.empty()) {
      auto found = byID.find(key);
      if (found == byID.end() || !found->second->Enabled) continue;
    }
    // A lane that is full goes on when an attempt ends.
    if (lane.inFlight.size() >= kChannelInFlight) continue;
    if (lane.heldUntil > now) {
      next = std::min(next, lane.heldUntil);
    } else if (lane.overRate) {
      // A lane that went over its rate in minute 1, the seconds 60 to 119, goes on at second 120.
      next = std::min(next, (lane.minute + 1) * 60);
    } else {
      for (const auto& [k, item] : lane.waiting) {
        if (item.dueAt > now) next = std::min(next, item.dueAt);
      }
    }
  }
  // Even with nothing due, a pass runs each second, for the idle lanes to read on, the attempts to
  // be stored and the retry windows to be checked.
  constexpr std::chrono::milliseconds kMost{1000};
  if (next == INT64_MAX) return kMost;
  const auto at = platform::Time(std::chrono::seconds(next));
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at - deps_.clock.now());
  // The lower bound covers a time that has passed since `now` was read, which would otherwise give
  // a wait of zero or less.
  return std::clamp(left, std::chrono::milliseconds(1), kMost);
}

// ---- figures ----

std::vector<Attempt> DeliveryQueue::attempts(std::string_view lane) {
  std::lock_guard lock(figuresMu_);
  auto f = figures_.find(std::string(lane));
  if (f == figures_.end()) return {};
  // Kept oldest first and returned newest first.
  return {f->second.attempts.rbegin(), f->second.attempts.rend()};
}

int64_t DeliveryQueue::queued(std::string_view lane) {
  std::lock_guard lock(figuresMu_);
  auto f = figures_.find(std::string(lane));
  return f == figures_.end() ? 0 : f->second.queued;
}

std::vector<ChannelDeliveries> DeliveryQueue::figures() {
  // Called before figuresMu_ is taken, since it may read the database and staging would have to
  // wait meanwhile.
  auto list = channels();
  std::vector<ChannelDeliveries> out;
  std::lock_guard lock(figuresMu_);
  auto one = [&](const std::string& id, std::string name) {
    ChannelDeliveries d;
    d.Channel = std::move(name);
    if (auto f = figures_.find(id); f != figures_.end()) {
      d.Queued = f->second.queued;
      d.Counts = f->second.counts;
    }
    return d;
  };
  for (const Channel& c : *list) out.push_back(one(c.ID, c.Name));
  ChannelDeliveries pages = one("", std::string(kPagesLane));
  // The page mails appear only once there is something to show, unlike channels, which are listed
  // with zeros.
  if (pages.Queued > 0 || std::any_of(pages.Counts.begin(), pages.Counts.end(), [](uint64_t n) { return n > 0; })) {
    out.push_back(std::move(pages));
  }
  return out;
}

}  // namespace tolvern
