// The c-ares resolver: one channel per resolver, driven by its owner's loop;
// address lookups through ares_getaddrinfo, queries of one record type
// through ares_search with the answers read here.
#include "platform/resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <utility>

#include "platform/text.h"

namespace platform::net {

namespace {

// Per try and server; two tries, so a lookup never outlasts a request limit.
constexpr int kTryMs = 2000;
constexpr int kTries = 2;

// The error of a lookup that did not succeed; ARES_ENODATA (a name without
// records of the kind asked for) is not one.
Error statusError(const std::string& host, int status) {
  if (status == ARES_ENOTFOUND) return Error{ErrorKind::invalid, "lookup " + host + ": no such host"};
  if (status == ARES_ETIMEOUT) return Error{ErrorKind::invalid, "lookup " + host + ": i/o timeout"};
  return Error{ErrorKind::invalid, "lookup " + host + ": " + lowerFirst(ares_strerror(status))};
}

// Turns c-ares's address list into text, keeping its order. The list stays the caller's to free.
// Nodes of other families are skipped, and an address that occurs twice is listed once, at its
// first place.
Result<Addresses> answer(const std::string& host, int status, const ares_addrinfo* info) {
  if (status == ARES_ENODATA) return Addresses{};
  if (status != ARES_SUCCESS) return tl::unexpected(statusError(host, status));
  Addresses out;
  for (const ares_addrinfo_node* n = info ? info->nodes : nullptr; n != nullptr; n = n->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (n->ai_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(n->ai_addr)->sin_addr, buf, sizeof buf);
    } else if (n->ai_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(n->ai_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), buf) == out.end()) out.emplace_back(buf);
  }
  return out;
}

// What one lookup needs until its answer arrives. It travels through c-ares as a void pointer:
// lookup() releases it, and onAnswer() takes ownership back.
struct Pending {
  std::string host;
  AsyncResolver::Done done;
};

void onAnswer(void* arg, int status, int, ares_addrinfo* info) {
  std::unique_ptr<Pending> p(static_cast<Pending*>(arg));
  // A destroyed or cancelled channel ends its lookups through this callback as well. `done` is not
  // called then, because what it refers to may already be gone; the Pending is still freed.
  if (status != ARES_EDESTRUCTION && status != ARES_ECANCELLED) p->done(answer(p->host, status, info));
  if (info != nullptr) ares_freeaddrinfo(info);
}

struct PendingQuery {
  std::string host;
  RecordType type;
  AsyncResolver::Done done;
};

// The message belongs to c-ares and is valid only during this call; parseRecords() copies what it
// keeps into strings. As in onAnswer(), the request is freed on each path and dropped silently
// when the channel goes away.
void onQueryAnswer(void* arg, int status, int, unsigned char* message, int size) {
  std::unique_ptr<PendingQuery> p(static_cast<PendingQuery*>(arg));
  if (status == ARES_EDESTRUCTION || status == ARES_ECANCELLED) return;
  if (status == ARES_ENODATA) return p->done(Records{});
  if (status != ARES_SUCCESS) return p->done(tl::unexpected(statusError(p->host, status)));
  auto records = parseRecords(p->type, message, size > 0 ? static_cast<size_t>(size) : 0);
  if (!records) return p->done(invalid("lookup " + p->host + ": " + records.error().message));
  p->done(std::move(*records));
}

// One table serves both directions, recordTypeName() and parseRecordType(), so the two cannot
// disagree.
constexpr std::array<std::pair<RecordType, std::string_view>, 6> kTypeNames = {{{RecordType::A, "A"},
                                                                              {RecordType::AAAA, "AAAA"},
                                                                              {RecordType::CNAME, "CNAME"},
                                                                              {RecordType::MX, "MX"},
                                                                              {RecordType::NS, "NS"},
                                                                              {RecordType::TXT, "TXT"}}};

// The type's number in DNS messages (RFC 1035, RFC 3596).
int typeCode(RecordType type) {
  switch (type) {
    case RecordType::A: return 1;
    case RecordType::NS: return 2;
    case RecordType::CNAME: return 5;
    case RecordType::MX: return 15;
    case RecordType::TXT: return 16;
    case RecordType::AAAA: return 28;
  }
  return 0;
}

constexpr int kClassIN = 1;

// DNS numbers are big-endian: the bytes 0x01 0x2c give 300. The caller must have made sure that
// two bytes are there.
uint16_t get16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// The name at `at` within the message (compression followed), in lower
// case; advances `at` past its encoding in place.
std::optional<std::string> readName(const unsigned char* message, size_t size, const unsigned char*& at) {
  char* name = nullptr;
  long used = 0;
  if (ares_expand_name(at, message, static_cast<int>(size), &name, &used) != ARES_SUCCESS) return std::nullopt;
  std::string out = asciiLower(name);
  ares_free_string(name);
  // `used` is the length of the encoding at this place, not of the expanded name: a name that is
  // just a compression pointer advances by two bytes, however long the text it stands for. On
  // failure `at` is left as it was.
  at += used;
  return out;
}

}  // namespace

std::string_view recordTypeName(RecordType type) {
  for (const auto& [t, name] : kTypeNames) {
    if (t == type) return name;
  }
  return "";
}

std::optional<RecordType> parseRecordType(std::string_view name) {
  const std::string upper = asciiUpper(name);
  for (const auto& [t, n] : kTypeNames) {
    if (n == upper) return t;
  }
  return std::nullopt;
}

// Walks the message once: the 12-byte header, the questions, then the answers; the sections after
// them are not read. Each length is checked against `end` before the bytes are used, and one
// malformed record fails the whole answer instead of giving a partial list.
Result<Records> parseRecords(RecordType type, const unsigned char* message, size_t size) {
  const auto malformed = [] { return invalid("malformed answer"); };
  if (message == nullptr || size < 12) return malformed();
  const unsigned char* end = message + size;
  const unsigned char* at = message + 12;
  // The header holds the number of questions at byte 4 and of answers at byte 6.
  const uint16_t questions = get16(message + 4), answers = get16(message + 6);
  for (uint16_t i = 0; i < questions; ++i) {
    if (!readName(message, size, at) || end - at < 4) return malformed();
    at += 4;  // type and class
  }
  Records out;
  for (uint16_t i = 0; i < answers; ++i) {
    // After the name come ten fixed bytes: type (2), class (2), time to live (4) and data length
    // (2), which is why the length is read at offset 8.
    if (!readName(message, size, at) || end - at < 10) return malformed();
    const int rrType = get16(at), rrClass = get16(at + 2);
    const size_t length = get16(at + 8);
    at += 10;
    if (static_cast<size_t>(end - at) < length) return malformed();
    const unsigned char* data = at;
    // Moving on before the data is read lets a skipped record simply continue with the next one.
    // From here to the end of the round `at` also marks the end of this record's data.
    at += length;
    if (rrType != typeCode(type) || rrClass != kClassIN) continue;
    char text[INET6_ADDRSTRLEN] = {};
    switch (type) {
      case RecordType::A:
        if (length != 4 || ::inet_ntop(AF_INET, data, text, sizeof text) == nullptr) return malformed();
        out.emplace_back(text);
        break;
      case RecordType::AAAA:
        if (length != 16 || ::inet_ntop(AF_INET6, data, text, sizeof text) == nullptr) return malformed();
        out.emplace_back(text);
        break;
      case RecordType::CNAME:
      case RecordType::NS: {
        // A separate cursor reads the name, with the whole message at hand because compression may
        // point back before the data. Its encoding must still end within the record, hence the
        // test against `at`.
        const unsigned char* p = data;
        auto name = readName(message, size, p);
        if (!name || p > at) return malformed();
        out.push_back(std::move(*name));
        break;
      }
      case RecordType::MX: {
        // Two bytes of preference and at least one for the name, as the root name takes a single
        // zero byte. The data 0x00 0x0a followed by mx.example.com becomes "10 mx.example.com".
        if (length < 3) return malformed();
        const unsigned char* p = data + 2;
        auto name = readName(message, size, p);
        if (!name || p > at) return malformed();
        out.push_back(std::to_string(get16(data)) + " " + *name);
        break;
      }
      case RecordType::TXT: {
        std::string joined;
        // Each string is a length byte and that many bytes: 3 "foo" 3 "bar" is joined to "foobar".
        // A length that runs past the record is malformed.
        for (const unsigned char* p = data; p < at;) {
          const size_t n = *p++;
          if (static_cast<size_t>(at - p) < n) return malformed();
          joined.append(reinterpret_cast<const char*>(p), n);
          p += n;
        }
        out.push_back(std::move(joined));
        break;
      }
    }
  }
  return out;
}

struct AsyncResolver::Impl {
  ares_channel channel = nullptr;
};

Result<std::unique_ptr<AsyncResolver>> AsyncResolver::create(const ResolverConfig& config) {
  static std::once_flag once;
  static int initStatus = ARES_SUCCESS;
  // The library is set up once per process, whichever thread comes first. The status is kept, so
  // after a failure later calls report the same error and do not try again.
  std::call_once(once, [] { initStatus = ares_library_init(ARES_LIB_INIT_ALL); });
  if (initStatus != ARES_SUCCESS) return internal(std::string("c-ares: ") + ares_strerror(initStatus));

  auto r = std::make_unique<AsyncResolver>(Made{});
  ares_options opts{};
  opts.timeout = kTryMs;
  opts.tries = kTries;
  // c-ares reads only the option fields named in the mask; the others keep its defaults.
  int rc = ares_init_options(&r->impl_->channel, &opts, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
  if (rc != ARES_SUCCESS) return internal(std::string("c-ares: ") + ares_strerror(rc));
  if (!config.servers.empty()) {
    rc = ares_set_servers_ports_csv(r->impl_->channel, config.servers.c_str());
    // Returning here destroys the resolver, and its destructor closes the channel already opened.
    if (rc != ARES_SUCCESS) return invalid("name servers " + config.servers + ": " + lowerFirst(ares_strerror(rc)));
  }
  return r;
}

AsyncResolver::AsyncResolver(Made) : impl_(std::make_unique<Impl>()) {}

AsyncResolver::~AsyncResolver() {
  // The channel is still null when create() failed to open it. Otherwise ares_destroy calls back
  // each pending request with ARES_EDESTRUCTION, which frees its Pending or PendingQuery without
  // calling `done`.
  if (impl_ && impl_->channel != nullptr) ares_destroy(impl_->channel);
}

void AsyncResolver::lookup(const std::string& host, Done done) {
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking for one socket type keeps c-ares from listing an address once for each type; both
  // address families are wanted.
  hints.ai_socktype = SOCK_STREAM;
  auto p = std::make_unique<Pending>(Pending{host, std::move(done)});
  // Ownership passes to the callback, which may run before this call returns. Nothing here may
  // touch the request afterwards.
  ares_getaddrinfo(impl_->channel, host.c_str(), nullptr, &hints, &onAnswer, p.release());
}

void AsyncResolver::query(const std::string& host, RecordType type, Done done) {
  auto p = std::make_unique<PendingQuery>(PendingQuery{host, type, std::move(done)});
  // The same hand-over as in lookup(), with onQueryAnswer() taking the request back.
  ares_search(impl_->channel, host.c_str(), kClassIN, typeCode(type), &onQueryAnswer, p.release());
}

// The sockets change as lookups proceed, so the list has to be fetched anew before each wait. It
// is empty when c-ares has no socket to wait for.
std::vector<Watch> AsyncResolver::watches() const {
  ares_socket_t socks[ARES_GETSOCK_MAXNUM];
  const int bits = ares_getsock(impl_->channel, socks, ARES_GETSOCK_MAXNUM);
  std::vector<Watch> out;
  for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
    const bool r = ARES_GETSOCK_READABLE(bits, i), w = ARES_GETSOCK_WRITABLE(bits, i);
    if (r || w) out.push_back({socks[i], r, w});
  }
  return out;
}

void AsyncResolver::process(const std::vector<Watch>& ready) {
  for (const Watch& w : ready) {
    // c-ares takes one socket to read and one to write; ARES_SOCKET_BAD stands for the side that
    // is not ready.
    ares_process_fd(impl_->channel, w.read ? w.fd : ARES_SOCKET_BAD, w.write ? w.fd : ARES_SOCKET_BAD);
  }
  // This call is needed even when `ready` is empty: without it a server that never answers would
  // not be given up after its timeout.
  ares_process_fd(impl_->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // timeouts
}

std::optional<std::chrono::milliseconds> AsyncResolver::timeout() const {
  timeval tv{};
  if (ares_timeout(impl_->channel, nullptr, &tv) == nullptr) return std::nullopt;
  // Microseconds are rounded up, 1500 to 2 ms, so that a wait does not end just before the timeout
  // is due and find nothing to do.
  return std::chrono::milliseconds(tv.tv_sec * 1000 + (tv.tv_usec + 999) / 1000);
}

Result<Addresses> lookupHost(const std::string& host, const ResolverConfig& config, std::chrono::milliseconds limit,
                             int cancelFd) {
  auto resolver = AsyncResolver::create(config);
  if (!resolver) return tl::unexpected(resolver.error());
  // Stays empty until the callback fills it. An answer that comes at once, as from the hosts file,
  // skips the loop altogether. Leaving early is fine for the captured reference, because
  // destroying the resolver drops the lookup without a call.
  std::optional<Result<Addresses>> got;
  (*resolver)->lookup(host, [&got](Result<Addresses> r) { got = std::move(r); });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!got) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return invalid("lookup " + host + ": i/o timeout");
    // The wait ends at the nearer of the caller's limit and c-ares's own next timeout, so that a
    // retry goes out on time.
    if (auto t = (*resolver)->timeout()) left = std::min(left, *t);
    std::vector<Watch> ws = (*resolver)->watches();
    std::vector<pollfd> fds;
    for (const Watch& w : ws) {
      fds.push_back({w.fd, static_cast<short>((w.read ? POLLIN : 0) | (w.write ? POLLOUT : 0)), 0});
    }
    // The cancellation fd goes last: fds[i] then belongs to ws[i] in the loop below, and
    // fds.back() is the one to test for cancellation.
    if (cancelFd >= 0) fds.push_back({cancelFd, POLLIN, 0});
    // At least one millisecond, since zero would make poll return at once and the loop spin. A
    // wait interrupted by a signal is no failure; the next round computes the time left again.
    if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(1, left.count()))) < 0 && errno != EINTR) {
      return internal("lookup " + host + ": poll failed");
    }
    if (cancelFd >= 0 && (fds.back().revents & POLLIN)) return invalid("lookup " + host + ": operation was canceled");
    std::vector<Watch> ready;
    for (size_t i = 0; i < ws.size(); ++i) {
      const short ev = fds[i].revents;
      if (ev == 0) continue;
      // An error or hang-up is passed on as readable, so that c-ares reads the socket, meets the
      // failure and deals with it.
      ready.push_back({ws[i].fd, (ev & (POLLIN | POLLERR | POLLHUP)) != 0, (ev & POLLOUT) != 0});
    }
    (*resolver)->process(ready);
  }
  return std::move(*got);
}

}  // namespace platform::net
