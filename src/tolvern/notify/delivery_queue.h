// The delivery queue of the notify area. Every note for a channel (one row
// per webhook channel, one per address of a mail channel) and every page's
// mail is a row of `deliveries`, written in the transaction of what caused
// it, and sent from here: a few at a time per channel, in the order queued,
// the rest waiting in the database; failed attempts tried again by the rules
// of delivery.h; the outcome of each attempt kept (`delivery_attempts`, the
// last 100 per channel) and counted; past a channel's maxPerMinute, what
// waits folded into one digest per minute.
//
// A row is deleted only once its delivery has ended, after the attempt's
// answer came: a process killed meanwhile sends, when it starts again, every
// delivery it had not finished, and also those whose answer had come but
// was not yet recorded (at least once; each carries the same id every time,
// so a receiver drops a repeat by it). A lane (the deliveries of one
// channel, or of the page mails) holds in memory the in-flight ones and a
// window of those next in line, read in order (`seq` never goes back).
//
// After a retryable failure a lane starts nothing new until that delivery's
// retry time (a success releases it): a channel that is down is asked a few
// times per retry, not once per waiting note. A disabled channel's
// deliveries wait, a deleted channel's are removed, and one not delivered
// within kRetryWindow of being queued is given up.
//
// The queue's own work (its reads and writes, the decisions) runs on one
// thread of its own, started by start(); the attempts run on the outbound
// loop, whose callbacks only hand their outcome over. Without start(), a
// test runs the passes itself with runOnce(), on its own clock.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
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
    int64_t seq = 0;
    std::string id;
    std::string channelID;  // "" for the mail of a page
    std::string address;    // a mail's recipient; "" for a webhook
    int64_t noteID = 0;
    std::shared_ptr<const Note> note;
    int64_t created = 0;   // Unix seconds, when queued
    int64_t attempts = 0;  // failed attempts so far
    int64_t dueAt = 0;     // Unix seconds; no attempt before
  };
  // Where one delivery of a note goes.
  struct Target {
    std::string channelID;  // "" for the mail of a page
    std::string address;    // a mail's recipient; "" for a webhook
  };
  // Sends one delivery, to its channel (null for the mail of a page), and
  // calls `done` once with what came of it, on any thread; it must not
  // block.
  using Send = std::function<void(const Item& item, const Channel* channel, std::function<void(Sent)> done)>;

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

  // Inside the caller's transaction: the note, once, and one delivery of it
  // per target, in order. The lanes to wake once the transaction has
  // committed are added to `lanes`.
  platform::Status stage(platform::sqlite::Pool::Tx& tx, const Note& note, const std::vector<Target>& targets,
                         std::set<std::string>& lanes);
  // Tells the queue that these lanes have new rows (after their commit).
  void wake(const std::set<std::string>& lanes);

  // The stored channels, decoded once per change of the documents: read
  // through the transaction, or on a reader. A channel that fails to decode
  // ends the list there.
  std::shared_ptr<const std::vector<Channel>> channels(platform::sqlite::Pool::Tx& tx);
  std::shared_ptr<const std::vector<Channel>> channels();

  // The queue's thread: passes whenever an outcome or new rows come in, and
  // at least once a second for retry times and minutes. Starting twice, or
  // after stop(), does nothing.
  void start();
  // Ends the thread after a last pass that records the outcomes that came in
  // and starts nothing.
  void stop();
  // One pass: records the outcomes that came in (one transaction), removes
  // the deliveries of deleted channels, folds what passed a channel's rate,
  // reads the next deliveries of lanes running low, and starts what is due.
  void runOnce() { pass(true); }

  // A channel's last kAttemptsKept attempts, newest first ("" for the page
  // mails).
  platform::Result<std::vector<Attempt>> attempts(std::string_view channelID);
  // The deliveries of a channel not yet ended.
  platform::Result<int64_t> queued(std::string_view channelID);
  // Every channel's figures by name, then the page mails' ("pages by email")
  // when they have any; failed reads count as nothing.
  std::vector<ChannelDeliveries> figures();

 private:
  // One attempt that came to an end.
  struct Ended {
    std::string lane;
    Item item;
    Sent sent;
    int64_t durationMs = 0;
  };
  // The writes a pass has planned, done in one transaction.
  struct Writes {
    std::vector<std::pair<int64_t, int64_t>> removed;  // seq, note id
    struct Retry {
      int64_t seq, attempts, dueAt;
    };
    std::vector<Retry> retried;
    std::vector<std::pair<std::string, Attempt>> attempts;  // lane, attempt
    [[nodiscard]] bool empty() const { return removed.empty() && retried.empty() && attempts.empty(); }
  };
  struct Lane {
    std::map<int64_t, Item> waiting;  // read and not in flight, by seq
    std::set<int64_t> inFlight;       // seqs
    int64_t loadedThrough = 0;        // every row up to this seq has been read
    bool more = false;                // rows after loadedThrough may be stored
    int64_t heldUntil = 0;            // Unix seconds; nothing new starts before
    int64_t minute = -1;              // the minute (Unix seconds / 60) of sentInMinute
    int64_t sentInMinute = 0;
    bool overRate = false;  // met its maxPerMinute: what waits goes into the next minute's digest
  };

  void pass(bool startDue);
  void recover();
  void settle(Ended& e, int64_t now, const Channel* channel, Writes& w);
  void record(const std::string& lane, const Item& item, Outcome o, const Sent& sent, int64_t durationMs,
              int64_t retryAt, int64_t now, Writes& w);
  void commit(Writes& w);
  // Removes the rows, attempts and lanes of channels that are gone, by the
  // channels read in its own transaction, which it gives (null when it
  // could not sweep).
  std::shared_ptr<const std::vector<Channel>> sweep();
  void fold(const std::string& key, Lane& lane, int64_t now, Writes& w);
  void load(const std::string& key, Lane& lane);
  void startDue(int64_t now, const std::unordered_map<std::string, const Channel*>& byID, Writes& w);
  void count(const std::string& lane, Outcome o, uint64_t n = 1);
  // The time of the next pass a timer calls for, from `now`.
  std::chrono::milliseconds untilNext(int64_t now, const std::unordered_map<std::string, const Channel*>& byID) const;

  Deps deps_;
  bool recovered_ = false;
  std::map<std::string, Lane> lanes_;  // the pass's own: one pass at a time
  Writes unwritten_;                   // a failed commit's, for the next pass
  uint64_t sweptVersion_ = ~uint64_t{0};  // the documents' version of the last sweep
  // The notes of the deliveries in memory, shared by every lane that holds one.
  std::unordered_map<int64_t, std::weak_ptr<const Note>> notes_;
  std::chrono::milliseconds wait_{1000};

  std::mutex mu_;  // guards the four below
  std::condition_variable cv_;
  std::vector<Ended> inbox_;
  std::set<std::string> wakes_;
  bool stopped_ = false;
  std::thread thread_;

  std::mutex channelsMu_;  // guards the two below
  uint64_t channelsVersion_ = ~uint64_t{0};
  std::shared_ptr<const std::vector<Channel>> channels_;

  std::mutex figuresMu_;
  std::unordered_map<std::string, std::array<uint64_t, kOutcomes.size()>> counts_;
};

}  // namespace tolvern
