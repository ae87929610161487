// Settings file reader: the line grammar (parseLine) and the start-up loader
// that merges one settings file into the process environment (Load).
#include "vastra/dotenv/dotenv.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace vastra::dotenv {
namespace {

// The longest line a settings file may hold is one byte short of this; a line
// (without its line feed) of this many bytes or more ends reading.
constexpr std::size_t kMaxLineBytes = 1024 * 1024;
constexpr std::size_t kReadChunkBytes = 64 * 1024;
constexpr std::string_view kExportPrefix = "export ";

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// UTF-8 encodings of the non-ASCII Unicode white space characters: U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
constexpr std::array<std::string_view, 19> kUnicodeSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

// Byte length of the white space character that `s` starts with (or ends with,
// when `atEnd`), 0 when there is none. A valid UTF-8 encoding is unique, so
// matching the encoded bytes is the same as decoding the character.
std::size_t spaceLength(std::string_view s, bool atEnd) {
  if (s.empty()) return 0;
  if (isAsciiSpace(atEnd ? s.back() : s.front())) return 1;
  auto matches = [&](std::string_view enc) { return atEnd ? s.ends_with(enc) : s.starts_with(enc); };
  for (std::string_view enc : kUnicodeSpaces) {
    if (matches(enc)) return enc.size();
  }
  return 0;
}

std::string_view trimRight(std::string_view s) {
  while (std::size_t n = spaceLength(s, true)) s.remove_suffix(n);
  return s;
}

std::string_view trimSpace(std::string_view s) {
  while (std::size_t n = spaceLength(s, false)) s.remove_prefix(n);
  return trimRight(s);
}

// Replaces \n \r \t \" and \\ in one left-to-right pass; a replacement is
// never scanned again and any other backslash stays as it is.
std::string unescapeDoubleQuoted(std::string_view s) {
  constexpr std::string_view kEscaped = "nrt\"\\";
  constexpr std::string_view kReplacement = "\n\r\t\"\\";
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      if (std::size_t k = kEscaped.find(s[i + 1]); k != std::string_view::npos) {
        out.push_back(kReplacement[k]);
        ++i;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// The value between the first character (a quote) and the last occurrence of
// that quote, or nothing when the quote is never closed.
std::optional<std::string_view> quoted(std::string_view raw, char quote) {
  std::size_t last = raw.rfind(quote);
  if (last == 0) return std::nullopt;
  return raw.substr(1, last - 1);
}

std::string value(std::string_view raw) {
  if (raw.size() > 1 && raw.front() == '"') {
    if (auto inner = quoted(raw, '"')) return unescapeDoubleQuoted(*inner);
    return std::string(raw);
  }
  if (raw.size() > 1 && raw.front() == '\'') {
    if (auto inner = quoted(raw, '\'')) return std::string(*inner);
    return std::string(raw);
  }
  if (std::size_t comment = raw.find(" #"); comment != std::string_view::npos) {
    return std::string(trimRight(raw.substr(0, comment)));
  }
  return std::string(raw);
}

std::string lowerCase(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string systemError(std::string_view op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + lowerCase(std::error_code(err, std::generic_category()).message());
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Sets the line's setting unless the name is already in the environment
// (setenv without overwrite). A NUL byte cannot be passed to setenv without
// cutting the text short, so such a setting is dropped like any other failure
// to set a variable.
void apply(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::optional<Setting> setting = parseLine(line);
  if (!setting) return;
  if (setting->name.find('\0') != std::string::npos || setting->value.find('\0') != std::string::npos) return;
  (void)::setenv(setting->name.c_str(), setting->value.c_str(), 0);
}

// Reads the open file line by line, applying each line; returns the reading
// error, empty at the end of the file.
std::string readLines(int fd, const std::string& path) {
  std::string pending;
  std::string chunk(kReadChunkBytes, '\0');
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("read", path, errno);
    }
    if (n == 0) break;
    std::string_view data(chunk.data(), static_cast<std::size_t>(n));
    while (!data.empty()) {
      std::size_t lf = data.find('\n');
      std::string_view piece = data.substr(0, lf);
      if (pending.size() + piece.size() >= kMaxLineBytes) return "token too long";
      if (lf == std::string_view::npos) {
        pending.append(piece);
        break;
      }
      if (pending.empty()) {
        apply(piece);
      } else {
        pending.append(piece);
        apply(pending);
        pending.clear();
      }
      data.remove_prefix(lf + 1);
    }
  }
  if (!pending.empty()) apply(pending);
  return {};
}

}  // namespace

std::optional<Setting> parseLine(std::string_view line) {
  line = trimSpace(line);
  if (line.empty() || line.front() == '#') return std::nullopt;
  if (line.size() > 6 && line.starts_with(kExportPrefix)) {
    line = trimSpace(line.substr(kExportPrefix.size()));
  }
  std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view name = trimSpace(line.substr(0, eq));
  if (name.empty() || name.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
  return Setting{std::string(name), value(trimSpace(line.substr(eq + 1)))};
}

LoadResult Load(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    if (path.empty()) continue;
    int fd = -1;
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      if (errno == ENOENT) continue;
      return LoadResult{{}, systemError("open", path, errno)};
    }
    FileDescriptor file(fd);
    return LoadResult{path, readLines(file.get(), path)};
  }
  return {};
}

}  // namespace vastra::dotenv
