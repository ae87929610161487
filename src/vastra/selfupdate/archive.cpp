// What the updater does with downloaded bytes: the expected digest from a
// SHA256SUMS list, the SHA-256 of the archive, and the binary read out of a
// gzip tar archive into memory. Nothing is ever extracted to disk by an
// entry's own name.
#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "vastra/selfupdate/selfupdate.h"

namespace vastra::selfupdate {

namespace {

// '\n' is left out because digestFor has already cut the list at line ends; '\r' is in, so a list
// with CRLF line ends gives file names without a trailing carriage return.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Runs of blanks count as one separator and a blank line gives an empty list. The views point into
// the text behind `line` and must not outlive it.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isSpace(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !isSpace(line[i])) ++i;
    // The test fails just when trailing blanks ran to the end of the line; without it "ab  " would
    // give a second, empty field.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::optional<std::string> digestFor(std::string_view sums, std::string_view asset) {
  std::optional<std::string> found;
  while (!sums.empty()) {
    auto nl = sums.find('\n');
    std::string_view line = sums.substr(0, nl);
    sums = nl == std::string_view::npos ? std::string_view() : sums.substr(nl + 1);
    auto f = fields(line);
    // Anything but a digest and a name is skipped, so blank lines and names that contain blanks do
    // not fail the whole list.
    if (f.size() != 2) continue;
    std::string_view file = f[1];
    // sha256sum puts "*" before the name of a file read in binary mode: "*app.tar.gz" is compared
    // as "app.tar.gz".
    if (!file.empty() && file[0] == '*') file.remove_prefix(1);
    if (file != asset) continue;
    std::string digest(f[0]);
    // sha256Hex writes lower-case digits and pass compares the two texts byte for byte, so an
    // upper-case list has to be folded here.
    for (auto& c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    found = std::move(digest);  // the last matching line counts
  }
  return found;
}

std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: the byte 0xa7 becomes "a7", and a SHA-256 digest 64 digits.
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0x0f]);
  }
  return out;
}

// Returns the first regular file exactly one folder deep whose base name is `name`. For "app", the
// entry "app_v1/app" matches, while "app" and "a/b/app" are passed over.
Result<std::string> extract(std::string_view bytes, const std::string& name) {
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  if (!a) return tl::unexpected(std::string("cannot read the archive: out of memory"));
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  auto readerError = [&] {
    const char* e = archive_error_string(a.get());
    // libarchive returns null when it has recorded no error text.
    return std::string(e ? e : "damaged archive");
  };
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return tl::unexpected(readerError());
  }
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // ARCHIVE_WARN still delivers a usable entry; other codes end the extraction.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return tl::unexpected(readerError());
    const char* p = archive_entry_pathname(entry);
    std::string_view path = p ? p : "";
    // `tar -C dir .` writes "./folder/name": the same place as "folder/name".
    if (path.rfind("./", 0) == 0) path.remove_prefix(2);
    // "../app" has one slash and the right base name, so the depth and name tests alone would let
    // it through.
    const bool unsafe = path.empty() || path[0] == '/' || path == ".." || path.rfind("../", 0) == 0 ||
                        path.find("/../") != std::string_view::npos ||
                        (path.size() >= 3 && path.substr(path.size() - 3) == "/..");
    const bool oneDeep = std::count(path.begin(), path.end(), '/') == 1;
    const auto slash = path.rfind('/');
    const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // A hard link entry can look like a regular file but refers to another entry for its content.
    if (unsafe || !oneDeep || base != name || archive_entry_filetype(entry) != AE_IFREG ||
        archive_entry_hardlink(entry) != nullptr) {
      continue;
    }
    std::string out;
    if (archive_entry_size_is_set(entry)) {
      // The size in the header is just a hint for the reservation: a negative one becomes 0 and a
      // huge one stops at kArchiveLimit. The read loop does the real counting.
      out.reserve(static_cast<size_t>(std::clamp<la_int64_t>(archive_entry_size(entry), 0, kArchiveLimit)));
    }
    char buf[65536];
    for (;;) {
      la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) return tl::unexpected(readerError());
      // A binary cut short would be a torn executable: refuse instead.
      if (static_cast<int64_t>(out.size()) + n > kArchiveLimit) {
        return tl::unexpected(std::string(path) + " inside the archive is larger than " +
                              std::to_string(kArchiveLimit) + " bytes");
      }
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  return tl::unexpected("no " + name + " inside the archive");
}

}  // namespace vastra::selfupdate
