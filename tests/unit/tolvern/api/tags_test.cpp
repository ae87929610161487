// The rule of tags over a table of texts, an entered list corrected or
// refused with its field named, the tags of another system's text (never
// refused: what is no tag is dropped, the first twenty kept), and the
// stored form both ways.
#include "tolvern/api/tags.h"

#include <gtest/gtest.h>

namespace tolvern {
namespace {

TEST(Tags, WhatIsATag) {
  const struct {
    std::string text;
    std::string tag;  // empty: no tag
  } cases[] = {
      {"db", "db"},
      {"  DB\t", "db"},
      {"team:payments", "team:payments"},
      {"eu-west_1.a", "eu-west_1.a"},
      {"0", "0"},
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(65, 'a'), ""},
      {"", ""},
      {"   ", ""},
      {"a b", ""},
      {"a,b", ""},
      {"a/b", ""},
      {"a=b", ""},
      {"caf\u00e9", ""},
      {"#db", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalTag(c.text), c.tag) << '"' << c.text << '"';
}

TEST(Tags, AnEnteredListIsCorrectedOrRefusedNamingItsField) {
  std::vector<std::string> tags{"Web", " db", "web", "DB"};
  ASSERT_TRUE(prepareTags("tags", tags));
  EXPECT_EQ(tags, (std::vector<std::string>{"web", "db"}));

  std::vector<std::string> bad{"web", "we b"};
  auto refused = prepareTags("tags", bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "tags: a tag is 1-64 letters, digits, -, _, . or : (not \"we b\")");
  EXPECT_EQ(bad, (std::vector<std::string>{"web", "we b"})) << "a refused list is left as it was";

  std::vector<std::string> many;
  for (int i = 0; i < 21; ++i) many.push_back(std::string("t").append(std::to_string(i)));
  auto tooMany = prepareTags("tags", many);
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().message, "tags may hold at most 20 tags");
}

TEST(Tags, ASendersTextIsNeverRefused) {
  EXPECT_EQ(tagsOf("db, Web ,,bad tag,db,team:x"), (std::vector<std::string>{"db", "web", "team:x"}));
  EXPECT_TRUE(tagsOf("").empty());
  EXPECT_TRUE(tagsOf(" , ,").empty());
  std::string thirty;
  for (int i = 0; i < 30; ++i) thirty.append("t").append(std::to_string(i)).append(",");
  const auto kept = tagsOf(thirty);
  ASSERT_EQ(kept.size(), 20u);
  EXPECT_EQ(kept.front(), "t0");
  EXPECT_EQ(kept.back(), "t19");
}

TEST(Tags, StoredForm) {
  EXPECT_EQ(joinTags({}), "");
  EXPECT_EQ(joinTags({"db"}), "db");
  EXPECT_EQ(joinTags({"db", "team:web"}), "db,team:web");
  EXPECT_TRUE(splitTags("").empty());
  EXPECT_EQ(splitTags("db"), std::vector<std::string>{"db"});
  EXPECT_EQ(splitTags("db,team:web"), (std::vector<std::string>{"db", "team:web"}));
}

}  // namespace
}  // namespace tolvern
