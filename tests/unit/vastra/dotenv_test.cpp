// Tests of the settings file reader: the line grammar as a table of cases, and
// Load against real files in a fresh temporary folder and the real process
// environment (variable names are unique to this test and removed after it).
#include "vastra/dotenv/dotenv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

namespace vastra::dotenv {
namespace {

using namespace std::string_literals;

// Runs single lines through parseLine and whole files through Load, and compares what comes back,
// or what lands in the process environment, with the expected values. The LoadTest cases share a
// fixture that makes a unique folder and clears the test variables before each case and removes
// both after it. Files are written with names from var, and env reads back what Load set under the
// same names. The environment belongs to the whole process, so a variable used by a new case must
// also be listed in clearVars, or its value carries over into later cases.
struct LineCase {
  std::string line;
  bool isSetting;
  // Compared, like value, only when isSetting is true; rows that are not settings leave both
  // empty.
  std::string name;
  std::string value;
};

TEST(ParseLine, Table) {
  const std::vector<LineCase> cases = {
      // Names, "export " and white space.
      {"NAME=value", true, "NAME", "value"},
      {"export NAME=value", true, "NAME", "value"},
      {"NAME = value", true, "NAME", "value"},
      {" \t NAME=value \r\n", true, "NAME", "value"},
      {"\u00a0\u3000NAME=value\u2028\u0085", true, "NAME", "value"},
      {"export   NAME=value", true, "NAME", "value"},
      {"export=1", true, "export", "1"},
      {"lower.Case-name=1", true, "lower.Case-name", "1"},
      {"\xEF\xBB\xBFNAME=v", true, "\xEF\xBB\xBFNAME", "v"},
      {"NAME=a=b", true, "NAME", "a=b"},
      {"NAME=", true, "NAME", ""},
      {"NAME=   ", true, "NAME", ""},
      // Double quotes: escapes in one pass, the last quote closes.
      {R"(NAME="a\nb")", true, "NAME", "a\nb"},
      {R"(NAME="a\\nb")", true, "NAME", "a\\nb"},
      {R"(NAME="\t\r\"\\\q\")", true, "NAME", "\t\r\"\\\\q\\"},
      {R"(NAME="abc" # note)", true, "NAME", "abc"},
      {R"(NAME="x" "y")", true, "NAME", "x\" \"y"},
      {R"(NAME="abc)", true, "NAME", "\"abc"},
      {R"(NAME=")", true, "NAME", "\""},
      {R"(NAME="")", true, "NAME", ""},
      {R"(NAME=" padded ")", true, "NAME", " padded "},
      // Single quotes: literal.
      {R"(NAME='a\nb')", true, "NAME", "a\\nb"},
      {R"(NAME='abc' # note)", true, "NAME", "abc"},
      {R"(NAME='abc)", true, "NAME", "'abc"},
      {R"(NAME='a"b')", true, "NAME", "a\"b"},
      // Unquoted: a comment needs a space before the hash.
      {"NAME=abc # note", true, "NAME", "abc"},
      {"NAME=abc   # note", true, "NAME", "abc"},
      {"NAME=a # b # c", true, "NAME", "a"},
      {"NAME=abc#note", true, "NAME", "abc#note"},
      {"NAME=abc\t# note", true, "NAME", "abc\t# note"},
      {"NAME=#", true, "NAME", "#"},
      // Not settings.
      {"", false, "", ""},
      {" \t\r", false, "", ""},
      {"# NAME=value", false, "", ""},
      {"   #NAME=value", false, "", ""},
      {"NAME", false, "", ""},
      {"export NAME", false, "", ""},
      {"MY NAME=value", false, "", ""},
      {"MY\tNAME=value", false, "", ""},
      {"export\tNAME=value", false, "", ""},
      {"=value", false, "", ""},
      {" = value", false, "", ""},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.line);
    std::optional<Setting> got = parseLine(c.line);
    // Ends the test at the first row of the wrong kind, so later rows go unchecked until it
    // passes.
    ASSERT_EQ(got.has_value(), c.isSetting);
    if (got) {
      EXPECT_EQ(got->name, c.name);
      EXPECT_EQ(got->value, c.value);
    }
  }
}

// The shortest line that is rejected: 1048575 bytes still load, 1048576 do not.
constexpr std::size_t kMaxLine = 1048576;

// A fresh folder for the test's files, and the test's variables removed from
// the environment before and after.
class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "dotenv_test_XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and pattern
    // holds the real folder name afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    clearVars();
  }
  void TearDown() override {
    clearVars();
    // Taking the error code keeps a failed removal from throwing and failing the test.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Only builds the name, so cases also use it for files that must not exist.
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  std::string write(const std::string& name, const std::string& content) const {
    // Binary mode keeps carriage returns and NUL bytes as given. The stream closes on return, so
    // the file is complete before Load opens it.
    std::ofstream out(path(name), std::ios::binary);
    out << content;
    return path(name);
  }

  static std::string var(const std::string& name) { return "VASTRA_DOTENV_TEST_" + name; }

  // The variable's value, or "<unset>".
  static std::string env(const std::string& name) {
    // The marker tells an absent variable from one set to empty text, a difference the precedence
    // test relies on.
    const char* v = std::getenv(var(name).c_str());
    return v ? v : "<unset>";
  }

 private:
  static void clearVars() {
    for (const char* name :
         {"A", "B", "C", "D", "FIRST", "LONG", "AFTER", "PRESET", "KEEP", "DUP", "NEW", "NUL", "ONLY_B", "FROM_A"}) {
      ::unsetenv(var(name).c_str());
    }
  }

  std::filesystem::path dir_;
};

TEST_F(LoadTest, ReadsFirstExistingFileOnly) {
  std::string a = write("a.env", var("FROM_A") + "=a\n");
  std::string b = write("b.env", var("ONLY_B") + "=b\n");
  // The empty path and the missing file are passed over, a is loaded, and b is left alone although
  // it exists.
  LoadResult got = Load({"", path("missing.env"), a, b});
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.path, a);
  EXPECT_EQ(env("FROM_A"), "a");
  EXPECT_EQ(env("ONLY_B"), "<unset>");
}

TEST_F(LoadTest, NoFileIsNoError) {
  for (const std::vector<std::string>& paths :
       {std::vector<std::string>{}, {""}, {path("missing.env"), path("nothere/.env")}}) {
    LoadResult got = Load(paths);
    EXPECT_EQ(got.path, "");
    EXPECT_EQ(got.error, "");
  }
}

TEST_F(LoadTest, FailureToOpenStopsTheSearch) {
  std::string file = write("plain", "x");
  std::string later = write("later.env", var("A") + "=1\n");
  // A path below a regular file fails with "not a directory" rather than "no such file", and only
  // the latter lets the search go on. The valid later.env is there to show that it stopped.
  std::string under = file + "/.env";
  LoadResult got = Load({under, later});
  EXPECT_EQ(got.path, "");
  EXPECT_EQ(got.error, "open " + under + ": not a directory");
  EXPECT_EQ(env("A"), "<unset>");
}

TEST_F(LoadTest, UnreadablePermissions) {
  if (::geteuid() == 0) GTEST_SKIP() << "root opens any file";
  std::string locked = write("locked.env", var("A") + "=1\n");
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  LoadResult got = Load({locked});
  EXPECT_EQ(got.path, "");
  EXPECT_EQ(got.error, "open " + locked + ": permission denied");
}

TEST_F(LoadTest, DirectoryFailsReading) {
  std::filesystem::create_directory(path("conf"));
  std::string later = write("later.env", var("A") + "=1\n");
  // A folder can be opened but not read, so the path is reported along with the error, unlike a
  // failed open, which leaves it empty.
  LoadResult got = Load({path("conf"), later});
  EXPECT_EQ(got.path, path("conf"));
  EXPECT_EQ(got.error, "read " + path("conf") + ": is a directory");
  EXPECT_EQ(env("A"), "<unset>");
}

TEST_F(LoadTest, LineLengthLimit) {
  struct Case {
    std::size_t lineBytes;  // the long line, carriage return included, line feed not
    std::string ending;     // after the long line: "\n", "\r\n" or "" (end of file)
    bool tooLong;
  };
  const std::vector<Case> cases = {
      {kMaxLine - 1, "\n", false}, {kMaxLine, "\n", true},    {kMaxLine - 1, "\r\n", false},
      {kMaxLine, "\r\n", true},    {kMaxLine - 1, "", false}, {kMaxLine, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.lineBytes) + " bytes, ending " + std::to_string(c.ending.size()));
    std::string prefix = var("LONG") + "=";
    // Leaves room for the name, the equals sign and a carriage return, so the line is exactly
    // lineBytes long. The prefix takes 24 bytes: a line of 1048575 bytes has a value of 1048551,
    // or 1048550 before "\r\n".
    std::size_t valueBytes = c.lineBytes - prefix.size() - (c.ending == "\r\n" ? 1 : 0);
    std::string content = var("FIRST") + "=1\n" + prefix + std::string(valueBytes, 'v') + c.ending;
    // Without a line ending this text would become part of the long line.
    if (!c.ending.empty()) content += var("AFTER") + "=2\n";
    std::string file = write("long.env", content);

    LoadResult got = Load({file});
    EXPECT_EQ(got.path, file);
    // Lines take effect as they are read, so a later line that is too long does not undo this one.
    EXPECT_EQ(env("FIRST"), "1");
    if (c.tooLong) {
      EXPECT_EQ(got.error, "token too long");
      EXPECT_EQ(env("LONG"), "<unset>");
      EXPECT_EQ(env("AFTER"), "<unset>");
    } else {
      EXPECT_EQ(got.error, "");
      EXPECT_EQ(env("LONG").size(), valueBytes);
      EXPECT_EQ(env("AFTER"), c.ending.empty() ? "<unset>" : "2");
    }
    // Load keeps variables that are already set, so values left from this case would hide the
    // result of the next.
    for (const char* name : {"FIRST", "LONG", "AFTER"}) ::unsetenv(var(name).c_str());
  }
}

TEST_F(LoadTest, CarriageReturnsAndLastLineWithoutLineFeed) {
  // The white space after 'three' and the carriage returns must not reach the values, and the last
  // line counts although nothing ends it.
  std::string file = write("crlf.env", "# settings\r\n\r\n" + var("A") + "=1\r\n" + var("B") + "=\"two\"\r\n" +
                                           var("C") + "='three'   \r\nexport " + var("D") + "=four");
  LoadResult got = Load({file});
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(env("A"), "1");
  EXPECT_EQ(env("B"), "two");
  EXPECT_EQ(env("C"), "three");
  EXPECT_EQ(env("D"), "four");
}

TEST_F(LoadTest, EnvironmentAndEarlierLinesWin) {
  // Set but empty still counts as set, so the file must not replace it. DUP follows the same rule
  // within the file: its first line sets empty text, and the second then finds the variable
  // present.
  ASSERT_EQ(::setenv(var("PRESET").c_str(), "", 1), 0);
  ASSERT_EQ(::setenv(var("KEEP").c_str(), "from env", 1), 0);
  std::string file = write("order.env", var("PRESET") + "=file\n" + var("KEEP") + "=file\n" + var("DUP") + "=\n" +
                                            var("DUP") + "=x\n" + var("NEW") + "=new\n");
  LoadResult got = Load({file});
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(env("PRESET"), "");
  EXPECT_EQ(env("KEEP"), "from env");
  EXPECT_EQ(env("DUP"), "");
  EXPECT_EQ(env("NEW"), "new");
}

TEST_F(LoadTest, ValueWithNulByteIsNotSetCutShort) {
  // The s suffix keeps the NUL and what follows it; a plain literal would end there. The
  // environment holds C strings, so setting this value would leave just "a". The line is skipped
  // without an error and the next one still loads.
  std::string file = write("nul.env", var("NUL") + "=a\0b\n"s + var("A") + "=ok\n");
  LoadResult got = Load({file});
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(env("NUL"), "<unset>");
  EXPECT_EQ(env("A"), "ok");
}

}  // namespace
}  // namespace vastra::dotenv
