// Command-line options in the form the system's operators know: "-name value",
// "-name=value", one dash or two, booleans true when given alone and set only
// in the "=" form; parsing stops at the first argument that is not an option
// ("-" alone is one) or after "--". Errors and help print the usage text.
#pragma once

#include <iosfwd>
#include <map>
#include <string>
#include <vector>

namespace platform {

class FlagSet {
 public:
  enum class Outcome { ok, help, error };

  // `name` appears in the first line of the usage text: "Usage of NAME:".
  explicit FlagSet(std::string name);

  // Declares an option and stores its default in *target at once. The target
  // must outlive parse. Each name is declared once.
  void boolFlag(std::string name, bool* target, bool def, std::string usage);
  void stringFlag(std::string name, std::string* target, std::string def, std::string usage);

  // Reads `args` (without the program name) into the targets. An error writes
  // its one-line message and the usage text to `err` and gives error; -h,
  // -help and --help, unless declared, write the usage text and give help.
  Outcome parse(const std::vector<std::string>& args, std::ostream& err);

  // "Usage of NAME:" and one entry per option, sorted by name, each with its
  // help text and its default when that is not the zero value. In a help text,
  // a name in back quotes replaces the word that shows the option's value.
  std::string usage() const;

  // The arguments after the options, as left by the last parse.
  const std::vector<std::string>& rest() const;

 private:
  struct Flag {
    bool* boolTarget = nullptr;
    std::string* stringTarget = nullptr;
    std::string def;  // as the usage text shows it
    std::string usage;
  };

  void define(std::string name, Flag flag);
  Outcome fail(std::ostream& err, const std::string& message) const;

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> rest_;
};

}  // namespace platform
