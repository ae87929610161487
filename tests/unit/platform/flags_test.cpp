// Tests of command-line option parsing against the server's own option set:
// the usage text verbatim, the accepted forms, and the error lines.
#include "platform/flags.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Outcome = platform::FlagSet::Outcome;

// The server's options as start-up declares them.
struct ServerFlags {
  bool autoUpdate = false;
  std::string data;
  std::string env;
  bool genkey = false;
  std::string listen;
  std::string url;
  bool version = false;
  // The constructor hands this set the addresses of the fields above, and parse later writes
  // through them, so a ServerFlags is built in place for each case and not copied.
  platform::FlagSet flags{"tolvern"};

  ServerFlags() {
    // Declared out of order: the usage text sorts them.
    flags.boolFlag("version", &version, false, "print the version and exit");
    // The defaults given here are repeated in the expected usage text and in the AcceptedForms
    // rows that leave the option alone, so a change has to be made there too.
    flags.stringFlag("listen", &listen, ":8090", "address for the web UI, API and topics");
    flags.boolFlag("auto-update", &autoUpdate, false,
                   "check for new releases every few hours and update and restart by itself (Linux and macOS, "
                   "including Docker)");
    flags.stringFlag("data", &data, "./tolvern-data", "directory for the database");
    flags.stringFlag("env", &env, ".env", "file to read secrets and settings from");
    flags.boolFlag("genkey", &genkey, false, "print a new random TOLVERN_MASTER_KEY and exit");
    // An empty default adds no "(default ...)" part to the usage, unlike the three text options
    // above.
    flags.stringFlag("url", &url, "", "public URL (used for links in notifications)");
  }
};

// The whole text is compared, so tabs, spaces and line ends count. A boolean shows its bare name,
// a text option adds the word string, and a default of false is not printed.
TEST(FlagSetUsage, ServerOptions) {
  const ServerFlags f;
  EXPECT_EQ(f.flags.usage(),
            "Usage of tolvern:\n"
            "  -auto-update\n"
            "    \tcheck for new releases every few hours and update and restart by itself (Linux and macOS, "
            "including Docker)\n"
            "  -data string\n"
            "    \tdirectory for the database (default \"./tolvern-data\")\n"
            "  -env string\n"
            "    \tfile to read secrets and settings from (default \".env\")\n"
            "  -genkey\n"
            "    \tprint a new random TOLVERN_MASTER_KEY and exit\n"
            "  -listen string\n"
            "    \taddress for the web UI, API and topics (default \":8090\")\n"
            "  -url string\n"
            "    \tpublic URL (used for links in notifications)\n"
            "  -version\n"
            "    \tprint the version and exit\n");
}

// A one-letter boolean has its description on the same line after a tab, while a one-letter text
// option still puts it on the next line.
TEST(FlagSetUsage, ShortNamesValueNamesAndDefaults) {
  bool b = false;
  bool q = false;
  std::string o;
  std::string s;
  std::string t;
  platform::FlagSet flags("x");
  // The default is printed in escaped form: its tab becomes \t and its inner quotes become \".
  flags.stringFlag("t", &t, "tab\there \"q\"", "a default that needs quoting");
  // The line break in the description is kept, and the second line gets the same indent as the
  // first.
  flags.stringFlag("s", &s, "", "two\nlines");
  flags.boolFlag("q", &q, true, "quiet");
  // The word in backquotes replaces string as the name of the value, and the description is
  // printed without the backquotes.
  flags.stringFlag("o", &o, "out.txt", "write to `file` on exit");
  flags.boolFlag("b", &b, false, "b flag");
  EXPECT_EQ(flags.usage(),
            "Usage of x:\n"
            "  -b\tb flag\n"
            "  -o file\n"
            "    \twrite to file on exit (default \"out.txt\")\n"
            "  -q\tquiet (default true)\n"
            "  -s string\n"
            "    \ttwo\n"
            "    \tlines\n"
            "  -t string\n"
            "    \ta default that needs quoting (default \"tab\\there \\\"q\\\"\")\n");
  // Declaring stores the default at once.
  EXPECT_TRUE(q);
  EXPECT_EQ(o, "out.txt");
}

// Parsing stops at the first argument that is not an option, so in "serve -data x" the -data stays
// in the rest and data keeps its default. A "--" ends the options and is dropped, while a lone "-"
// ends them and is kept. A value starts after the first equals sign, so "-listen=:1=2" gives
// ":1=2", and a repeated option keeps its last value.
TEST(FlagSetParse, AcceptedForms) {
  const struct {
    std::vector<std::string> args;
    bool version;
    std::string data;
    std::string listen;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, false, "./tolvern-data", ":8090", {}},
      {{"-version"}, true, "./tolvern-data", ":8090", {}},
      {{"--version"}, true, "./tolvern-data", ":8090", {}},
      {{"-version", "-version=false"}, false, "./tolvern-data", ":8090", {}},
      {{"-data", "/srv/t"}, false, "/srv/t", ":8090", {}},
      {{"-data=/srv/t"}, false, "/srv/t", ":8090", {}},
      {{"--data", "/srv/t"}, false, "/srv/t", ":8090", {}},
      {{"--data=/srv/t"}, false, "/srv/t", ":8090", {}},
      {{"-data="}, false, "", ":8090", {}},
      {{"-listen=:1=2"}, false, "./tolvern-data", ":1=2", {}},
      {{"-data", "-version"}, false, "-version", ":8090", {}},              // a text option takes the next argument
      {{"-version", "false"}, true, "./tolvern-data", ":8090", {"false"}},  // a boolean never does
      {{"-version", "serve", "-data", "x"}, true, "./tolvern-data", ":8090", {"serve", "-data", "x"}},
      {{"--", "-version"}, false, "./tolvern-data", ":8090", {"-version"}},
      {{"-", "-version"}, false, "./tolvern-data", ":8090", {"-", "-version"}},
      {{"-data", "a", "-data", "b"}, false, "b", ":8090", {}},
  };
  for (const auto& c : cases) {
    // Each row needs a fresh set, since values parsed by one row would otherwise stand in for the
    // defaults expected by the next.
    ServerFlags f;
    std::ostringstream err;
    EXPECT_EQ(f.flags.parse(c.args, err), Outcome::ok) << err.str();
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(f.version, c.version);
    EXPECT_EQ(f.data, c.data);
    EXPECT_EQ(f.listen, c.listen);
    EXPECT_EQ(f.flags.rest(), c.rest);
  }
}

TEST(FlagSetParse, BooleanValues) {
  for (const char* v : {"1", "t", "T", "TRUE", "true", "True"}) {
    ServerFlags f;
    std::ostringstream err;
    ASSERT_EQ(f.flags.parse({std::string("-genkey=") + v}, err), Outcome::ok) << v;
    EXPECT_TRUE(f.genkey) << v;
  }
  for (const char* v : {"0", "f", "F", "FALSE", "false", "False"}) {
    ServerFlags f;
    std::ostringstream err;
    // The bare -genkey first sets the field to true. As its default is already false, the check
    // below would pass without it even if the value after the equals sign were ignored.
    ASSERT_EQ(f.flags.parse({"-genkey", std::string("-genkey=") + v}, err), Outcome::ok) << v;
    EXPECT_FALSE(f.genkey) << v;
  }
}

// Parsing ends at the first error, so the row with -nope says nothing of the -data that lacks its
// argument. An unknown option is reported with one dash however it was typed, while a syntax error
// quotes the argument as given. An empty value is an error for a boolean, though "-data=" is
// accepted for text.
TEST(FlagSetParse, ErrorsPrintTheLineAndTheUsage) {
  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-version", "-nope", "-data"}, "flag provided but not defined: -nope"},
      {{"-version=abc"}, "invalid boolean value \"abc\" for -version: parse error"},
      {{"-version="}, "invalid boolean value \"\" for -version: parse error"},
      {{"-version=yes"}, "invalid boolean value \"yes\" for -version: parse error"},
      {{"-data"}, "flag needs an argument: -data"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const auto& c : cases) {
    ServerFlags f;
    std::ostringstream err;
    EXPECT_EQ(f.flags.parse(c.args, err), Outcome::error) << c.line;
    EXPECT_EQ(err.str(), c.line + "\n" + f.flags.usage());
  }
}

// The help names work only while no option has them. Help prints the usage with no error line
// before it and ends the parse, so the -version that follows is not applied.
TEST(FlagSetParse, HelpUnlessDeclared) {
  for (const char* arg : {"-h", "-help", "--help", "--h", "-help=1"}) {
    ServerFlags f;
    std::ostringstream err;
    EXPECT_EQ(f.flags.parse({arg, "-version"}, err), Outcome::help) << arg;
    EXPECT_EQ(err.str(), f.flags.usage());
    EXPECT_FALSE(f.version);
  }
  // Once declared, -h is an ordinary boolean: it sets its field and prints nothing.
  bool h = false;
  platform::FlagSet own("own");
  own.boolFlag("h", &h, false, "hold");
  std::ostringstream err;
  EXPECT_EQ(own.parse({"-h"}, err), Outcome::ok);
  EXPECT_TRUE(h);
  EXPECT_EQ(err.str(), "");
}

}  // namespace
