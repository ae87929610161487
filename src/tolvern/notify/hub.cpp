// The hub and its subscriber queues: registration, the non-blocking fan-out
// of one shared frame per message, and the stop of every stream.
#include "tolvern/notify/hub.h"

#include <algorithm>
#include <utility>

namespace tolvern {

std::shared_ptr<const Frame> Frame::of(const Message& m) {
  Message framed = m;
  framed.Event = "message";
  std::string json = platform::json::encode(platform::json::Ordered(framed));
  auto f = std::make_shared<Frame>();
  f->id = m.ID;
  f->sse.reserve(json.size() + m.ID.size() + 12);
  f->sse.append("id: ").append(m.ID).append("\ndata: ").append(json).append("\n\n");
  f->line = std::move(json);
  f->line.push_back('\n');
  return f;
}

bool Subscription::offer(const std::shared_ptr<const Frame>& frame) {
  {
    std::lock_guard lock(mu_);
    if (size_ == ring_.size()) {
      if (size_ == kCapacity) return false;
      std::vector<std::shared_ptr<const Frame>> grown(std::min(kCapacity, std::max<size_t>(4, 2 * size_)));
      for (size_t i = 0; i < size_; ++i) grown[i] = std::move(ring_[(head_ + i) % ring_.size()]);
      ring_ = std::move(grown);
      head_ = 0;
    }
    ring_[(head_ + size_) % ring_.size()] = frame;
    ++size_;
  }
  if (auto s = stream_.lock()) s->wake();
  return true;
}

std::shared_ptr<const Frame> Subscription::take() {
  std::lock_guard lock(mu_);
  if (size_ == 0) return nullptr;
  auto f = std::move(ring_[head_]);
  head_ = (head_ + 1) % ring_.size();
  --size_;
  return f;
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
  // One fan-out at a time: every queue of the topic sees the frames of two
  // publishes in the same order.
  std::lock_guard lock(mu_);
  auto it = subs_.find(std::string_view(m.Topic));
  if (it == subs_.end()) return;
  for (const auto& sub : it->second) sub->offer(frame);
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
}

size_t Hub::subscribers(std::string_view topic) {
  std::lock_guard lock(mu_);
  auto it = subs_.find(topic);
  return it == subs_.end() ? 0 : it->second.size();
}

}  // namespace tolvern
