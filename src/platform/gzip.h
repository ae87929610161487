// HTTP's gzip content coding for replies worth compressing: whether a
// request's Accept-Encoding takes gzip, and the compressed form of a body
// (built once and shared by the replies that send it).
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform::http {

// Whether a request with this Accept-Encoding value accepts gzip: "gzip" or
// "x-gzip" with a weight above zero, or "*" above zero when gzip is not
// named. Names are case-insensitive; an absent or empty header takes none.
bool acceptsGzip(std::string_view acceptEncoding);

// How hard gzip works: `fast` for a body compressed for one reply, `small`
// (zlib's best compression, a few times slower) for one compressed once and
// sent many times, where every byte saved is saved on each reply.
enum class GzipLevel { fast, small };

// `data` in the gzip format (RFC 1952).
Result<std::string> gzip(std::string_view data, GzipLevel level = GzipLevel::fast);

}  // namespace platform::http
