// The state of one open topic stream: what its connection writes, in order.
// First the replayed messages one at a time, then the greeting (or, for a
// poll, the end of the reply), then live frames from its subscriber queue,
// skipping those the replay already wrote; keepalives in between. The
// connection pulls from it on its own thread; nothing here blocks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.h"
#include "tolvern/topics/hub.h"
#include "tolvern/topics/topics.h"

namespace tolvern {

class TopicStream : public std::enable_shared_from_this<TopicStream> {
 public:
  // `sse` selects the event stream, else JSON lines; `poll` ends the reply
  // after the replay. `unixNow` is the server's clock, for the time of
  // control frames.
  TopicStream(std::function<int64_t()> unixNow, std::string topic, bool sse, bool poll)
      : unixNow_(std::move(unixNow)), topic_(std::move(topic)), sse_(sse), poll_(poll) {}

  // Set by the handler before it returns; after that only the connection's
  // thread uses the stream state.
  std::shared_ptr<Subscription> sub;  // none for a poll
  std::weak_ptr<platform::http::Stream> stream;

  // Where the pages after the first come from: `read` gives the next page
  // (empty once the replay is over) and may block, so it runs through
  // `offThread`, which runs a job away from the connection's thread. No
  // `read`: the first page is the whole replay.
  struct Pages {
    std::function<std::vector<Message>()> read;
    std::function<void(std::function<void()>)> offThread;
  };

  // The messages to write before the greeting, oldest first: `first`, then
  // the pages of `more`, each read once the one before has been handed out.
  // Their ids are remembered for the life of the stream: a message published
  // between the subscription and its page's query is in both.
  void setReplay(std::vector<Message> first, Pages more = {});

  // The next chunk to write, or nothing for now: a live message is the
  // hub's frame itself, shared with every other stream of the topic. A poll
  // closes the stream once the replay is out.
  std::optional<platform::http::Chunk> next();

  // The keepalive frame.
  std::string keepalive();

 private:
  // The greeting ("open") or keepalive of the JSON lines mode: exactly the
  // members event, id, time, topic; in the event stream, a comment.
  std::string control(std::string_view event);

  // Starts reading the next page unless a read is under way: off the
  // caller's thread when the stream is shared and has `offThread`, else at
  // once (with `lock` let go meanwhile).
  void fetchLocked(std::unique_lock<std::mutex>& lock);
  void takePage(std::vector<Message> page);  // with mu_ held

  std::function<int64_t()> unixNow_;
  const std::string topic_;
  const bool sse_;
  const bool poll_;
  Pages more_;
  std::mutex mu_;  // guards page_, pageAt_, reading_ and fetching_: a page arrives on another thread
  // The page being written, from pageAt_ on; a vector, since an empty one
  // (every stream without a replay) holds no memory.
  std::vector<Message> page_;
  size_t pageAt_ = 0;
  bool reading_ = false;   // pages remain to be read
  bool fetching_ = false;  // a read is under way
  std::vector<std::string> replayed_;  // ids of the replay, sorted once it is out
  bool greeted_ = false;
};

}  // namespace tolvern
