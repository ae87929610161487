// The frames of one topic stream in the order its connection writes them.
#include "tolvern/topics/stream.h"

#include <algorithm>

#include "tolvern/store/ids.h"

namespace tolvern {

void TopicStream::setReplay(std::vector<Message> first, Pages more) {
  std::lock_guard lock(mu_);
  more_ = std::move(more);
  replayed_.clear();
  takePage(std::move(first));
  // Comes after takePage, which clears reading_ on an empty page; in the other order, an empty
  // first page would cancel the pages still to come.
  reading_ = static_cast<bool>(more_.read);
}

void TopicStream::takePage(std::vector<Message> page) {
  if (page.empty()) reading_ = false;
  page_ = std::move(page);
  pageAt_ = 0;
}

void TopicStream::fetchLocked(std::unique_lock<std::mutex>& lock) {
  if (fetching_) return;
  // Stays set until the page is in, so more_.read never runs twice at once although it is called
  // without mu_.
  fetching_ = true;
  auto keep = weak_from_this().lock();
  if (!keep || !more_.offThread) {
    lock.unlock();
    auto page = more_.read();
    lock.lock();
    takePage(std::move(page));
    fetching_ = false;
    return;
  }
  // The captured keep holds the stream alive until the read is done.
  more_.offThread([keep] {
    auto page = keep->more_.read();
    {
      std::lock_guard relock(keep->mu_);
      keep->takePage(std::move(page));
      keep->fetching_ = false;
    }
    // A next() that found no page returned nothing, so the connection has to be woken to pull this
    // one.
    if (auto s = keep->stream.lock()) s->wake();
  });
}

std::optional<platform::http::Chunk> TopicStream::next() {
  {
    std::unique_lock lock(mu_);
    if (pageAt_ == page_.size() && reading_) fetchLocked(lock);
    if (pageAt_ < page_.size()) {
      Message m = std::move(page_[pageAt_++]);
      if (pageAt_ == page_.size()) {
        // The swap frees the vector's memory, where clear() would keep its capacity.
        std::vector<Message>().swap(page_);
        pageAt_ = 0;
        // The next page is read while this one's frames go out.
        if (reading_) fetchLocked(lock);
      }
      lock.unlock();
      replayed_.push_back(m.ID);
      return Frame::text(std::move(m), sse_);
    }
    if (reading_) return std::nullopt;  // woken when the page is in
  }
  if (!greeted_) {
    greeted_ = true;
    // No ids are added after this point, so one sort serves every binary_search below.
    std::sort(replayed_.begin(), replayed_.end());
    if (poll_) {
      if (auto s = stream.lock()) s->close();
      return std::nullopt;
    }
    return control("open");
  }
  if (!sub) return std::nullopt;
  while (auto f = sub->take()) {
    if (!replayed_.empty() && std::binary_search(replayed_.begin(), replayed_.end(), f->id)) continue;
    // The view points into the shared frame, not into f, so moving f leaves it valid.
    std::string_view bytes = sse_ ? f->sse : f->line;
    return platform::http::Chunk(std::move(f), bytes);
  }
  return std::nullopt;
}

std::string TopicStream::keepalive() { return control("keepalive"); }

std::string TopicStream::control(std::string_view event) {
  // Event stream clients ignore lines that start with a colon.
  if (sse_) return event == "open" ? ": connected\n\n" : ": keepalive\n\n";
  auto j = platform::json::Ordered{
      {"event", std::string(event)}, {"id", newID()}, {"time", unixNow_()}, {"topic", topic_}};
  return platform::json::encode(j) + "\n";
}

}  // namespace tolvern
