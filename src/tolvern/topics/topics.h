// Topics: the rules of publishing (topic names, priorities, tags, the body
// limit) and of following a topic (replay and history limits), and the area
// itself, `Topics`: publishing (store, then hand to the hub), messages stored
// inside another area's transaction, the history, replays read a page at a
// time, and the handlers of publishing and of the live streams. Live
// delivery goes through the hub (topics/hub.h); the record is message.h's.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/http.h"
#include "platform/result.h"
#include "platform/sqlite.h"
#include "platform/tasks.h"
#include "tolvern/api/reply.h"
#include "tolvern/store/store.h"
#include "tolvern/topics/hub.h"
#include "tolvern/topics/message.h"

namespace tolvern {

// The largest body a publish accepts, in bytes.
inline constexpr size_t kMaxMessageBody = 65536;
// At most this many stored messages are replayed at the start of a stream,
// and returned by the history route.
inline constexpr int kReplayLimit = 500;
inline constexpr int kHistoryLimit = 200;
// A stream reads its replay from the database this many messages at a time,
// as it drains: with bodies of 64 KiB at most, a stream that is not read
// holds about half a MiB of replay, however long the replay.
inline constexpr int kReplayPage = 8;

// Where a replay goes on: the stored messages of its topic after (time,
// rowid) in that order, `left` of them at most. A rowid of -1 takes the
// whole second `time`.
struct ReplayCursor {
  int64_t time = 0;
  int64_t rowid = -1;
  int left = 0;
};
// How often an idle stream sends a keepalive frame unless the settings say
// otherwise.
inline constexpr std::chrono::seconds kKeepalive{30};

// 1 to 64 ASCII letters, digits, "-" or "_", and none of the reserved names
// "api", "status", "hb", "metrics", "static", "healthz" (exact case).
bool validTopic(std::string_view name);

// "1"/"min" 1, "2"/"low" 2, "4"/"high" 4, "5"/"max"/"urgent" 5, without regard
// to surrounding white space and letter case; anything else 3.
int parsePriority(std::string_view text);

// The comma-separated pieces, trimmed, empty ones dropped; case, order and
// duplicates kept.
std::vector<std::string> parseTags(std::string_view text);

// The topic a person is paged on: "u-" and their user id.
std::string personalTopic(std::string_view userID);

struct User;

class Topics {
 public:
  struct Deps {
    Store& store;
    const platform::Clock& clock;
    // Closing it ends every open stream.
    platform::StopSignal& stop;
    std::chrono::milliseconds keepalive = kKeepalive;
  };
  explicit Topics(Deps deps);
  ~Topics();
  Topics(const Topics&) = delete;
  Topics& operator=(const Topics&) = delete;

  // Stores the message, then hands it to the live subscribers of its topic;
  // "event" stays empty. Fails, storing and delivering nothing, on a topic
  // that breaks the name rule or a failed insert.
  platform::Result<Message> Publish(std::string_view topic, std::string_view title, std::string_view body, int priority,
                                    std::vector<std::string> tags);
  // Stores messages inside the caller's transaction, for writes that must
  // commit with them: each draft's topic, title, body, priority and tags,
  // with its id and time given here. The caller hands them to the
  // subscribers (hub()) once the transaction has committed. Fails as
  // Publish does, storing none.
  platform::Result<std::vector<Message>> stageMessages(platform::sqlite::Pool::Tx& tx, std::vector<Message> drafts);
  // At most `limit` stored messages of the topic from Unix second `since` on,
  // oldest first (one second in the order of insertion). A failed query gives
  // an empty list.
  std::vector<Message> MessagesSince(std::string_view topic, int64_t since, int limit);
  // The stored messages a stream replays for its "since" value: "all", a Unix
  // second, a duration back from now, or the id of a message of this topic
  // (those after it).
  std::vector<Message> replaySince(std::string_view topic, std::string_view since);
  // The same replay read in pages: where it starts, and the next page of at
  // most `n` messages after the cursor, which it moves on. A failed query
  // ends the replay.
  ReplayCursor replayStart(std::string_view topic, std::string_view since);
  std::vector<Message> replayPage(std::string_view topic, ReplayCursor& cursor, int n);
  // The live subscribers; the hub ends every open stream when `stop` closes.
  [[nodiscard]] Hub& hub() { return *hub_; }
  // Ends the thread of replay pages, after the read under way.
  void stop() { replayReads_.stop(); }
  // Retention: messages older than `days` calendar days before `now`.
  void prune(platform::Time now, int days);

  Reply publishHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);
  // GET /{topic}/sse and /{topic}/json: the mode comes from the path.
  Reply subscribeHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);
  Reply historyHTTP(const platform::http::Request& req, platform::http::Response& res, const User& user);

 private:
  Deps deps_;
  std::shared_ptr<Hub> hub_ = std::make_shared<Hub>();
  int stopListener_ = 0;
  platform::JobQueue replayReads_;  // the pages of stream replays
};

}  // namespace tolvern
