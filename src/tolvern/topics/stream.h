// The state of one open topic stream: what its connection writes, in order.
// First the replayed messages one at a time, then the greeting (or, for a
// poll, the end of the reply), then live frames from its subscriber queue,
// skipping those the replay already wrote; keepalives in between. The
// connection pulls from it on its own thread; nothing here blocks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.h"
#include "tolvern/topics/hub.h"
#include "tolvern/topics/topics.h"

namespace tolvern {

class TopicStream {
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

  // The messages to write before the greeting, oldest first. Their ids are
  // remembered for the life of the stream: a message published between the
  // subscription and the replay's query is in both.
  void setReplay(std::vector<Message> replay);

  // The next chunk to write, or nothing for now. A poll closes the stream
  // once the replay is out.
  std::optional<std::string> next();

  // The keepalive frame.
  std::string keepalive();

 private:
  // The greeting ("open") or keepalive of the JSON lines mode: exactly the
  // members event, id, time, topic; in the event stream, a comment.
  std::string control(std::string_view event);

  std::function<int64_t()> unixNow_;
  const std::string topic_;
  const bool sse_;
  const bool poll_;
  std::vector<Message> replay_;
  size_t next_ = 0;
  std::vector<std::string> replayed_;  // ids of the replay, sorted
  bool greeted_ = false;
};

}  // namespace tolvern
