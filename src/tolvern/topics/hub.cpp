// The hub and its subscriber queues: registration, the non-blocking fan-out
// of one shared frame per message, the waker, and the stop of every stream.
#include "tolvern/topics/hub.h"

#include <algorithm>
#include <utility>

namespace tolvern {

namespace {

std::string sseFrame(std::string_view id, std::string_view json) {
  std::string out;
  out.reserve(id.size() + json.size() + 12);
  out.append("id: ").append(id).append("\ndata: ").append(json).append("\n\n");
  return out;
}

std::string messageJSON(Message m) {
  m.Event = "message";
  return platform::json::encode(platform::json::Ordered(m));
}

}  // namespace

std::shared_ptr<const Frame> Frame::of(Message m) {
  auto f = std::make_shared<Frame>();
  f->id = m.ID;
  f->line = messageJSON(std::move(m));
  f->sse = sseFrame(f->id, f->line);
  f->line.push_back('\n');
  return f;
}

std::string Frame::text(Message m, bool sse) {
  std::string id = m.ID;
  std::string json = messageJSON(std::move(m));
  if (sse) return sseFrame(id, json);
  json.push_back('\n');
  return json;
}

bool Subscription::offer(const std::shared_ptr<const Frame>& frame) {
  std::lock_guard lock(mu_);
  if (size_ == kCapacity) return false;
  if (size_ == 0) {
    first_ = frame;
    size_ = 1;
    return true;
  }
  // Behind first_ (when it is still there) and what the ring holds.
  const size_t inRing = size_ - (first_ ? 1 : 0);
  if (inRing == ring_.size()) {
    std::vector<std::shared_ptr<const Frame>> grown(std::min(kCapacity, std::max<size_t>(4, 2 * inRing)));
    for (size_t i = 0; i < inRing; ++i) grown[i] = std::move(ring_[(head_ + i) % ring_.size()]);
    ring_ = std::move(grown);
    head_ = 0;
  }
  ring_[(head_ + inRing) % ring_.size()] = frame;
  ++size_;
  return true;
}

void Subscription::wake() const {
  if (auto s = stream_.lock()) s->wake();
}

std::shared_ptr<const Frame> Subscription::take() {
  std::lock_guard lock(mu_);
  if (size_ == 0) return nullptr;
  --size_;
  if (first_) return std::move(first_);
  auto f = std::move(ring_[head_]);
  head_ = (head_ + 1) % ring_.size();
  return f;
}

Hub::Hub() : waker_([this](std::stop_token stop) { runWaker(stop); }) {}

Hub::~Hub() { stopWaker(); }

// Once: close() and the destructor may both get here.
void Hub::stopWaker() {
  std::call_once(wakerStopped_, [this] {
    waker_.request_stop();
    waker_.join();
  });
}

void Hub::runWaker(const std::stop_token& stop) {
  std::vector<std::shared_ptr<Subscription>> batch;
  for (;;) {
    {
      std::unique_lock lock(wakeMu_);
      if (!wakeCv_.wait(lock, stop, [this] { return !toWake_.empty(); })) return;
      batch.swap(toWake_);
    }
    for (const auto& sub : batch) {
      // Cleared first: a frame offered from here on lists the queue again.
      sub->wakePending_.store(false);
      sub->wake();
    }
    batch.clear();
  }
}

std::shared_ptr<Subscription> Hub::subscribe(std::string_view topic, std::weak_ptr<platform::http::Stream> stream) {
  auto sub = std::make_shared<Subscription>(std::string(topic), std::move(stream));
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      auto& list = subs_.try_emplace(sub->topic_).first->second;
      sub->slot_ = list.size();
      list.push_back(sub);
      return sub;
    }
  }
  if (auto s = sub->stream_.lock()) s->close();
  return sub;
}

void Hub::cancel(const std::shared_ptr<Subscription>& sub) {
  std::lock_guard lock(mu_);
  if (sub->slot_ == Subscription::kNoSlot) return;
  auto it = subs_.find(sub->topic_);
  auto& list = it->second;
  // Swap with the last so that removal costs the same for any number of
  // subscribers.
  size_t at = std::exchange(sub->slot_, Subscription::kNoSlot);
  if (at + 1 != list.size()) {
    list[at] = std::move(list.back());
    list[at]->slot_ = at;
  }
  list.pop_back();
  if (list.empty()) subs_.erase(it);
}

void Hub::publish(const Message& m) {
  {
    std::lock_guard lock(mu_);
    if (!subs_.contains(std::string_view(m.Topic))) return;
  }
  // Encoded once, outside the lock, and only when someone listens.
  auto frame = Frame::of(m);
  // The queues that took the frame and are not on the waker's list yet.
  std::vector<std::shared_ptr<Subscription>> wake;
  {
    // One fan-out at a time: every queue of the topic sees the frames of two
    // publishes in the same order.
    std::lock_guard lock(mu_);
    auto it = subs_.find(std::string_view(m.Topic));
    if (it == subs_.end()) return;
    for (const auto& sub : it->second)
      if (sub->offer(frame) && !sub->wakePending_.exchange(true)) wake.push_back(sub);
  }
  if (wake.empty()) return;
  {
    std::lock_guard lock(wakeMu_);
    if (toWake_.empty()) {
      toWake_.swap(wake);
    } else {
      toWake_.insert(toWake_.end(), std::make_move_iterator(wake.begin()), std::make_move_iterator(wake.end()));
    }
  }
  wakeCv_.notify_one();
}

void Hub::close() {
  std::vector<std::shared_ptr<platform::http::Stream>> streams;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& [topic, list] : subs_) {
      for (const auto& sub : list)
        if (auto s = sub->stream_.lock()) streams.push_back(std::move(s));
    }
  }
  for (const auto& s : streams) s->close();
  stopWaker();
}

size_t Hub::subscribers(std::string_view topic) {
  std::lock_guard lock(mu_);
  auto it = subs_.find(topic);
  return it == subs_.end() ? 0 : it->second.size();
}

}  // namespace tolvern
