// Topics without HTTP: the name, priority and tag rules, the Message JSON,
// the hub's bounded queues (against a model, and in one order per topic under
// concurrent publishers), cancel and stop, publishing into a real store, the
// history order and limits, the four replay rules, a stream's order of frames
// with a message that is both replayed and queued, and one encoded frame
// shared by every stream of a topic.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/tasks.h"
#include "support/temp_store.h"
#include "tolvern/topics/hub.h"
#include "tolvern/topics/stream.h"
#include "tolvern/topics/topics.h"

namespace tolvern {
namespace {

namespace fs = std::filesystem;

TEST(TopicRules, NamesPrioritiesAndTags) {
  struct NameCase {
    std::string name;
    bool valid;
  };
  const NameCase names[] = {
      {"backups", true},
      {"Status", true},
      {"a-b_C9", true},
      {"u-0123456789abcdef01", true},
      {std::string(64, 'x'), true},
      {std::string(65, 'x'), false},
      {"", false},
      {"status", false},
      {"api", false},
      {"hb", false},
      {"metrics", false},
      {"static", false},
      {"healthz", false},
      {"a.b", false},
      {"a b", false},
      {"é", false},
      {"a/b", false},
  };
  for (const auto& c : names) EXPECT_EQ(validTopic(c.name), c.valid) << c.name;

  struct PriorityCase {
    const char* text;
    int priority;
  };
  const PriorityCase priorities[] = {
      {"1", 1},      {"min", 1},    {"2", 2}, {"low", 2}, {"4", 4},       {" HIGH ", 4}, {"5", 5}, {"max", 5},
      {"urgent", 5}, {"Urgent", 5}, {"3", 3}, {"", 3},    {"default", 3}, {"banana", 3}, {"6", 3}, {"0", 3},
  };
  for (const auto& c : priorities) EXPECT_EQ(parsePriority(c.text), c.priority) << c.text;

  struct TagsCase {
    const char* text;
    std::vector<std::string> tags;
  };
  const TagsCase tags[] = {
      {"", {}}, {"a, ,b,a", {"a", "b", "a"}}, {" Disk ,warning", {"Disk", "warning"}}, {",,", {}}, {"one", {"one"}},
  };
  for (const auto& c : tags) EXPECT_EQ(parseTags(c.text), c.tags) << c.text;
}

TEST(TopicRules, MessageJSON) {
  Message full{"0123456789abcdef01", 1700000000, "message", "t", "Disk", "full <now>", 5, {"a", "b"}};
  EXPECT_EQ(platform::json::encode(platform::json::Ordered(full)),
            R"({"id":"0123456789abcdef01","time":1700000000,"event":"message","topic":"t","title":"Disk",)"
            R"("message":"full \u003cnow\u003e","priority":5,"tags":["a","b"]})");
  Message bare{"0123456789abcdef01", 1, "", "t", "", "", 3, {}};
  EXPECT_EQ(platform::json::encode(platform::json::Ordered(bare)),
            R"({"id":"0123456789abcdef01","time":1,"event":"","topic":"t","message":"","priority":3})");
  auto back = platform::json::decodeAs<Message>(platform::json::encode(platform::json::Ordered(full)));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Body, full.Body);
  EXPECT_EQ(back->Tags, full.Tags);
}

// A stream that only records what the hub does to it.
struct FakeStream : platform::http::Stream {
  std::atomic<bool> closed{false};
  bool send(std::string) override { return !closed; }
  void wake() override {
    std::lock_guard lock(mu);
    ++wakes;
    woken.notify_all();
  }
  void close() override { closed = true; }
  [[nodiscard]] bool ended() const override { return closed; }

  // Waits (at most 5 s) until the stream has been woken `n` times.
  bool wokenTimes(int n) {
    std::unique_lock lock(mu);
    return woken.wait_for(lock, std::chrono::seconds(5), [&] { return wakes >= n; });
  }
  int wakeCount() {
    std::lock_guard lock(mu);
    return wakes;
  }

 private:
  std::mutex mu;
  std::condition_variable woken;
  int wakes = 0;
};

// Built by appending: GCC 12 warns falsely (-Wrestrict) on a literal plus a
// temporary string once it is inlined at -O2.
std::string withNumber(std::string prefix, int n) { return prefix.append(std::to_string(n)); }

Message numbered(const std::string& topic, int n) {
  Message m;
  m.ID = withNumber("id", n);
  m.Topic = topic;
  m.Body = withNumber("m", n);
  return m;
}

std::vector<std::string> drain(Subscription& sub) {
  std::vector<std::string> ids;
  while (auto f = sub.take()) ids.push_back(f->id);
  return ids;
}

std::vector<std::string> idRange(int from, int to) {
  std::vector<std::string> ids;
  for (int i = from; i < to; ++i) ids.push_back(withNumber("id", i));
  return ids;
}

TEST(Hub, AFullQueueDropsForThatSubscriberOnly) {
  Hub hub;
  auto readerStream = std::make_shared<FakeStream>(), stalledStream = std::make_shared<FakeStream>(),
       otherStream = std::make_shared<FakeStream>();
  auto reader = hub.subscribe("a", readerStream);
  auto stalled = hub.subscribe("a", stalledStream);
  auto other = hub.subscribe("b", otherStream);
  std::vector<std::string> read;
  for (int i = 0; i < 70; ++i) {
    hub.publish(numbered("a", i));
    // Every frame that reaches a drained queue wakes its stream.
    ASSERT_TRUE(readerStream->wokenTimes(i + 1)) << "no wake after publish " << i;
    for (auto& id : drain(*reader)) read.push_back(id);
  }
  EXPECT_EQ(read, idRange(0, 70));
  EXPECT_EQ(drain(*stalled), idRange(0, 64)) << "a full queue must keep the oldest 64 and drop the rest";
  EXPECT_TRUE(stalledStream->wokenTimes(1));
  EXPECT_TRUE(drain(*other).empty());
  EXPECT_EQ(otherStream->wakeCount(), 0);
  hub.publish(numbered("a", 70));
  EXPECT_EQ(drain(*stalled), idRange(70, 71)) << "a drained queue takes messages again";
}

// A queue against a plain bounded first-in-first-out model, over long
// random runs of offers and takes: what it refuses, and what comes out in
// which order, across its first slot, its ring, the ring's growth and
// wrap-around.
TEST(Hub, AQueueIsABoundedFIFOWhateverTheInterleaving) {
  std::mt19937 rng(27);
  for (int run = 0; run < 30; ++run) {
    Subscription sub("t", {});
    std::deque<std::string> model;
    int next = 0;
    // Runs lean towards filling or draining, so that both the full and the
    // empty queue come up often.
    const unsigned fill = 20 + rng() % 60;
    for (int step = 0; step < 4000; ++step) {
      if (rng() % 100 < fill) {
        auto frame = Frame::of(numbered("t", next++));
        const bool room = model.size() < Subscription::kCapacity;
        ASSERT_EQ(sub.offer(frame), room) << "run " << run << " step " << step;
        if (room) model.push_back(frame->id);
      } else {
        auto f = sub.take();
        if (model.empty()) {
          ASSERT_EQ(f, nullptr) << "run " << run << " step " << step;
        } else {
          ASSERT_NE(f, nullptr) << "run " << run << " step " << step;
          ASSERT_EQ(f->id, model.front()) << "run " << run << " step " << step;
          model.pop_front();
        }
      }
    }
  }
}

// Publishers on several threads at once, readers taking as they go: every
// queue of the topic sees the frames of any two publishes in the same order,
// and a publisher's own in the order it made them (a queue that fell behind
// may miss some; what it has keeps the order).
TEST(Hub, EveryQueueOfATopicSeesOneOrder) {
  Hub hub;
  constexpr int kPublishers = 4, kEach = 300, kReaders = 6;
  std::vector<std::shared_ptr<FakeStream>> streams;
  std::vector<std::shared_ptr<Subscription>> subs;
  for (int i = 0; i < kReaders; ++i) {
    streams.push_back(std::make_shared<FakeStream>());
    subs.push_back(hub.subscribe("t", streams.back()));
  }
  std::atomic<bool> publishing{true};
  std::vector<std::vector<std::string>> got(kReaders);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      for (;;) {
        const bool last = !publishing.load();
        while (auto f = subs[r]->take()) got[r].push_back(f->id);
        if (last) break;
        std::this_thread::yield();
      }
    });
  }
  std::vector<std::thread> publishers;
  for (int p = 0; p < kPublishers; ++p) {
    publishers.emplace_back([&hub, p] {
      for (int i = 0; i < kEach; ++i) hub.publish(numbered("t", p * 100000 + i));
    });
  }
  for (auto& t : publishers) t.join();
  publishing = false;
  for (auto& t : readers) t.join();

  std::vector<std::map<std::string, size_t>> at(kReaders);
  for (int r = 0; r < kReaders; ++r) {
    ASSERT_FALSE(got[r].empty());
    for (size_t i = 0; i < got[r].size(); ++i) ASSERT_TRUE(at[r].emplace(got[r][i], i).second) << "a frame came twice";
    // A publisher's own frames in its order: ids of one publisher grow.
    std::map<int, int> lastOf;
    for (const auto& id : got[r]) {
      int n = std::stoi(id.substr(2));
      auto [it, fresh] = lastOf.try_emplace(n / 100000, n);
      if (!fresh) {
        ASSERT_LT(it->second, n) << "reader " << r << " had a publisher's frames out of order";
        it->second = n;
      }
    }
  }
  // Any two queues: the frames both have, in the same order.
  for (int a = 0; a < kReaders; ++a) {
    for (int b = a + 1; b < kReaders; ++b) {
      size_t last = 0;
      bool first = true;
      for (const auto& id : got[a]) {
        auto it = at[b].find(id);
        if (it == at[b].end()) continue;
        if (!first) {
          ASSERT_LT(last, it->second) << "readers " << a << " and " << b << " disagree on the order";
        }
        last = it->second;
        first = false;
      }
    }
  }
}

TEST(Hub, CancelAndStop) {
  Hub hub;
  std::vector<std::shared_ptr<FakeStream>> streams;
  std::vector<std::shared_ptr<Subscription>> subs;
  for (int i = 0; i < 4; ++i) {
    streams.push_back(std::make_shared<FakeStream>());
    subs.push_back(hub.subscribe("t", streams.back()));
  }
  hub.cancel(subs[1]);
  hub.cancel(subs[1]);
  hub.cancel(subs[0]);
  EXPECT_EQ(hub.subscribers("t"), 2u);
  hub.publish(numbered("t", 1));
  EXPECT_TRUE(drain(*subs[0]).empty());
  EXPECT_TRUE(drain(*subs[1]).empty());
  EXPECT_EQ(drain(*subs[2]), idRange(1, 2));
  EXPECT_EQ(drain(*subs[3]), idRange(1, 2));

  hub.close();
  EXPECT_FALSE(streams[0]->closed) << "a cancelled stream is no longer the hub's";
  EXPECT_TRUE(streams[2]->closed);
  EXPECT_TRUE(streams[3]->closed);
  auto late = std::make_shared<FakeStream>();
  hub.subscribe("t", late);
  EXPECT_TRUE(late->closed) << "a stream opened after the stop must end at once";
  hub.cancel(subs[2]);
  hub.cancel(subs[3]);
  EXPECT_EQ(hub.subscribers("t"), 0u);
}

// A fresh store in a folder of its own and the topics area on it, whose
// clock the test sets.
class TopicsTest : public ::testing::Test {
 protected:
  Message publishAt(int64_t time, const std::string& topic, const std::string& body = "x",
                    std::vector<std::string> tags = {}) {
    clock_ = time;
    auto m = topics_.Publish(topic, "", body, 3, std::move(tags));
    EXPECT_TRUE(m) << (m ? "" : m.error().message);
    return m.value_or(Message{});
  }

  static std::vector<std::string> ids(const std::vector<Message>& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m.ID);
    return out;
  }

  testsupport::TempStore store_{"tolvern-topics"};
  testsupport::FakeClock clock_{1000};
  platform::StopSignal stop_;
  Topics topics_{{*store_, clock_, stop_}};
};

TEST_F(TopicsTest, PublishStoresBeforeDelivering) {
  auto stream = std::make_shared<FakeStream>();
  auto sub = topics_.hub().subscribe("t", stream);

  auto refused = topics_.Publish("status", "", "x", 3, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "a topic is 1-64 letters, digits, - or _");
  EXPECT_TRUE(topics_.MessagesSince("status", 0, 10).empty());

  auto tagged = publishAt(1000, "t", "body", {"disk", "warning"});
  auto plain = publishAt(1000, "t");
  EXPECT_EQ(tagged.Event, "");
  EXPECT_EQ(tagged.ID.size(), 18u);
  EXPECT_EQ(drain(*sub), (std::vector<std::string>{tagged.ID, plain.ID}));
  std::vector<std::string> stored;
  ASSERT_TRUE(store_->db().query("SELECT tags FROM messages ORDER BY rowid",
                                 [&](const platform::sqlite::Row& r) { stored.push_back(r.text(0)); }));
  EXPECT_EQ(stored, (std::vector<std::string>{R"(["disk","warning"])", "null"}));

  ASSERT_TRUE(store_->Close());
  EXPECT_FALSE(topics_.Publish("t", "", "x", 3, {})) << "a failed insert must fail the publish";
  EXPECT_TRUE(drain(*sub).empty()) << "a message that was not stored must not be delivered";
}

TEST_F(TopicsTest, HistoryOrderAndLimit) {
  auto b = publishAt(20, "t");
  auto a1 = publishAt(10, "t");
  auto a2 = publishAt(10, "t", "x", {"k"});
  auto c = publishAt(30, "t");
  publishAt(10, "other");
  ASSERT_TRUE(store_->db().exec(
      "INSERT INTO messages(id,topic,time,title,body,priority,tags) VALUES('bad','t',40,'','',3,'{oops')"));
  auto all = topics_.MessagesSince("t", 0, 10);
  EXPECT_EQ(ids(all), (std::vector<std::string>{a1.ID, a2.ID, b.ID, c.ID, "bad"}));
  EXPECT_EQ(all[1].Tags, std::vector<std::string>{"k"});
  EXPECT_TRUE(all.back().Tags.empty()) << "stored tags that do not decode give no tags";
  EXPECT_EQ(all[0].Topic, "t");
  EXPECT_EQ(all[0].Event, "");
  EXPECT_EQ(ids(topics_.MessagesSince("t", 0, 2)), (std::vector<std::string>{a1.ID, a2.ID}));
  EXPECT_EQ(ids(topics_.MessagesSince("t", 20, 10)), (std::vector<std::string>{b.ID, c.ID, "bad"}));
}

TEST_F(TopicsTest, ReplaySince) {
  auto a = publishAt(100, "t");
  auto b = publishAt(200, "t");
  auto c = publishAt(200, "t");
  auto d = publishAt(300, "t");
  auto x = publishAt(200, "o");
  clock_ = 1000;
  struct Case {
    std::string since;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"all", {a.ID, b.ID, c.ID, d.ID}},
      {"200", {b.ID, c.ID, d.ID}},
      {"+300", {d.ID}},
      {"-5", {a.ID, b.ID, c.ID, d.ID}},
      {"800s", {b.ID, c.ID, d.ID}},
      {"13m20s", {b.ID, c.ID, d.ID}},
      {"0.25h", {a.ID, b.ID, c.ID, d.ID}},  // 900 s back: from 100
      {"-1h", {}},
      {"1d", {}},
      {b.ID, {c.ID, d.ID}},
      {d.ID, {}},
      {x.ID, {}},
      {"nonsense", {}},
  };
  for (const auto& cs : cases) EXPECT_EQ(ids(topics_.replaySince("t", cs.since)), cs.want) << cs.since;
}

TEST_F(TopicsTest, ReplayIsLimitedTo500) {
  std::vector<std::string> all;
  for (int i = 0; i < 501; ++i) all.push_back(publishAt(50, "t").ID);
  std::vector<std::string> oldest(all.begin(), all.begin() + 500);
  EXPECT_EQ(ids(topics_.replaySince("t", "all")), oldest);
  EXPECT_EQ(ids(topics_.replaySince("t", all.front())), std::vector<std::string>(all.begin() + 1, all.begin() + 500));
  EXPECT_EQ(ids(topics_.replaySince("t", all.back())), oldest) << "an id beyond the fetched 500 replays all 500";
  EXPECT_EQ(topics_.MessagesSince("t", 0, 200).size(), 200u);
}

// Frames of a JSON lines stream, decoded.
std::vector<Message> lines(TopicStream& ts) {
  std::vector<Message> out;
  while (auto chunk = ts.next()) {
    std::string_view text = chunk->bytes();
    auto m = platform::json::decodeAs<Message>(text);
    EXPECT_TRUE(m) << text;
    EXPECT_EQ(text.back(), '\n');
    if (m) out.push_back(*m);
  }
  return out;
}

TEST_F(TopicsTest, StreamWritesAReplayedAndQueuedMessageOnce) {
  auto before = publishAt(1000, "t");
  auto stream = std::make_shared<FakeStream>();
  TopicStream ts([this] { return clock_.clock.unixNow(); }, "t", /*sse=*/false, /*poll=*/false);
  ts.stream = stream;
  ts.sub = topics_.hub().subscribe("t", stream);
  // Published after the subscription and before the replay is read: queued
  // and stored both.
  auto during = publishAt(1000, "t");
  ts.setReplay(topics_.replaySince("t", "all"));

  auto first = lines(ts);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].ID, before.ID);
  EXPECT_EQ(first[1].ID, during.ID);
  EXPECT_EQ(first[0].Event, "message");
  EXPECT_EQ(first[2].Event, "open");
  EXPECT_EQ(first[2].Topic, "t");
  EXPECT_EQ(first[2].Time, 1000);
  auto after = publishAt(1001, "t");
  auto live = lines(ts);
  ASSERT_EQ(live.size(), 1u) << "the message queued during the replay came twice";
  EXPECT_EQ(live[0].ID, after.ID);
  EXPECT_EQ(live[0].Event, "message");
  EXPECT_FALSE(stream->closed);
}

// A live message is encoded once: every event stream of the topic writes
// the very same bytes, shared rather than copied, and so does every JSON
// lines stream in its own form.
TEST_F(TopicsTest, StreamsOfATopicShareOneEncodedMessage) {
  struct Open {
    std::shared_ptr<FakeStream> stream = std::make_shared<FakeStream>();
    std::unique_ptr<TopicStream> ts;
  };
  std::vector<Open> open(4);
  for (size_t i = 0; i < open.size(); ++i) {
    open[i].ts = std::make_unique<TopicStream>([this] { return clock_.clock.unixNow(); }, "t", /*sse=*/i < 2,
                                               /*poll=*/false);
    open[i].ts->stream = open[i].stream;
    open[i].ts->sub = topics_.hub().subscribe("t", open[i].stream);
    ASSERT_TRUE(open[i].ts->next()) << "the greeting";
  }
  auto m = publishAt(1000, "t", "once");
  std::vector<platform::http::Chunk> chunks;
  for (auto& o : open) {
    auto c = o.ts->next();
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->shared());
    chunks.push_back(std::move(*c));
    EXPECT_FALSE(o.ts->next());
  }
  Message framed = m;
  framed.Event = "message";
  EXPECT_EQ(chunks[0].bytes(), Frame::text(framed, /*sse=*/true));
  EXPECT_EQ(chunks[2].bytes(), Frame::text(framed, /*sse=*/false));
  EXPECT_EQ(chunks[0].bytes().data(), chunks[1].bytes().data()) << "each event stream has a copy of its own";
  EXPECT_EQ(chunks[2].bytes().data(), chunks[3].bytes().data()) << "each JSON lines stream has a copy of its own";
}

TEST_F(TopicsTest, PollEndsAfterTheReplay) {
  auto m = publishAt(1000, "t");
  auto stream = std::make_shared<FakeStream>();
  TopicStream ts([this] { return clock_.clock.unixNow(); }, "t", /*sse=*/true, /*poll=*/true);
  ts.stream = stream;
  ts.setReplay(topics_.replaySince("t", "all"));
  auto chunk = ts.next();
  ASSERT_TRUE(chunk);
  std::string_view frame = chunk->bytes();
  EXPECT_EQ(frame.rfind("id: " + m.ID + "\ndata: {\"id\":\"" + m.ID + "\"", 0), 0u) << frame;
  EXPECT_EQ(frame.substr(frame.size() - 3), "}\n\n");
  EXPECT_FALSE(ts.next()) << "a poll has no greeting";
  EXPECT_TRUE(stream->closed);
}

}  // namespace
}  // namespace tolvern
