// Headers, query and path values, percent-decoding and the stream state.
#include "platform/http.h"

#include <atomic>

#include <strings.h>

#include "platform/stream_impl.h"

namespace platform::http {
namespace {

// Looks up header, query and path values, and passes replies and stream chunks from the threads
// that produce them to the connection that writes them. A producer stores its data under the
// state's mutex, then calls the function given to attach(), and the connection collects the data
// with take(). These notifications, and a stream's onEnd, are called after the mutex is released,
// so they may call back into the same object.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Gives -1 for anything but a hex digit, which makes unescape() keep the percent sign as it
// stands.
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Walks the raw query; calls fn(name, value) with both decoded, in order.
template <class F>
void eachQuery(std::string_view q, F&& fn) {
  while (!q.empty()) {
    auto amp = q.find('&');
    auto pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    // Empty pairs, as in "a=1&&b=2", would otherwise show up as parameters without a name.
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    // Decoding comes after the split, so escaped separators stay data: "a%3Db=c" has the name
    // "a=b" and the value "c".
    auto name = unescape(pair.substr(0, eq), true);
    auto value = eq == std::string_view::npos ? std::string() : unescape(pair.substr(eq + 1), true);
    if (fn(name, value)) return;
  }
}

}  // namespace

std::string Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (iequals(k, name)) return v;
  return {};
}

bool Headers::has(std::string_view name) const {
  for (const auto& f : fields_)
    if (iequals(f.first, name)) return true;
  return false;
}

void Headers::set(std::string_view name, std::string_view value) {
  erase(name);
  // Appended after the erase, so a replaced field moves to the end of the order.
  fields_.emplace_back(name, value);
}

void Headers::add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void Headers::erase(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return iequals(f.first, name); });
}

std::string Request::query(std::string_view name) const {
  std::string out;
  eachQuery(rawQuery, [&](const std::string& k, const std::string& v) {
    if (k != name) return false;
    out = v;
    return true;
  });
  return out;
}

bool Request::hasQuery(std::string_view name) const {
  bool found = false;
  // The assigned value is also the stop signal; walking on after a match would let the next pair
  // reset it to false.
  eachQuery(rawQuery, [&](const std::string& k, const std::string&) { return found = (k == name); });
  return found;
}

std::string Request::pathValue(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return {};
}

std::string unescape(std::string_view s, bool plusAsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Both digits must lie inside the text, so a trailing "%4" is copied unchanged.
    if (c == '%' && i + 2 < s.size()) {
      int hi = hexval(s[i + 1]), lo = hexval(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%41" gives 4 * 16 + 1 = 65, "A". The output is not scanned again, so "%2541" becomes
        // "%41".
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plusAsSpace && c == '+' ? ' ' : c);
  }
  return out;
}

void Response::share(std::shared_ptr<const void> owner, std::string_view bytes) {
  owner_ = std::move(owner);
  shared_ = bytes;
  // Swapping with a temporary frees the old body's storage, which clear() could keep.
  std::string().swap(body);
}

std::shared_ptr<Stream> Response::stream(StreamOptions options) {
  stream_ = std::make_shared<StreamHandle>(std::move(options));
  return stream_;
}

namespace {

class LaterReply final : public Later {
 public:
  explicit LaterReply(std::shared_ptr<LaterState> state) : state_(std::move(state)) {}
  ~LaterReply() override {
    // The exchange lets one caller through, so a reply already finished is not followed by the
    // 500.
    if (finished_.exchange(true)) return;
    Response failed;
    failed.status = 500;
    failed.set("Content-Type", "text/plain; charset=utf-8");
    failed.body = "Internal Server Error\n";
    state_->give(std::move(failed));
  }
  void finish(Response res) override {
    if (finished_.exchange(true)) return;
    state_->give(std::move(res));
  }

 private:
  std::shared_ptr<LaterState> state_;
  std::atomic<bool> finished_{false};
};

}  // namespace

std::shared_ptr<Later> Response::later() {
  later_ = std::make_shared<LaterState>();
  return std::make_shared<LaterReply>(later_);
}

// --- LaterState ---

void LaterState::attach(std::function<void()> notify) {
  bool now = false;
  {
    std::lock_guard lock(mu_);
    // The reply may come before attach(). Testing and storing under one lock means that either
    // give() finds the callback or attach() calls it itself.
    now = reply_.has_value();
    if (!now) notify_ = std::move(notify);
  }
  if (now) notify();
}

std::optional<Response> LaterState::take() {
  std::lock_guard lock(mu_);
  if (!reply_ || taken_) return std::nullopt;
  taken_ = true;
  // Moving from the optional leaves it engaged, so taken_ is what makes a second take() return
  // nothing.
  return std::move(reply_);
}

void LaterState::give(Response res) {
  std::function<void()> notify;
  {
    std::lock_guard lock(mu_);
    if (reply_ || taken_) return;
    reply_ = std::move(res);
    notify = std::move(notify_);
  }
  if (notify) notify();
}

// --- StreamHandle ---

bool StreamHandle::send(std::string chunk) {
  {
    std::lock_guard lock(mu_);
    if (ended_ || closing_) return false;
    queue_.push_back(std::move(chunk));
  }
  notify();
  return true;
}

void StreamHandle::wake() { notify(); }

void StreamHandle::close() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  notify();
}

bool StreamHandle::ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

void StreamHandle::attach(std::function<void()> notify) {
  auto shared = std::make_shared<const std::function<void()>>(std::move(notify));
  std::lock_guard lock(mu_);
  // An earlier signal is not replayed: signaled_ stays set, and notify() stays silent until
  // consumeSignal() clears it.
  notify_ = std::move(shared);
}

std::vector<std::string> StreamHandle::take(bool& closing) {
  std::lock_guard lock(mu_);
  // Read under the same lock as the queue: send() refuses chunks once closing_ is set, so true
  // here marks the last batch.
  closing = closing_;
  return std::exchange(queue_, {});
}

bool StreamHandle::consumeSignal() {
  std::lock_guard lock(mu_);
  // To be called before take(); cleared afterwards, it could swallow the signal of a chunk queued
  // in between.
  return std::exchange(signaled_, false);
}

void StreamHandle::finish() {
  std::function<void()> onEnd;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    queue_.clear();
    notify_ = nullptr;
    onEnd = std::move(options_.onEnd);
    // Dropping the callbacks releases whatever they hold (often the owner of
    // this stream), so an ended stream never keeps a cycle alive.
    options_.pull = nullptr;
    options_.tick = nullptr;
  }
  if (onEnd) onEnd();
}

void StreamHandle::notify() {
  std::shared_ptr<const std::function<void()>> n;
  {
    std::lock_guard lock(mu_);
    // Already signalled: the connection has not looked since, and it looks
    // before it waits again.
    if (std::exchange(signaled_, true)) return;
    // The copied pointer keeps the function alive during the call even if finish() drops notify_
    // meanwhile.
    n = notify_;
  }
  if (n) (*n)();
}

}  // namespace platform::http
