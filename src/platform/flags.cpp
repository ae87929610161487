// Command-line option parsing and the usage text; the messages are the ones
// operators see on a wrong command line, written to the given stream.
#include "platform/flags.h"

#include <cassert>
#include <optional>
#include <ostream>
#include <string_view>
#include <utility>

#include "platform/text.h"

namespace platform {
namespace {

// Gives no value for any other spelling, the empty string and mixed case such as "tRUE" included;
// parse() reports that as an error.
std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

// The search resumes after the match in `s` and never looks at inserted text, so usage() can
// replace a line break by one with an indent without looping. `from` must not be empty, or the
// search would not advance.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t start = 0;
  for (size_t at = s.find(from); at != std::string_view::npos; at = s.find(from, start)) {
    out.append(s.substr(start, at - start));
    out.append(to);
    start = at + from.size();
  }
  out.append(s.substr(start));
  return out;
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

void FlagSet::define(std::string name, Flag flag) {
  assert(!name.empty() && name[0] != '-' && name.find('=') == std::string::npos && "bad option name");
  // The insertion stands outside the assert so that it also runs under NDEBUG, where a repeated
  // name leaves the first declaration in place.
  [[maybe_unused]] const bool added = flags_.emplace(std::move(name), std::move(flag)).second;
  assert(added && "option declared twice");
}

void FlagSet::boolFlag(std::string name, bool* target, bool def, std::string usage) {
  *target = def;
  // One of the two target pointers is set; parse() and usage() tell the option's type by whether
  // boolTarget is null.
  define(std::move(name), Flag{target, nullptr, def ? "true" : "false", std::move(usage)});
}

void FlagSet::stringFlag(std::string name, std::string* target, std::string def, std::string usage) {
  *target = def;
  define(std::move(name), Flag{nullptr, target, std::move(def), std::move(usage)});
}

FlagSet::Outcome FlagSet::fail(std::ostream& err, const std::string& message) const {
  err << message << '\n' << usage();
  return Outcome::error;
}

FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args, std::ostream& err) {
  // Index of the first unread argument. finish() reads its current value, so the point at which it
  // advances decides what an error leaves in rest().
  size_t next = 0;
  // Whatever the outcome, rest() holds the arguments not yet read.
  const auto finish = [&](Outcome outcome) {
    rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
    return outcome;
  };
  while (next < args.size()) {
    const std::string& arg = args[next];
    // The size test comes first, so an empty argument ends the options without its first character
    // being looked at.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {
        ++next;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    // `next` has not advanced yet, so rest() begins with the malformed argument; after the errors
    // further down it begins behind the option.
    if (name.empty() || name[0] == '-' || name[0] == '=') return finish(fail(err, "bad flag syntax: " + arg));
    ++next;

    bool hasValue = false;
    std::string_view value;
    // Splits at the first "=": "-a=b=c" gives the value "b=c". "-a=" counts as having a value, the
    // empty one, so a string option does not take the next argument.
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }

    const auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        err << usage();
        return finish(Outcome::help);
      }
      return finish(fail(err, "flag provided but not defined: -" + std::string(name)));
    }
    const Flag& flag = it->second;
    if (flag.boolTarget != nullptr) {
      // The next argument is not consulted: "-v false" sets the option to true, and parsing then
      // stops at "false", which stays in rest().
      if (!hasValue) {
        *flag.boolTarget = true;
        continue;
      }
      const std::optional<bool> b = parseBool(value);
      if (!b) {
        return finish(
            fail(err, "invalid boolean value " + quote(value) + " for -" + std::string(name) + ": parse error"));
      }
      *flag.boolTarget = *b;
      continue;
    }
    if (!hasValue && next < args.size()) {
      // Taken whatever it looks like, even "--" or another option.
      value = args[next];
      ++next;
      hasValue = true;
    }
    if (!hasValue) return finish(fail(err, "flag needs an argument: -" + std::string(name)));
    *flag.stringTarget = std::string(value);
  }
  return finish(Outcome::ok);
}

std::string FlagSet::usage() const {
  std::string out = name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    std::string entry = "  -" + name;

    // A back-quoted word in the help text names the value; otherwise its type
    // does, and a boolean shows none.
    std::string help = flag.usage;
    std::string valueName = flag.boolTarget != nullptr ? "" : "string";
    if (const size_t open = help.find('`'); open != std::string::npos) {
      if (const size_t close = help.find('`', open + 1); close != std::string::npos) {
        valueName = help.substr(open + 1, close - open - 1);
        // The closing quote goes first, as erasing the opening one would shift its index.
        help.erase(close, 1);
        help.erase(open, 1);
      }
    }
    // "  -v" is four characters long, the limit tested below, so any value name or longer option
    // name moves the help to the next line.
    if (!valueName.empty()) entry += " " + valueName;

    // A one-letter boolean keeps its help on the same line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    entry += replaceAll(help, "\n", "\n    \t");

    if (flag.boolTarget != nullptr) {
      if (flag.def == "true") entry += " (default true)";
    } else if (!flag.def.empty()) {
      entry += " (default " + quote(flag.def) + ")";
    }
    out += entry;
    out += '\n';
  }
  return out;
}

const std::vector<std::string>& FlagSet::rest() const { return rest_; }

}  // namespace platform
