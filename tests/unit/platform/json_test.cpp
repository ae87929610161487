// Tests of the JSON writer and reader rules with a small record pair shaped
// like the system's configuration records: a policy with nested steps.
#include "platform/json.h"

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using platform::json::decodeAs;
using platform::json::decodeInto;
using platform::json::encode;
using platform::json::Ordered;
using platform::json::parseFirst;
using platform::json::Reader;

// Compares, text for text, what the JSON layer writes, and checks the values and error messages it
// reads. On the way out a record's to_json builds an Ordered value that encode turns into text. On
// the way in its readJSON names each field to a Reader; decodeInto fills an existing record this
// way and decodeAs returns a new one. parseFirst needs no record: it returns a value tree, which
// the last tests feed back into encode.
struct Step {
  int delayMin = 0;
  std::vector<std::string> users;
};

struct Policy {
  std::string id;
  std::string name;
  std::vector<Step> steps;
  // Unset is written as null and an empty list as [], a difference that a plain vector could not
  // hold.
  std::optional<std::vector<std::string>> tags;
  std::map<std::string, std::string> labels;
  bool enabled = false;
  int64_t created = 0;
  double uptime = 0;
  std::optional<int> limit;
  std::string note;  // omitted when empty
};

void to_json(Ordered& j, const Step& s) { j = Ordered{{"delayMin", s.delayMin}, {"users", s.users}}; }

// The pairs stand in the order of the output text, and the golden test compares whole strings, so
// moving one here changes what it must expect.
void to_json(Ordered& j, const Policy& p) {
  j = Ordered{{"id", p.id},           {"name", p.name},     {"steps", p.steps},
              {"tags", p.tags},       {"labels", p.labels}, {"enabled", p.enabled},
              {"created", p.created}, {"uptime", p.uptime}, {"limit", p.limit}};
  // Added after the fixed members so that it comes last; an empty note leaves no key, while unset
  // tags and limit stay as null.
  if (!p.note.empty()) j["note"] = p.note;
}

void readJSON(Reader& r, Step& s) { r.field("delayMin", s.delayMin).field("users", s.users); }

// Names match without regard to letter case, and these calls need not follow the order of the
// text. An error inside a step carries the outer name in front, as in steps.delayMin.
void readJSON(Reader& r, Policy& p) {
  r.field("id", p.id)
      .field("name", p.name)
      .field("steps", p.steps)
      .field("tags", p.tags)
      .field("labels", p.labels)
      .field("enabled", p.enabled)
      .field("created", p.created)
      .field("uptime", p.uptime)
      .field("limit", p.limit)
      .field("note", p.note);
}

TEST(JsonEncode, GoldenRecord) {
  Policy p;
  p.id = "p1";
  p.name = "<a & b>";
  p.steps = {{5, {"u1"}}, {0, {}}};
  // std::map sorts its keys, so alpha is expected before zeta although it is given second.
  p.labels = {{"zeta", "z"}, {"alpha", "a\u2028b\u2029"}};
  p.enabled = true;
  p.created = 1700000000;
  p.uptime = 99.5;
  EXPECT_EQ(encode(p), R"({"id":"p1","name":"\u003ca \u0026 b\u003e","steps":[{"delayMin":5,"users":["u1"]},)"
                       R"({"delayMin":0,"users":[]}],"tags":null,"labels":{"alpha":"a\u2028b\u2029","zeta":"z"},)"
                       R"("enabled":true,"created":1700000000,"uptime":99.5,"limit":null})");

  // A fresh record shows the defaults: tags, now set but empty, gives [] where the record above
  // gave null, and a double of zero is written as 0.0.
  p = Policy{};
  p.tags = std::vector<std::string>{};
  p.limit = 3;
  p.note = "n";
  EXPECT_EQ(encode(p),
            R"({"id":"","name":"","steps":[],"tags":[],"labels":{},"enabled":false,"created":0,"uptime":0.0,)"
            R"("limit":3,"note":"n"})");
}

TEST(JsonEncode, StringEscapes) {
  // The control-character case passes a length of 2 because a plain literal would end at its NUL
  // byte. The text after \xff is a separate literal, since the hex escape would otherwise take the
  // e of end as another digit.
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\0", 2), R"("\u0001\u0000")"},
      {"<script>&amp;</script>", R"("\u003cscript\u003e\u0026amp;\u003c/script\u003e")"},
      {"\u2028\u2029\u2027\u202a", "\"\\u2028\\u2029\u2027\u202a\""},
      {"h\u00e9 \U0001F642", "\"h\u00e9 \U0001F642\""},
      {"bad\xff"
       "end",
       "\"bad\uFFFDend\""},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(Ordered(c.in)), c.want) << c.want;
  // Keys follow the same rules, and nothing throws on invalid UTF-8 there.
  EXPECT_EQ(encode(Ordered{{"<k\xc3", 1}}), "{\"\\u003ck\uFFFD\":1}");
}

TEST(JsonEncode, InvalidUTF8AsTheTextHelperRepairsIt) {
  // The inputs include sequences cut short, stray continuation bytes, overlong forms, a surrogate
  // and a code point above U+10FFFF. None holds a character that the writer escapes, so quotes
  // around the repaired text are enough.
  for (const std::string bad : {"\xff",
                                "a\xe2\x82"
                                "b",
                                "\xe2\x82\xe2\x82\xac", "\xc0\x80", "\xe0\x80\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                                "\xf0\x9f\x98", "\x80\x80x"}) {
    // Appended, not "\"" + text: GCC 12 warns falsely (-Wrestrict) on a
    // literal plus a temporary string at -O2.
    std::string want = "\"";
    want.append(platform::toValidUTF8(bad)).append("\"");
    EXPECT_EQ(encode(Ordered(bad)), want) << platform::quote(bad);
  }
}

// A small record for the reader table: each case starts from these values.
struct Small {
  // Apart from opt, the starting values differ from the types' own defaults, so a field left alone
  // can be told from one reset to empty or zero.
  std::string name = "keep";
  int n = -1;
  std::optional<std::string> opt;
  std::vector<int> list = {9};
};

void readJSON(Reader& r, Small& s) {
  r.field("name", s.name).field("n", s.n).field("opt", s.opt).field("list", s.list);
}

TEST(JsonDecode, Table) {
  // The int cases sit on both sides of the range: -2147483648 is accepted, -2147483649 and
  // 2147483648 are refused. 2.0 is refused too, although its value is whole. In the last case the
  // bad n fails the decode although a good N follows.
  const struct {
    std::string text;
    std::string name;  // expected fields when error is empty
    int n;
    std::optional<std::string> opt;
    std::vector<int> list;
    std::string error;
  } cases[] = {
      {R"({"name":"a","n":2,"opt":"o","list":[1,2]})", "a", 2, "o", {1, 2}, ""},
      {R"({"NAME":"a","N":2,"Opt":"o","LIST":[]})", "a", 2, "o", {}, ""},
      // The last matching member wins, whatever the letter case and order.
      {R"({"name":"a","NAME":"b"})", "b", -1, std::nullopt, {9}, ""},
      {R"({"NAME":"b","name":"a"})", "a", -1, std::nullopt, {9}, ""},
      {R"({"name":"a","name":"b"})", "b", -1, std::nullopt, {9}, ""},
      {R"({"name":"a","Name":"b","name":"c"})", "c", -1, std::nullopt, {9}, ""},
      {R"({"nAmE":"a","extra":{"deep":[1,{"x":null}]},"other":1e300})", "a", -1, std::nullopt, {9}, ""},
      // Null leaves a field as it was; inside a list it is the element's default.
      {R"({"name":null,"n":null,"opt":null,"list":null})", "keep", -1, std::nullopt, {9}, ""},
      {R"({"name":"x","name":null})", "x", -1, std::nullopt, {9}, ""},
      {R"({"list":[1,null,3]})", "keep", -1, std::nullopt, {1, 0, 3}, ""},
      {"null", "keep", -1, std::nullopt, {9}, ""},
      // Only the first value is read.
      {R"({"name":"a"} trailing {garbage)", "a", -1, std::nullopt, {9}, ""},
      {R"( {"name":"a"}{"name":"b"})", "a", -1, std::nullopt, {9}, ""},
      {"{\"name\":\"a\xff\xfe"
       "b\"}",
       "a\uFFFD\uFFFD"
       "b",
       -1,
       std::nullopt,
       {9},
       ""},
      {R"({"name":"\u00e9\ud83d\ude42"})", "\u00e9\U0001F642", -1, std::nullopt, {9}, ""},
      {R"({"n":-2147483648})", "keep", INT32_MIN, std::nullopt, {9}, ""},
      // Failures.
      {"", "", 0, std::nullopt, {}, "json: unexpected end of input"},
      {" \r\n\t", "", 0, std::nullopt, {}, "json: unexpected end of input"},
      {R"({"name":)", "", 0, std::nullopt, {}, "json: unexpected end of input"},
      {"[1,2", "", 0, std::nullopt, {}, "json: unexpected end of input"},
      {"nope", "", 0, std::nullopt, {}, "json: syntax error"},
      {"[1,]", "", 0, std::nullopt, {}, "json: syntax error"},
      {"\xEF\xBB\xBF{}", "", 0, std::nullopt, {}, "json: syntax error"},
      {"{\"name\":\"a\nb\"}", "", 0, std::nullopt, {}, "json: syntax error"},
      {"[1]", "", 0, std::nullopt, {}, "json: cannot unmarshal array into value of type object"},
      {R"("text")", "", 0, std::nullopt, {}, "json: cannot unmarshal string into value of type object"},
      {R"({"name":5})", "", 0, std::nullopt, {}, "json: cannot unmarshal number into field name of type string"},
      {R"({"n":"5"})", "", 0, std::nullopt, {}, "json: cannot unmarshal string into field n of type int"},
      {R"({"n":true})", "", 0, std::nullopt, {}, "json: cannot unmarshal bool into field n of type int"},
      {R"({"n":1.5})", "", 0, std::nullopt, {}, "json: cannot unmarshal number 1.5 into field n of type int"},
      {R"({"n":2.0})", "", 0, std::nullopt, {}, "json: cannot unmarshal number 2.0 into field n of type int"},
      {R"({"n":2147483648})",
       "",
       0,
       std::nullopt,
       {},
       "json: cannot unmarshal number 2147483648 into field n of type int"},
      {R"({"n":-2147483649})",
       "",
       0,
       std::nullopt,
       {},
       "json: cannot unmarshal number -2147483649 into field n of type int"},
      {R"({"opt":["x"]})", "", 0, std::nullopt, {}, "json: cannot unmarshal array into field opt of type string"},
      {R"({"list":{}})", "", 0, std::nullopt, {}, "json: cannot unmarshal object into field list of type []int"},
      {R"({"list":[1,"2"]})", "", 0, std::nullopt, {}, "json: cannot unmarshal string into field list of type int"},
      {R"({"n":"bad","N":1})", "", 0, std::nullopt, {}, "json: cannot unmarshal string into field n of type int"},
  };
  for (const auto& c : cases) {
    Small s;
    const platform::Status status = decodeInto(c.text, s);
    if (!c.error.empty()) {
      ASSERT_FALSE(status.has_value()) << c.text;
      // Only the start of the message is compared, so text after the expected part does not
      // matter.
      EXPECT_EQ(status.error().message.substr(0, c.error.size()), c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(status.has_value()) << c.text << ": " << status.error().message;
    EXPECT_EQ(s.name, c.name) << c.text;
    EXPECT_EQ(s.n, c.n) << c.text;
    EXPECT_EQ(s.opt, c.opt) << c.text;
    EXPECT_EQ(s.list, c.list) << c.text;
  }
}

TEST(JsonDecode, NestedRecordsListsAndMaps) {
  const auto p = decodeAs<Policy>(R"({
    "ID": "p9", "Name": "db", "enabled": true, "created": 9223372036854775807, "uptime": 100,
    "steps": [{"delayMin": 0, "users": ["u1", "u2"]}, {"DelayMin": 15}],
    "tags": [], "labels": {"b": "2", "a": "1", "A": "3"}, "limit": 0, "unknown": [1, 2, 3]
  })");
  ASSERT_TRUE(p.has_value()) << p.error().message;
  EXPECT_EQ(p->id, "p9");
  EXPECT_EQ(p->name, "db");
  EXPECT_TRUE(p->enabled);
  // The largest int64 must come through exactly; a detour through double would round it to
  // 9223372036854775808.
  EXPECT_EQ(p->created, INT64_MAX);
  EXPECT_EQ(p->uptime, 100.0);
  ASSERT_EQ(p->steps.size(), 2u);
  EXPECT_EQ(p->steps[0].users, (std::vector<std::string>{"u1", "u2"}));
  EXPECT_EQ(p->steps[1].delayMin, 15);
  EXPECT_TRUE(p->steps[1].users.empty());
  EXPECT_EQ(p->tags, std::vector<std::string>{});
  // Map keys are data: they keep their letter case.
  EXPECT_EQ(p->labels, (std::map<std::string, std::string>{{"A", "3"}, {"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(p->limit, 0);

  const auto deep = decodeAs<Policy>(R"({"steps":[{"delayMin":1},{"delayMin":"soon"}]})");
  ASSERT_FALSE(deep.has_value());
  // The path names the fields from the outside in and carries no list index, though the bad value
  // is in the second step.
  EXPECT_EQ(deep.error().message, "json: cannot unmarshal string into field steps.delayMin of type int");

  const auto wide = decodeAs<Policy>(R"({"created":9223372036854775808})");
  ASSERT_FALSE(wide.has_value());
  EXPECT_EQ(wide.error().message, "json: cannot unmarshal number 9223372036854775808 into field created of type int64");

  const auto list = decodeAs<std::vector<Step>>(R"([{"delayMin":1},{"delayMin":2,"users":["x"]}])");
  ASSERT_TRUE(list.has_value()) << list.error().message;
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].users, std::vector<std::string>{"x"});
}

TEST(JsonDecode, ChangesOnlyTheFieldsItReads) {
  Policy p;
  p.id = "kept";
  p.tags = std::vector<std::string>{"t"};
  p.labels = {{"old", "1"}};
  p.steps = {{1, {"u"}}};
  // Fields already filled behave by kind: a string is replaced, a map gains the new key beside the
  // old one, and a list is replaced as a whole, so [] removes the existing step.
  ASSERT_TRUE(decodeInto(R"({"name":"new","labels":{"new":"2"},"steps":[]})", p).has_value());
  EXPECT_EQ(p.id, "kept");
  EXPECT_EQ(p.name, "new");
  EXPECT_EQ(p.tags, std::vector<std::string>{"t"});
  EXPECT_EQ(p.labels, (std::map<std::string, std::string>{{"new", "2"}, {"old", "1"}}));
  EXPECT_TRUE(p.steps.empty());

  // A reader over something that is not an object fails and reads nothing.
  const platform::json::Value list = platform::json::Value::array({1});
  // Used directly, the reader holds its failure: field returns as usual and leaves id alone, and
  // the caller must ask ok and error afterwards.
  Reader r(list);
  std::string id = "x";
  r.field("id", id);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "json: cannot unmarshal array into value of type object");
  EXPECT_EQ(id, "x");
}

TEST(JsonParseFirst, MembersInTextOrderWithoutRepeats) {
  const auto v = parseFirst(R"({"b":1,"a":{"y":1,"x":2,"y":3},"b":[2,{"k":1,"k":2}]} tail)");
  ASSERT_TRUE(v.has_value()) << v.error().message;
  // A repeated member keeps its last value at its last place. The first b is dropped, so b lands
  // after a; inside a, y moves behind x with the value 3. Objects inside lists follow the same
  // rule.
  EXPECT_EQ(encode(*v), R"({"a":{"x":2,"y":3},"b":[2,{"k":2}]})");
}

TEST(JsonParseFirst, NestingLimit) {
  // A depth of 2 gives [[]], so depth is the number of arrays open at once.
  const auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parseFirst(nested(10000)).has_value());
  const auto tooDeep = parseFirst(nested(10001));
  ASSERT_FALSE(tooDeep.has_value());
  EXPECT_EQ(tooDeep.error().message, "json: exceeded max depth");
}

// Arbitrary bytes never throw, and whatever parses writes out as JSON that
// parses to the same value.
TEST(JsonParseFirst, ArbitraryBytes) {
  std::mt19937 rng(20261221);
  // JSON punctuation, digits, the letters of true, false and null, and bytes that can break UTF-8
  // bring many inputs close to valid JSON.
  const std::string alphabet = "{}[]\":,.-+0123456789eEtrufalsn \\u\x80\xbf\xc3\xe2\xf0\xff";
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<size_t> length(0, 24);
  int parsed = 0;
  for (int i = 0; i < 5000; ++i) {
    // Two independent choices mix the inputs: an even i wraps the text as a string member of an
    // object, and an i divisible by 3 draws from all byte values. So i = 0 is wrapped random bytes
    // and i = 1 bare text from the alphabet.
    std::string text = i % 2 == 0 ? "{\"k\":\"" : "";
    const size_t n = length(rng);
    for (size_t j = 0; j < n; ++j) text += i % 3 == 0 ? static_cast<char>(byte(rng)) : alphabet[pick(rng)];
    if (i % 2 == 0) text += "\"}";
    const auto v = parseFirst(text);
    if (!v) continue;
    ++parsed;
    const std::string out = encode(*v);
    EXPECT_TRUE(platform::isValidUTF8(out)) << platform::quote(text);
    const auto again = parseFirst(out);
    ASSERT_TRUE(again.has_value()) << platform::quote(out);
    EXPECT_EQ(*again, *v) << platform::quote(text);
  }
  // Guards against a test that passes only because nearly every input was refused and the checks
  // above hardly ran.
  EXPECT_GT(parsed, 1000);
}

}  // namespace
