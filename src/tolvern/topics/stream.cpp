// The frames of one topic stream in the order its connection writes them.
#include "tolvern/topics/stream.h"

#include <algorithm>

#include "tolvern/store/ids.h"

namespace tolvern {

void TopicStream::setReplay(std::vector<Message> replay) {
  replay_ = std::move(replay);
  next_ = 0;
  replayed_.clear();
  replayed_.reserve(replay_.size());
  for (const auto& m : replay_) replayed_.push_back(m.ID);
  std::sort(replayed_.begin(), replayed_.end());
}

std::optional<std::string> TopicStream::next() {
  if (next_ < replay_.size()) {
    Message m = std::move(replay_[next_]);
    if (++next_ == replay_.size()) {
      replay_ = {};  // all handed out: release it
      next_ = 0;
    }
    return Frame::text(std::move(m), sse_);
  }
  if (!greeted_) {
    greeted_ = true;
    if (poll_) {
      if (auto s = stream.lock()) s->close();
      return std::nullopt;
    }
    return control("open");
  }
  if (!sub) return std::nullopt;
  while (auto f = sub->take()) {
    if (!replayed_.empty() && std::binary_search(replayed_.begin(), replayed_.end(), f->id)) continue;
    return sse_ ? f->sse : f->line;
  }
  return std::nullopt;
}

std::string TopicStream::keepalive() { return control("keepalive"); }

std::string TopicStream::control(std::string_view event) {
  if (sse_) return event == "open" ? ": connected\n\n" : ": keepalive\n\n";
  auto j = platform::json::Ordered{
      {"event", std::string(event)}, {"id", newID()}, {"time", unixNow_()}, {"topic", topic_}};
  return platform::json::encode(j) + "\n";
}

}  // namespace tolvern
