// The delivery queue of the notify area. Every note for channels, and every
// page's mail, is one row of `delivery_notes`, written in the transaction of
// what caused it, naming its targets (a webhook channel, an address of a
// mail channel, a page's address); each target is one delivery of it. They
// are sent from here: per lane (the deliveries of one channel, or the page
// mails) a few at a time, in the order of the notes, the rest waiting in the
// database; failed attempts tried again by the rules of delivery.h; the
// outcome of every attempt kept (the last 100 per channel) and counted;
// past a channel's maxPerMinute, what waits folded into one digest a minute.
//
// What a lane has done is its cursor (`delivery_lanes`): every delivery of
// it in the notes up to the cursor has ended, or waits for a retry in
// `delivery_pending`. The cursor moves on only once an attempt's answer came
// (or a delivery was given up or folded): a process killed meanwhile sends,
// when it starts again, every delivery it had not finished, and also those
// whose answer had come but was not yet recorded, which a busy queue does
// for the passes of up to 10 ms at once (at least once; a delivery carries
// the same id every time, so a receiver drops a repeat by it). A note is
// deleted once every lane's cursor has passed it. A healthy delivery costs
// no write of its own: a write records how far each lane got in one
// statement per lane.
//
// After a retryable failure a lane starts nothing new until that delivery's
// retry time (a success releases it): a channel that is down is asked a few
// times per retry, not once per waiting note. A disabled channel's
// deliveries wait, a deleted channel's are dropped (from the queue's next
// pass on), and one not delivered within kRetryWindow of being queued is
// given up.
//
// The queue's own work (its reads and writes, the decisions) runs on one
// thread of its own, started by start(); the attempts run on the outbound
// loop, whose callbacks hand their outcome over and, after a success, start
// the next delivery of the webhook's lane that the queue made ready for it
// (no more than kChannelInFlight wait so), so that a busy lane does not
// wait for the queue's thread between two deliveries. Without start(), a
// test runs the passes itself with runOnce(), on its own clock.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/result.h"
#include "platform/sqlite.h"
#include "tolvern/notify/channel.h"
#include "tolvern/notify/delivery.h"
#include "tolvern/notify/note.h"
#include "tolvern/store/store.h"

namespace tolvern {

class DeliveryQueue {
 public:
  // One queued delivery as it is sent.
  struct Item {
    int64_t seq = 0;                   // its note's place in the queue
    int target = 0;                    // its place among the note's targets
    std::string id;                    // the note's id, "-" and `target`: the same on every attempt
    std::string lane;                  // the channel's id; "" for the mail of a page
    std::string address;               // a mail's recipient; "" for a webhook
    std::shared_ptr<const Note> note;  // null when the stored note does not decode
    int64_t created = 0;               // Unix seconds, when queued
    int64_t attempts = 0;              // failed attempts so far
    int64_t dueAt = 0;                 // Unix seconds; no attempt before
    bool pending = false;              // held by its row in delivery_pending, not by the lane's cursor
  };
  // Where one delivery of a note goes.
  struct Target {
    std::string channelID;  // "" for the mail of a page
    std::string address;    // a mail's recipient; "" for a webhook
  };
  // What a transaction staged, for the call after its commit.
  struct Staged {
    std::map<std::string, int64_t> lanes;  // lane -> deliveries
    std::set<std::string> opened;          // lanes whose row the transaction made
  };
  // One delivery ready to go: it starts it and calls `done` once with what
  // came of it, on any thread; neither may block.
  using Start = std::function<void(std::function<void(Sent)> done)>;
  // Makes the delivery of an item to its channel (null for the mail of a
  // page) ready to go, its request rendered.
  using Send = std::function<Start(const Item& item, const Channel* channel)>;

  struct Deps {
    Store& store;
    const platform::Clock& clock;
    Send send;
    // True once the outbound loop is shutting down: nothing more starts, and
    // an attempt that fails then is not counted (it is sent after the start).
    std::function<bool()> stopping;
  };
  explicit DeliveryQueue(Deps deps) : deps_(std::move(deps)) {}
  ~DeliveryQueue() { stop(); }
  DeliveryQueue(const DeliveryQueue&) = delete;
  DeliveryQueue& operator=(const DeliveryQueue&) = delete;

  // Inside the caller's transaction: the note, once, with one delivery of it
  // per target, in order; what it staged is added to `into`.
  platform::Status stage(platform::sqlite::Pool::Tx& tx, const Note& note, const std::vector<Target>& targets,
                         Staged& into);
  // Once the transaction has committed: counts the deliveries and wakes
  // their lanes.
  void committed(const Staged& staged);

  // The stored channels, decoded once per change of the documents: read
  // through the transaction, or on a reader. A channel that fails to decode
  // ends the list there.
  std::shared_ptr<const std::vector<Channel>> channels(platform::sqlite::Pool::Tx& tx);
  std::shared_ptr<const std::vector<Channel>> channels();

  // Reads what an earlier run left (the lanes, their retries, counts and
  // attempts), then starts the queue's thread: passes whenever an outcome
  // or new deliveries come in, and at least once a second for retry times
  // and minutes. Starting twice, or after stop(), does nothing.
  void start();
  // Ends the thread after a last pass that records the outcomes that came in
  // and starts nothing.
  void stop();
  // One pass: records the outcomes that came in, drops the deliveries of
  // deleted channels, folds what passed a channel's rate, reads the next
  // deliveries of lanes running low, starts what is due, and writes how far
  // each lane got (one transaction). The thread, when busy, writes once for
  // the passes of up to 10 ms.
  void runOnce() {
    pass(true);
    flush(false);
  }

  // A channel's last kAttemptsKept attempts, newest first ("" for the page
  // mails).
  std::vector<Attempt> attempts(std::string_view lane);
  // The deliveries of a lane not yet ended.
  int64_t queued(std::string_view lane);
  // Every channel's figures by name, then the page mails' ("pages by email")
  // when they have any.
  std::vector<ChannelDeliveries> figures();

 private:
  using Key = std::pair<int64_t, int>;  // seq, target
  // One stored note as read, shared by every lane that holds a delivery of it.
  struct Stored {
    int64_t seq = 0;
    std::string id;
    int64_t created = 0;
    std::shared_ptr<const Note> note;
    std::vector<std::pair<std::string, std::string>> targets;  // lane, address
  };
  // One attempt that came to an end.
  struct Ended {
    Item item;
    Sent sent;
    int64_t durationMs = 0;
  };
  // A delivery made ready to go after the next success of its lane.
  struct Ready {
    Item item;
    Start start;
  };
  // The writes of a pass, in one transaction.
  struct Writes {
    struct Pending {
      std::string lane;
      int64_t seq;
      int target;
      int64_t attempts, dueAt;
    };
    std::vector<Pending> pending;                                // rows to write
    std::vector<std::tuple<std::string, int64_t, int>> settled;  // pending rows ended
    std::vector<std::pair<std::string, int64_t>> cursors;        // lane, cursor
    std::vector<std::pair<std::string, Attempt>> attempts;       // to keep
    bool cleanup = false;                                        // drop the notes every lane passed
    [[nodiscard]] bool empty() const {
      return pending.empty() && settled.empty() && cursors.empty() && attempts.empty() && !cleanup;
    }
  };
  struct Lane {
    bool opened = false;           // its cursor and retries are read
    std::map<Key, Item> waiting;   // read and not in flight
    std::map<Key, bool> inFlight;  // started or ready (ready_) -> pending
    int64_t cursor = 0;            // as stored
    int64_t loadedThrough = 0;     // every note up to this seq has been read
    bool more = false;             // notes after loadedThrough may be stored
    std::chrono::steady_clock::time_point lastRead{};
    int64_t heldUntil = 0;  // Unix seconds; nothing new starts before
    int64_t minute = -1;    // the minute (Unix seconds / 60) of sentInMinute
    int64_t sentInMinute = 0;
    bool overRate = false;   // met its maxPerMinute: what waits goes into the next minute's digest
    int64_t checkedAt = -1;  // the second its waiting deliveries were last looked at for their window
  };
  // The figures of a lane, which other threads read.
  struct Figures {
    std::array<uint64_t, kOutcomes.size()> counts{};
    int64_t queued = 0;
    std::deque<Attempt> attempts;  // the last kAttemptsKept, oldest first
    size_t unwritten = 0;          // the newest of them not yet stored
  };

  // A pass without its writes, and the writes of the passes since the last.
  void pass(bool startDue);
  void flush(bool final);
  void recover();
  Lane& lane(const std::string& key);
  void open(const std::string& key, Lane& lane);
  std::shared_ptr<const Stored> decode(int64_t seq, std::string_view id, std::string_view body,
                                       std::string_view targets, int64_t created);
  Item itemOf(const std::shared_ptr<const Stored>& s, int target, const std::string& key) const;
  void settle(Ended& e, int64_t now, const Channel* channel, Writes& w);
  void end(const Item& item, Lane& lane, Writes& w);
  void record(const std::string& lane, const Item& item, Outcome o, const Sent& sent, int64_t durationMs,
              int64_t retryAt, int64_t now);
  void commit(Writes& w);
  std::shared_ptr<const std::vector<Channel>> sweep();
  void fold(const std::string& key, Lane& lane, int64_t now);
  void load(const std::string& key, Lane& lane);
  int64_t cursorOf(const Lane& lane) const;
  void startDue(int64_t now, const std::unordered_map<std::string, const Channel*>& byID, Writes& w);
  // Starts a delivery; its end is handed to the inbox, and after a success
  // the lane's next ready delivery starts.
  void launch(std::shared_ptr<Item> item, const Start& start);
  // Takes the ready deliveries of a lane back to wait.
  void recall(const std::string& key, Lane& lane);
  size_t readyOf(const std::string& key);
  std::chrono::milliseconds untilNext(int64_t now, const std::unordered_map<std::string, const Channel*>& byID) const;

  Deps deps_;
  bool recovered_ = false;
  std::map<std::string, Lane> lanes_;                 // the pass's own: one pass at a time
  Writes writes_;                                     // of the passes since the last flush, and a failed flush's
  uint64_t sweptVersion_ = ~uint64_t{0};              // the documents' version of the last sweep
  std::chrono::steady_clock::time_point lastKept_{};  // of attempts and of the notes' cleanup
  std::unordered_map<int64_t, std::weak_ptr<const Stored>> notes_;  // the notes of the items in memory
  std::chrono::milliseconds wait_{1000};

  std::mutex mu_;  // guards the five below
  std::condition_variable cv_;
  std::vector<Ended> inbox_;
  std::unordered_map<std::string, std::deque<Ready>> ready_;  // by lane
  std::set<std::string> wakes_;
  bool stopped_ = false;
  std::thread thread_;

  std::mutex channelsMu_;  // guards the two below
  uint64_t channelsVersion_ = ~uint64_t{0};
  std::shared_ptr<const std::vector<Channel>> channels_;

  std::mutex figuresMu_;   // guards the three below
  bool counting_ = false;  // false until recover() has counted what is stored
  std::unordered_map<std::string, Figures> figures_;
  std::set<std::string> knownLanes_;  // lanes with a stored row
};

}  // namespace tolvern
