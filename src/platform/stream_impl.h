// The shared state behind a Stream: a queue of chunks that any thread may
// fill, and a notifier through which the connection that writes the stream is
// woken. Internal to the HTTP platform.
//
// Wakes are coalesced: while a signal is pending (set and not yet consumed by
// the connection), further wakes only find it set and return, so a burst of
// producers costs the connection one wake-up, and a wake costs no allocation.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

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
  // caller) when new work arrives while no signal is pending. The connection
  // must call consumeSignal before each wait and look for work again when it
  // answers true.
  void attach(std::function<void()> notify);
  // Moves the queued chunks out; `closing` tells whether close() was called.
  std::vector<std::string> take(bool& closing);
  // True when there is work the connection has not seen yet; clears the flag.
  bool consumeSignal();
  // Marks the stream ended and runs onEnd once.
  void finish();
  [[nodiscard]] const StreamOptions& options() const { return options_; }

 private:
  void notify();

  StreamOptions options_;
  mutable std::mutex mu_;
  std::vector<std::string> queue_;  // empty until a chunk is sent
  bool closing_ = false;
  bool ended_ = false;
  bool signaled_ = true;
  // Shared so that a wake copies a pointer, not the function, under mu_.
  std::shared_ptr<const std::function<void()>> notify_;
};

// The connection's side of a Later: the reply once it is given, and the
// notifier through which the waiting connection is woken.
class LaterState {
 public:
  // Called (from any thread, under no lock) when the reply arrives, or at
  // once when it is already there.
  void attach(std::function<void()> notify);
  // The reply, once given.
  std::optional<Response> take();
  void give(Response res);

 private:
  std::mutex mu_;
  std::optional<Response> reply_;
  bool taken_ = false;
  std::function<void()> notify_;
};

}  // namespace platform::http
