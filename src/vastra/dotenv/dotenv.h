// Settings file reader: copies NAME=value lines from a settings file into the
// process environment at start-up, never overriding a variable that is
// already present. Self-contained: depends on the standard library only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vastra::dotenv {

// One NAME=value line of a settings file.
struct Setting {
  std::string name;
  std::string value;
};

// The setting a line holds, or nothing for a blank line, a comment or any
// line that is not a setting. Handles "export ", double-quoted values with
// \n \r \t \" \\ escapes, single-quoted literal values and " #" comments
// after unquoted values.
std::optional<Setting> parseLine(std::string_view line);

// What Load read: the path of the file (empty when none was read) and the
// error (empty on success).
struct LoadResult {
  std::string path;
  std::string error;
};

// Reads the first of `paths` that names an existing file (empty paths and
// missing files are skipped; later paths are not looked at) and sets each of
// its settings that is not yet present in the process environment; a present
// but empty variable counts as present. A file that cannot be opened ends
// the search with "open PATH: reason" and an empty path. A failed read
// ("read PATH: reason") or a line of 1 MiB or more ("token too long") stops
// reading with the path returned; settings of earlier lines stay applied.
// Not safe to run while other threads read or write the environment.
LoadResult Load(const std::vector<std::string>& paths);

}  // namespace vastra::dotenv
