// The hub: the in-process registry of live topic subscribers. Publish hands
// every stored message to it, and it offers the message to each subscriber
// queue of the topic without ever waiting: a full queue drops the message for
// that subscriber alone, so a subscriber that stops reading never slows a
// publisher or the other subscribers.
//
// A message is encoded once per publish into a Frame that every subscriber
// shares; a queue holds only references to frames. Each queue belongs to one
// stream, whose connection is woken when the queue gains a frame and takes
// frames out on its own thread. The offers of one publish happen under the
// hub's lock, so every queue sees the frames of a topic in one order. Waking
// a stream costs far more than an offer, so the publisher leaves the wakes to
// the hub's one waker thread and pays only an offer per subscriber (a few
// hundred microseconds for ten thousand); a queue is on the waker's list at
// most once, which bounds that list by the number of subscribers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/http.h"
#include "tolvern/topics/message.h"

namespace tolvern {

// A message as the two stream modes write it, "event" set to "message".
struct Frame {
  std::string id;
  std::string sse;   // "id: <id>\ndata: <json>\n\n"
  std::string line;  // "<json>\n"

  static std::shared_ptr<const Frame> of(Message m);
  // The frame of one mode alone.
  static std::string text(Message m, bool sse);
};

// A subscriber queue: first in, first out, room for kCapacity frames. Safe
// from any thread; it has one reader, its stream.
class Subscription {
 public:
  static constexpr size_t kCapacity = 64;

  Subscription(std::string topic, std::weak_ptr<platform::http::Stream> stream)
      : topic_(std::move(topic)), stream_(std::move(stream)) {}

  // Queues the frame; false, and nothing queued, when the queue is full.
  // Never waits.
  bool offer(const std::shared_ptr<const Frame>& frame);
  // Tells the stream that its queue has frames.
  void wake() const;
  // The oldest queued frame, or null when the queue is empty.
  std::shared_ptr<const Frame> take();

 private:
  friend class Hub;

  const std::string topic_;
  const std::weak_ptr<platform::http::Stream> stream_;

  std::mutex mu_;  // guards first_, ring_, head_, size_
  // The oldest frame when it came to an empty queue: a subscriber that
  // keeps up holds one frame at a time and never allocates. The frames that
  // come while it is taken wait in ring_, which grows by doubling up to
  // kCapacity, so an idle subscriber costs no slots.
  std::shared_ptr<const Frame> first_;
  std::vector<std::shared_ptr<const Frame>> ring_;
  size_t head_ = 0;
  size_t size_ = 0;  // first_ included

  // Under the hub's mu_: the place in its topic's list, or kNoSlot.
  static constexpr size_t kNoSlot = static_cast<size_t>(-1);
  size_t slot_ = kNoSlot;

  // Set while the queue is on the waker's list.
  std::atomic<bool> wakePending_{false};
};

class Hub {
 public:
  Hub();
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // A new queue registered under `topic`, feeding and waking `stream`. Once
  // the hub is closed the queue is not registered and the stream is closed.
  std::shared_ptr<Subscription> subscribe(std::string_view topic, std::weak_ptr<platform::http::Stream> stream);
  // Unregisters the queue; cancelling again does nothing. The queue itself
  // stays readable.
  void cancel(const std::shared_ptr<Subscription>& sub);
  // Offers the message to every queue of its topic, in no particular order,
  // and leaves the wakes to the waker.
  void publish(const Message& m);
  // Closes every registered stream, refuses new subscriptions and stops the
  // waker (a closed stream needs no wake): the server's stop.
  void close();

  // The number of queues registered under `topic`.
  [[nodiscard]] size_t subscribers(std::string_view topic);

 private:
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  void runWaker(const std::stop_token& stop);
  void stopWaker();

  std::mutex mu_;  // guards subs_ and closed_, and every queue's slot_
  std::unordered_map<std::string, std::vector<std::shared_ptr<Subscription>>, NameHash, std::equal_to<>> subs_;
  bool closed_ = false;

  std::mutex wakeMu_;  // guards toWake_; never held with mu_
  std::condition_variable_any wakeCv_;
  std::vector<std::shared_ptr<Subscription>> toWake_;  // each queue at most once
  std::once_flag wakerStopped_;
  std::jthread waker_;  // last: started once everything above exists
};

}  // namespace tolvern
