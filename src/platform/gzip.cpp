// The gzip content coding with zlib (gzip.h).
#include "platform/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "platform/text.h"

namespace platform::http {

namespace {

// The weight of one element's parameters ("q=0.5" of "gzip;q=0.5"): 1
// without a q parameter, 0 for one that does not read as a number.
double weightOf(std::string_view params) {
  // A repeated q overwrites this, so the last one read counts.
  double q = 1;
  while (!params.empty()) {
    const size_t semi = params.find(';');
    const std::string_view param = params.substr(0, semi);
    params = semi == std::string_view::npos ? std::string_view{} : params.substr(semi + 1);
    const size_t eq = param.find('=');
    if (eq == std::string_view::npos || asciiLower(trimSpace(param.substr(0, eq))) != "q") continue;
    const std::string_view value = trimSpace(param.substr(eq + 1));
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), q);
    // from_chars leaves q unchanged when it fails, so without this test a malformed weight would
    // count as 1. The end check also turns "0.5x" into 0.
    if (value.empty() || ec != std::errc{} || end != value.data() + value.size()) return 0;
  }
  return q;
}

}  // namespace

bool acceptsGzip(std::string_view header) {
  std::optional<double> gzipWeight, anyWeight;
  while (!header.empty()) {
    const size_t comma = header.find(',');
    std::string_view element = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    const size_t semi = element.find(';');
    const std::string name = asciiLower(trimSpace(element.substr(0, semi)));
    const double q = semi == std::string_view::npos ? 1 : weightOf(element.substr(semi + 1));
    if (name == "gzip" || name == "x-gzip") {
      // The highest weight under either name counts: "gzip;q=0, x-gzip;q=0.5" gives 0.5.
      gzipWeight = std::max(gzipWeight.value_or(0), q);
    } else if (name == "*") {
      anyWeight = std::max(anyWeight.value_or(0), q);
    }
  }
  // A named gzip decides alone, so "gzip;q=0, *" refuses although the star by itself would accept.
  if (gzipWeight) return *gzipWeight > 0;
  return anyWeight.value_or(0) > 0;
}

Result<std::string> gzip(std::string_view data, GzipLevel level) {
  z_stream z{};
  const int effort = level == GzipLevel::small ? Z_BEST_COMPRESSION : Z_BEST_SPEED;
  // 15 bits of window, plus 16: the gzip wrapper rather than zlib's.
  if (deflateInit2(&z, effort, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return fail(ErrorKind::internal, "gzip: cannot start the compressor");
  }
  // deflateBound gives the worst-case size for the settings chosen above, so the single Z_FINISH
  // call below has room to write everything without a loop that grows the buffer.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  // Cuts the worst-case buffer down to the bytes actually written.
  out.resize(z.total_out);
  deflateEnd(&z);
  // Only Z_STREAM_END means that all input and the gzip trailer are out; Z_OK here would mean a
  // truncated body.
  if (rc != Z_STREAM_END) return fail(ErrorKind::internal, "gzip: the body did not compress whole");
  return out;
}

}  // namespace platform::http
