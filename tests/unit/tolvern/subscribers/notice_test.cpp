// The subscribers area's rules that need no storage: which addresses are
// taken, the keys that mark an incident's entries as told, what a notice of
// new entries and of a maintenance event says, and the limit per client
// address.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tolvern/subscribers/client_limit.h"
#include "tolvern/subscribers/notice.h"

namespace tolvern {
namespace {

// Each row is one address as typed and the form that is kept. An accepted address loses the blanks
// around it but keeps its letter case, domain included; every refusal gives the same message,
// whatever rule the input broke.
TEST(SubscriberAddress, TakesMailAddressesAndNothingThatBreaksAHeader) {
  struct Case {
    std::string entered;
    std::string stored;  // empty: refused
  };
  // The line break row matters because the text after it would become a header of its own in the
  // mail. The two long rows have a 65-byte local part and 258 bytes in all ("ann@", 250 letters,
  // ".com"). The last row's literal is split because a hex escape takes in every hex digit that
  // follows, and the "a" of "ample" is one.
  const Case cases[] = {
      {"ann@example.com", "ann@example.com"},
      {"  Ann.Lee+status@Example.COM \t", "Ann.Lee+status@Example.COM"},
      {"jörg@bücher.example", "jörg@bücher.example"},
      {"", ""},
      {"ann", ""},
      {"ann@localhost", ""},  // a domain without a dot
      {"@example.com", ""},
      {"ann@", ""},
      {"a@b@example.com", ""},
      {"ann lee@example.com", ""},
      {"ann@example.com\r\nBcc: eve@example.com", ""},
      {"ann@example.com,eve@example.com", ""},
      {"Ann <ann@example.com>", ""},
      {".ann@example.com", ""},
      {"ann.@example.com", ""},
      {"an..n@example.com", ""},
      {"ann@example..com", ""},
      {"ann@.example.com", ""},
      {"ann@example.com.", ""},
      {"\"ann\"@example.com", ""},
      {"ann\\@example.com", ""},
      {std::string(65, 'a') + "@example.com", ""},
      {"ann@" + std::string(250, 'b') + ".com", ""},
      {"ann@ex\xff"
       "ample.com",
       ""},  // not UTF-8
  };
  for (const auto& c : cases) {
    auto got = subscriberAddress(c.entered);
    if (c.stored.empty()) {
      // An ASSERT here ends the whole test at the first wrong row, so the error below is read only
      // when there is one.
      ASSERT_FALSE(got) << c.entered;
      EXPECT_EQ(got.error().message, "enter an e-mail address such as name@example.com");
    } else {
      ASSERT_TRUE(got) << c.entered;
      EXPECT_EQ(*got, c.stored);
    }
  }
}

TEST(EntryKeys, RankEntriesOfOneSecondAndKindAndKeepEarlierKeysWhenEntriesAreAdded) {
  // The last part of a key counts the earlier entries with the same time and kind. The two updates
  // at 100 get 0 and 1, the declaration at 100 has its own count, and the update at 160 starts at
  // 0 again.
  std::vector<Event> updates = {{100, "declared", "", "declared sev2: x"},
                                {100, "update", "", "status a to b"},
                                {100, "update", "", "again"},
                                {160, "update", "", "status b to c"}};
  const std::vector<std::string> first = entryKeys(updates);
  EXPECT_EQ(first, (std::vector<std::string>{"100 declared 0", "100 update 0", "100 update 1", "160 update 0"}));
  // The new entry shares its second and kind with the last one and comes after it, so it takes
  // rank 1. Were ranks counted from the newest, "160 update 0" would pass to the new entry, and
  // the old one would look untold.
  updates.push_back({160, "update", "", "later that second"});
  const std::vector<std::string> more = entryKeys(updates);
  ASSERT_EQ(more.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(more.begin(), more.begin() + 4), first);
  EXPECT_EQ(more[4], "160 update 1");
  // A change of what the page shows of a text changes no key.
  updates[1].Text = "status a to b";
  updates[2].Text = "";
  EXPECT_EQ(entryKeys(updates), more);
}

// The status is passed apart from the updates and is not derived from them, so a caller has to
// keep it in step with the last change in the list. The title is fixed, and the subjects expected
// below rely on it.
ShownIncident incident(std::string status, std::vector<Event> updates) {
  return ShownIncident{"inc1",
                       PublicIncident{"Checkout errors", std::move(status), "sev1", 1000, 0, std::move(updates)}};
}

// The rows pin an order of precedence: a fresh resolving entry gives "resolved" if the incident is
// still resolved, even with the declaration among the fresh ones; otherwise a fresh declaration
// gives "declared"; the rest is "update".
TEST(IncidentNotice, TheEventFollowsTheNewEntries) {
  const Event declared{1000, "declared", "", "declared sev1: Checkout errors"};
  const Event found{1060, "update", "", "status investigating to identified: a bad deploy"};
  const Event resolved{1120, "update", "", "status identified to resolved"};
  // With a note the text no longer ends in "resolved", so a check of the ending alone would miss
  // this change.
  const Event resolvedWithNote{1120, "update", "", "status identified to resolved: rolled back"};
  const Event reopened{1180, "update", "", "status resolved to monitoring"};
  const Event note{1180, "update", "", ": watching it"};
  struct Case {
    const char* name;
    std::string status;
    std::vector<Event> updates;
    // Indices into updates, oldest first. The list must not be empty, since the check of the
    // notice's time reads its last element.
    std::vector<size_t> fresh;
    const char* event;
    const char* subject;
  };
  const Case cases[] = {
      {"declared alone", "investigating", {declared}, {0}, "declared", "[Status] New incident: Checkout errors"},
      {"declared and found together",
       "identified",
       {declared, found},
       {0, 1},
       "declared",
       "[Status] New incident: Checkout errors"},
      {"a status change", "identified", {declared, found}, {1}, "update", "[Status] Update: Checkout errors"},
      {"resolved", "resolved", {declared, found, resolved}, {2}, "resolved", "[Status] Resolved: Checkout errors"},
      {"resolved with a note",
       "resolved",
       {declared, resolvedWithNote},
       {1},
       "resolved",
       "[Status] Resolved: Checkout errors"},
      {"resolved, then reopened before the pass",
       "monitoring",
       {declared, resolved, reopened},
       {1, 2},
       "update",
       "[Status] Update: Checkout errors"},
      {"reopened", "monitoring", {declared, resolved, reopened}, {2}, "update", "[Status] Update: Checkout errors"},
      {"a note after resolving",
       "resolved",
       {declared, resolved, note},
       {2},
       "update",
       "[Status] Update: Checkout errors"},
      {"everything at once",
       "resolved",
       {declared, found, resolved},
       {0, 1, 2},
       "resolved",
       "[Status] Resolved: Checkout errors"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Notice n = incidentNotice(incident(c.status, c.updates), c.fresh);
    EXPECT_EQ(n.Event, c.event);
    EXPECT_EQ(n.Subject, c.subject);
    EXPECT_EQ(n.Kind, "incident");
    EXPECT_EQ(n.Ref, "inc1");
    EXPECT_EQ(n.At, c.updates[c.fresh.back()].Time);
  }
}

TEST(IncidentNotice, BodyHoldsTheNewEntriesOnlyAndTheKeyNamesTheNewest) {
  const ShownIncident inc =
      incident("identified", {{1'800'000'000, "declared", "", "declared sev1: Checkout errors"},
                              {1'800'000'060, "update", "", "status investigating to identified: a bad deploy"},
                              {1'800'000'060, "update", "", ": rolling back"}});
  const Notice n = incidentNotice(inc, {1, 2});
  // The declaration is in the incident but not among the fresh indices, so its text stays out.
  // 1'800'000'000 is 08:00 UTC, and both entries come 60 seconds later.
  EXPECT_EQ(n.Body,
            "Checkout errors\nStatus: identified\n\n"
            "2027-01-15 08:01 UTC\nstatus investigating to identified: a bad deploy\n\n"
            "2027-01-15 08:01 UTC\n: rolling back\n");
  // Both fresh entries fall in the same second with the same kind, so the newest is told apart
  // only by its rank, 1.
  EXPECT_EQ(n.Source, "incident:inc1:1800000060 update 1");
  // The footer goes after the body unchanged. The line "-- ", with its trailing space, is the
  // usual mark by which mail programs recognise a signature.
  EXPECT_EQ(noticeMailBody(n.Body, "https://status.example.com/status", "https://x/u?token=T"),
            n.Body +
                "\nFollow it on the status page: https://status.example.com/status\n\n-- \n"
                "You receive this because you subscribed to the updates of https://status.example.com/status.\n"
                "To stop receiving them, open this link: https://x/u?token=T\n");
}

TEST(IncidentNotice, SubjectStaysOneLine) {
  ShownIncident inc = incident("investigating", {{1, "declared", "", "declared"}});
  inc.Shown.Title = "two\r\nlines\tand\x01more";
  // Each control character turns into one space, so the CR LF pair leaves two. A line break kept
  // here would end the Subject header early.
  EXPECT_EQ(incidentNotice(inc, {0}).Subject, "[Status] New incident: two  lines and more");
  inc.Shown.Title = std::string(3000, 'x');
  EXPECT_LE(incidentNotice(inc, {0}).Subject.size(), 1024u);
}

TEST(MaintenanceNotice, OnePerWindowSpanAndEvent) {
  // The occurrence shares this window through the pointer, so clearing the description further
  // down also changes what the event shows.
  auto w = std::make_shared<MaintenanceWindow>();
  w->ID = "w1";
  w->Title = "Database upgrade";
  w->Description = " Writes pause for a minute. ";
  MaintenanceEvent e{"scheduled", 1'800'000'000, Occurrence{w, Span{1'800'003'600, 1'800'007'200}}};
  const Notice n = maintenanceNotice(e);
  EXPECT_EQ(n.Kind, "maintenance");
  EXPECT_EQ(n.Event, "scheduled");
  // The span's start is part of the reference, so each repetition of a window is told separately.
  EXPECT_EQ(n.Ref, "w1@1800003600");
  EXPECT_EQ(n.Source, "maintenance:w1@1800003600:scheduled");
  // The time is that of the event, here an hour before the span begins.
  EXPECT_EQ(n.At, 1'800'000'000);
  EXPECT_EQ(n.Subject, "[Status] Maintenance scheduled: Database upgrade");
  EXPECT_EQ(n.Body,
            "Database upgrade\nMaintenance scheduled\n\nFrom 2027-01-15 09:00 UTC to 2027-01-15 10:00 UTC\n\n"
            "Writes pause for a minute.\n");
  e.Kind = "started";
  EXPECT_EQ(maintenanceNotice(e).Source, "maintenance:w1@1800003600:started");
  e.occurrence.span = Span{1'800'608'400, 1'800'612'000};  // the next week's span
  EXPECT_EQ(maintenanceNotice(e).Source, "maintenance:w1@1800608400:started");
  // Without a description the body ends after the span's line, with no empty paragraph left over.
  w->Description.clear();
  EXPECT_EQ(maintenanceNotice(e).Body,
            "Database upgrade\nMaintenance started\n\nFrom 2027-01-22 09:00 UTC to 2027-01-22 10:00 UTC\n");
}

TEST(ClientLimit, TenAnHourPerAddressAndForgetsTheLeastRecentlySeen) {
  // Ten requests in 3600 seconds, with at most two addresses remembered.
  ClientLimit limit(10, 3600, 2);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(limit.allow("a", 1000)) << i;
  EXPECT_FALSE(limit.allow("a", 1000));
  // 4599 is 3599 seconds after the ten requests, so they still count; at 4600 the full 3600 have
  // passed.
  EXPECT_FALSE(limit.allow("a", 4599));  // the ten are still within the hour
  EXPECT_TRUE(limit.allow("a", 4600));   // and then they are not
  // b at its limit as well; then a is seen, and c makes room by forgetting
  // b, whose next request starts afresh.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(limit.allow("b", 4600)) << i;
  EXPECT_FALSE(limit.allow("b", 4600));
  // This request makes b the address seen longest ago. Without it a would be forgotten for c, and
  // b would still be refused below.
  EXPECT_TRUE(limit.allow("a", 4600));
  EXPECT_TRUE(limit.allow("c", 4600));
  EXPECT_TRUE(limit.allow("b", 4600));
}

}  // namespace
}  // namespace tolvern
