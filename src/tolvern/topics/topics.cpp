// The topics area: publishing (store, then hand to the hub), the history,
// and the handlers of the live streams in their two modes, server-sent events
// and JSON lines.
//
// A stream never holds a thread while it waits. Its handler runs on the worker
// pool: it subscribes first, reads the replay from the database and returns.
// From then on the connection pulls frames from the stream's state
// (topics/stream.h) on its own thread whenever it has been woken, and
// writes keepalives from its own timer; the server's stop closes every stream
// through the hub.
#include "tolvern/topics/topics.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <utility>

#include "platform/text.h"
#include "tolvern/api/errors.h"
#include "tolvern/api/reply.h"
#include "tolvern/store/ids.h"
#include "tolvern/topics/stream.h"

namespace tolvern {

using platform::http::Request;
using platform::http::Response;

namespace {
// The fields of a Message, in the order of its JSON; written and read alike.
template <class V, class R>
void messageFields(V& v, R& m) {
  v.field("id", m.ID).field("time", m.Time).field("event", m.Event).field("topic", m.Topic);
  v.omitEmpty("title", m.Title).field("message", m.Body).field("priority", m.Priority).omitEmpty("tags", m.Tags);
}
}  // namespace

void to_json(platform::json::Ordered& j, const Message& m) {
  platform::json::Writer w(j);
  messageFields(w, m);
}

void readJSON(platform::json::Reader& r, Message& m) { messageFields(r, m); }

bool validTopic(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  for (std::string_view reserved : {"api", "status", "hb", "metrics", "static", "healthz"})
    if (name == reserved) return false;
  return true;
}

int parsePriority(std::string_view text) {
  // Only ASCII words are recognised, so ASCII lower case is enough.
  const std::string p = platform::asciiLower(platform::trimSpace(text));
  if (p == "1" || p == "min") return 1;
  if (p == "2" || p == "low") return 2;
  if (p == "4" || p == "high") return 4;
  if (p == "5" || p == "max" || p == "urgent") return 5;
  return 3;
}

std::vector<std::string> parseTags(std::string_view text) {
  std::vector<std::string> tags;
  while (true) {
    auto comma = text.find(',');
    auto piece = platform::trimSpace(text.substr(0, comma));
    if (!piece.empty()) tags.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return tags;
}

std::string personalTopic(std::string_view userID) { return "u-" + std::string(userID); }

Topics::Topics(Deps deps) : deps_(deps) {
  stopListener_ = deps_.stop.onClose([hub = hub_] { hub->close(); });
}

Topics::~Topics() {
  deps_.stop.removeOnClose(stopListener_);
  hub_->close();
  replayReads_.stop();
}

namespace {

// One message's insert, and the head of one that carries many.
constexpr std::string_view kMessagesInto = "INSERT INTO messages(id,topic,time,title,body,priority,tags)";
const std::string kInsertMessage = std::string(kMessagesInto) + " VALUES(?,?,?,?,?,?,?)";

Message newMessage(int64_t now, std::string_view topic, std::string_view title, std::string_view body, int priority,
                   std::vector<std::string> tags) {
  return Message{newID(),        now, "", std::string(topic), std::string(title), std::string(body), priority,
                 std::move(tags)};
}

std::string tagsText(const Message& m) {
  return m.Tags.empty() ? "null" : platform::json::encode(platform::json::Ordered(m.Tags));
}

// The one insert of a message: it joins the next group commit, and `then`
// gets the outcome on the committer thread once it is committed or failed.
void insertMessage(Store& st, const Message& m, std::function<void(platform::Result<std::int64_t>)> then) {
  st.db().execGroupedThen(std::move(then), kInsertMessage, m.ID, m.Topic, m.Time, m.Title, m.Body, m.Priority,
                          tagsText(m));
}

}  // namespace

platform::Result<Message> Topics::Publish(std::string_view topic, std::string_view title, std::string_view body,
                                          int priority, std::vector<std::string> tags) {
  if (!validTopic(topic)) return errors::kTopicRule.unexpected();
  Message m = newMessage(deps_.clock.unixNow(), topic, title, body, priority, std::move(tags));
  std::promise<platform::Result<std::int64_t>> committed;
  auto inserted = committed.get_future();
  insertMessage(deps_.store, m, [&committed](platform::Result<std::int64_t> r) { committed.set_value(std::move(r)); });
  if (auto r = inserted.get(); !r) return tl::unexpected(r.error());
  hub_->publish(m);
  return m;
}

platform::Result<std::vector<Message>> Topics::stageMessages(platform::sqlite::Pool::Tx& tx,
                                                             std::vector<Message> drafts) {
  const int64_t now = deps_.clock.unixNow();
  for (Message& m : drafts) {
    if (!validTopic(m.Topic)) return errors::kTopicRule.unexpected();
    m.ID = newID();
    m.Time = now;
  }
  // Drafts of one note carry the same tags one after another: encoded once.
  const std::vector<std::string>* encoded = nullptr;
  std::string tags;
  auto stored = tx.insertRows(kMessagesInto, 7, drafts.size(), [&](platform::sqlite::Stmt& stmt, size_t i, int first) {
    const Message& m = drafts[i];
    if (encoded == nullptr || *encoded != m.Tags) {
      tags = tagsText(m);
      encoded = &m.Tags;
    }
    return stmt.bindFrom(first, m.ID, m.Topic, m.Time, m.Title, m.Body, m.Priority, tags);
  });
  if (!stored) return tl::unexpected(stored.error());
  return drafts;
}

namespace {

// A stored message of `topic` from the columns id, time, title, body,
// priority and tags, in that order.
Message storedMessage(const platform::sqlite::Row& row, std::string_view topic) {
  Message m;
  m.ID = row.text(0);
  m.Time = row.int64(1);
  m.Topic = std::string(topic);
  m.Title = row.text(2);
  m.Body = row.text(3);
  m.Priority = row.int32(4);
  // Stored tags that do not decode give no tags.
  if (!platform::json::decodeInto(row.text(5), m.Tags)) m.Tags.clear();
  return m;
}

}  // namespace

std::vector<Message> Topics::MessagesSince(std::string_view topic, int64_t since, int limit) {
  std::vector<Message> out;
  auto read = deps_.store.db().query(
      "SELECT id,time,title,body,priority,tags FROM messages WHERE topic=? AND time>=? ORDER BY time, rowid LIMIT ?",
      [&](const platform::sqlite::Row& row) { out.push_back(storedMessage(row, topic)); }, topic, since, limit);
  if (!read) return {};
  return out;
}

ReplayCursor Topics::replayStart(std::string_view topic, std::string_view since) {
  auto from = [](int64_t second) { return ReplayCursor{second, -1, kReplayLimit}; };
  if (since == "all") return from(0);
  if (auto second = platform::parseInt64(since)) return from(*second);
  if (auto back = platform::parseDuration(since)) {
    // now - back in whole seconds (rounded down), kept within the range of
    // 64-bit nanoseconds instead of overflowing it.
    int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(deps_.clock.now().time_since_epoch()).count();
    int64_t fromNs = 0;
    if (__builtin_sub_overflow(nowNs, back->count(), &fromNs)) {
      fromNs = back->count() > 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    return from(std::chrono::floor<std::chrono::seconds>(std::chrono::nanoseconds(fromNs)).count());
  }
  // A message id: the messages after it among the replay of its second on;
  // when it is not among those (its second holds more than the limit),
  // the whole replay of its second.
  std::optional<std::pair<int64_t, int64_t>> at;  // time, rowid
  auto found = deps_.store.db().query(
      "SELECT time,rowid FROM messages WHERE topic=? AND id=?",
      [&](const platform::sqlite::Row& row) { at.emplace(row.int64(0), row.int64(1)); }, topic, since);
  if (!found || !at) return {};
  int64_t position = 0;  // of the id in the replay from its second, from 1
  auto counted = deps_.store.db().query(
      "SELECT COUNT(*) FROM messages WHERE topic=? AND time>=? AND (time<? OR (time=? AND rowid<=?))",
      [&](const platform::sqlite::Row& row) { position = row.int64(0); }, topic, at->first, at->first, at->first,
      at->second);
  if (!counted) return {};
  if (position > kReplayLimit) return from(at->first);
  return {at->first, at->second, kReplayLimit - static_cast<int>(position)};
}

std::vector<Message> Topics::replayPage(std::string_view topic, ReplayCursor& cursor, int n) {
  std::vector<Message> out;
  n = std::min(n, cursor.left);
  if (n <= 0) return out;
  int64_t lastRowid = cursor.rowid;
  auto read = deps_.store.db().query(
      "SELECT id,time,title,body,priority,tags,rowid FROM messages WHERE topic=? AND (time>? OR (time=? AND rowid>?)) "
      "ORDER BY time, rowid LIMIT ?",
      [&](const platform::sqlite::Row& row) {
        out.push_back(storedMessage(row, topic));
        lastRowid = row.int64(6);
      },
      topic, cursor.time, cursor.time, cursor.rowid, n);
  if (!read) out.clear();
  // A short page (or a failed one) is the end of the replay.
  cursor.left = static_cast<int>(out.size()) < n ? 0 : cursor.left - n;
  if (!out.empty()) {
    cursor.time = out.back().Time;
    cursor.rowid = lastRowid;
  }
  return out;
}

std::vector<Message> Topics::replaySince(std::string_view topic, std::string_view since) {
  ReplayCursor cursor = replayStart(topic, since);
  std::vector<Message> all;
  while (cursor.left > 0) {
    auto page = replayPage(topic, cursor, kReplayLimit);
    all.insert(all.end(), std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
  }
  return all;
}

namespace {

// The first non-empty value among, for each name in turn, the header of that
// name and the query parameter of the name in lower case.
std::string lookup(const Request& req, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (auto v = req.header(name); !v.empty()) return v;
    if (auto v = req.query(platform::asciiLower(name)); !v.empty()) return v;
  }
  return {};
}

}  // namespace

// The same as Publish, but the worker does not wait for the commit: the
// insert joins the next group commit and the reply follows it, so that
// publishes arriving together share one commit however few workers there are.
Reply Topics::publishHTTP(const Request& req, Response& res, const User&) {
  if (req.bodyTooLarge || req.body.size() > kMaxMessageBody) return errors::kMessageTooLarge.error();
  std::string topic = req.pathValue("topic");
  if (!validTopic(topic)) return errors::kTopicRule.error();
  std::string title = lookup(req, {"Title", "X-Title", "t"});
  int priority = parsePriority(lookup(req, {"Priority", "X-Priority", "p"}));
  Message m = newMessage(deps_.clock.unixNow(), topic, title, req.body, priority, parseTags(lookup(req, {"Tags", "X-Tags", "ta"})));
  auto later = res.later();
  auto stored = [this, later, m](platform::Result<std::int64_t> inserted) mutable {
    Response reply;
    if (!inserted) {
      answer(reply, platform::Error{platform::ErrorKind::invalid, inserted.error().message});
    } else {
      hub_->publish(m);
      m.Event = "message";
      answer(reply, platform::json::Ordered(m));
    }
    later->finish(std::move(reply));
  };
  insertMessage(deps_.store, m, std::move(stored));
  return Reply::written();
}

Reply Topics::subscribeHTTP(const Request& req, Response& res, const User&) {
  std::string topic = req.pathValue("topic");
  if (!validTopic(topic)) return errors::kInvalidTopic.error();
  bool sse = req.path.ends_with("/sse");
  bool poll = req.query("poll") == "1";
  res.set("Content-Type", sse ? "text/event-stream" : "application/x-ndjson");
  res.set("Cache-Control", "no-cache");
  res.set("X-Accel-Buffering", "no");

  auto state = std::make_shared<TopicStream>([&clock = deps_.clock] { return clock.unixNow(); }, topic, sse, poll);
  platform::http::StreamOptions o;
  o.pull = [state] { return state->next(); };
  o.tickEvery = deps_.keepalive;
  o.tick = [state] { return state->keepalive(); };
  o.onEnd = [hub = hub_, state] {
    if (state->sub) hub->cancel(state->sub);
  };
  auto stream = res.stream(std::move(o));
  state->stream = stream;
  // Subscribed before the replay is read, so that nothing published meanwhile
  // is lost; a poll takes no live messages at all.
  if (!poll) state->sub = hub_->subscribe(topic, stream);
  if (std::string since = req.query("since"); !since.empty()) {
    // The first page now, the others as the stream drains, read off the
    // connection's thread.
    auto cursor = std::make_shared<ReplayCursor>(replayStart(topic, since));
    auto first = replayPage(topic, *cursor, kReplayPage);
    TopicStream::Pages more;
    if (cursor->left > 0) {
      more.read = [this, topic, cursor] { return replayPage(topic, *cursor, kReplayPage); };
      more.offThread = [this](std::function<void()> job) { replayReads_.post(std::move(job)); };
    }
    state->setReplay(std::move(first), std::move(more));
  }
  return Reply::written();
}

// Oldest first, as far as a reply's room goes (kMaxListBytes): a client
// that finds the list cut reads on from the time of its last message.
Reply Topics::historyHTTP(const Request& req, Response& res, const User&) {
  bool ok = false;
  int64_t since = platform::parseInt64Saturating(req.query("since"), &ok);
  if (!ok) since = 0;
  return ListReply().addAll(MessagesSince(req.pathValue("topic"), since, kHistoryLimit)).write(res);
}

void Topics::prune(platform::Time now, int days) {
  if (auto cut = localDaysBefore(platform::unixSeconds(now), days)) {
    (void)deps_.store.db().exec("DELETE FROM messages WHERE time < ?1", *cut);
  }
}

}  // namespace tolvern
