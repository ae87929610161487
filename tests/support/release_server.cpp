// The loopback release server: the latest-release JSON and the asset files as
// path replies of one HTTP receiver listener; archives made with libarchive.
#include "release_server.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace testsupport {

// Builds gzip tar archives in memory, computes hexadecimal digests and scripts a loopback server
// that offers releases. The server object keeps no release of its own: publishing turns the
// release JSON and the asset bytes into path replies of one listener, and the receiver answers
// later requests from those. Each publish, like each canned latest-release answer, first drops the
// replies set before it.
std::string tarGz(const std::vector<TarEntry>& entries) {
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
  archive_write_set_format_pax_restricted(a.get());
  archive_write_add_filter_gzip(a.get());
  archive_write_set_options(a.get(), "gzip:compression-level=1");
  std::string out;
  auto write = [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  // Stops libarchive from padding the last block, so the output ends where the gzip stream does.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  if (archive_write_open(a.get(), &out, nullptr, write, nullptr) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(a.get()));
  }
  for (const auto& e : entries) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.name.c_str());
    archive_entry_set_perm(entry.get(), static_cast<mode_t>(e.mode));
    switch (e.kind) {
      case TarEntry::file:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.content.size()));
        break;
      case TarEntry::folder:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        break;
      case TarEntry::symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        // For a symlink the content is the link's target; no data follows its header.
        archive_entry_set_symlink(entry.get(), e.content.c_str());
        break;
    }
    if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a.get()));
    if (e.kind == TarEntry::file && !e.content.empty() &&
        archive_write_data(a.get(), e.content.data(), e.content.size()) != static_cast<la_ssize_t>(e.content.size())) {
      throw std::runtime_error(archive_error_string(a.get()));
    }
  }
  // Closing flushes the end of the tar and the gzip trailer into out, so the string is complete
  // only after this.
  if (archive_write_close(a.get()) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a.get()));
  return out;
}

std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  // High nibble first, two digits a byte: 0x0a gives "0a", so a SHA-256 comes to 64 characters.
  for (unsigned int i = 0; i < len; ++i) {
    static const char digits[] = "0123456789abcdef";
    hex += digits[md[i] >> 4];
    hex += digits[md[i] & 15];
  }
  return hex;
}

// rx_ is declared before port_, so the receiver exists when listen is called. Paths without a
// reply of their own get the 404.
ReleaseServer::ReleaseServer() : port_(rx_.listen({.status = "404 Not Found", .body = "not found\n"})) {}

std::string ReleaseServer::url() const { return HttpReceiver::url(port_, ""); }

std::string ReleaseServer::latestPath(const std::string& repo) { return "/api/v1/repos/" + repo + "/releases/latest"; }

void ReleaseServer::publish(const std::string& repo, const std::string& tag, const std::vector<Asset>& assets,
                            bool prerelease) {
  rx_.clearRoutes(port_);
  nlohmann::json list = nlohmann::json::array();
  for (const auto& a : assets) {
    std::string path = "/download/" + tag + "/" + a.name;
    // An asset with a url of its own is only named in the JSON, but its size still comes from
    // content.
    list.push_back({{"name", a.name}, {"browser_download_url", a.url.empty() ? url() + path : a.url}, {"size", a.content.size()}});
    if (a.url.empty()) rx_.route(port_, path, {.headers = {{"Content-Type", "application/octet-stream"}}, .body = a.content});
  }
  nlohmann::json release = {{"tag_name", tag}, {"name", tag}, {"prerelease", prerelease}, {"draft", false}, {"assets", list}};
  // Set last, so the release is not announced before its assets can be fetched.
  rx_.route(port_, latestPath(repo), {.headers = {{"Content-Type", "application/json"}}, .body = release.dump()});
}

// Clears the asset paths too, so downloads from an earlier publish get the 404.
void ReleaseServer::answerLatest(const std::string& repo, Reply reply) {
  rx_.clearRoutes(port_);
  rx_.route(port_, latestPath(repo), std::move(reply));
}

}  // namespace testsupport
