// The shared state behind a Stream: a queue of chunks that any thread may
// fill, and a notifier through which the connection that writes the stream is
// woken. Internal to the HTTP platform.
#pragma once

#include <deque>
#include <mutex>

#include "platform/http.h"

namespace platform::http {

class StreamHandle : public Stream {
 public:
  explicit StreamHandle(StreamOptions options) : options_(std::move(options)) {}

  bool send(std::string chunk) override;
  void wake() override;
  void close() override;
  [[nodiscard]] bool ended() const override;

  // Connection side. `notify` is called (from any thread, under no lock of the
  // caller) whenever there may be something to do.
  void attach(std::function<void()> notify);
  // Moves the queued chunks out; `closing` tells whether close() was called.
  std::deque<std::string> take(bool& closing);
  // True when there is work the connection has not seen yet; clears the flag.
  bool consumeSignal();
  // Marks the stream ended and runs onEnd once.
  void finish();
  [[nodiscard]] const StreamOptions& options() const { return options_; }

 private:
  void notify();

  StreamOptions options_;
  mutable std::mutex mu_;
  std::deque<std::string> queue_;
  bool closing_ = false;
  bool ended_ = false;
  bool signaled_ = true;
  std::function<void()> notify_;
};

}  // namespace platform::http
