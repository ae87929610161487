// Host name resolution with c-ares: an asynchronous resolver that an event
// loop drives (its sockets and timeouts join the loop's own wait, so no
// lookup holds a thread), and a blocking lookup with a limit and a
// cancellation fd for callers that run on a task of their own. Both read the
// system's hosts file and resolver settings unless given name servers. The
// asynchronous resolver also asks name servers for the records of one type
// (A, AAAA, CNAME, MX, NS, TXT), each record given as one line of text.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace platform::net {

struct ResolverConfig {
  // Name servers as c-ares takes them ("127.0.0.1:5353,[::1]:53"); empty: the
  // system's.
  std::string servers;
};

// The addresses of a name in the resolver's order, as text ("10.0.0.1",
// "::1"). A name that exists without addresses gives an empty list; a name
// that does not exist fails with "lookup NAME: no such host".
using Addresses = std::vector<std::string>;

// The record types a query may ask for.
enum class RecordType { A, AAAA, CNAME, MX, NS, TXT };

// "A", "AAAA", ... as DNS writes them; the name without regard to letter
// case gives the type, any other text nullopt.
std::string_view recordTypeName(RecordType type);
std::optional<RecordType> parseRecordType(std::string_view name);

// The records of one type in the order of the answer, as text: an address
// as inet_ntop writes it ("10.0.0.1", "2001:db8::1"); a CNAME or NS target
// as a host name in lower case without the final dot; an MX record as its
// preference, one space and the mail server ("10 mx.example.com"); a TXT
// record as its character strings joined without separators.
using Records = std::vector<std::string>;

// The records of `type` among the answers of one DNS response (records of
// other types, such as the CNAME an A question was answered through, are
// left out). Fails with "malformed answer" when the message does not parse.
Result<Records> parseRecords(RecordType type, const unsigned char* message, size_t size);

// One socket the resolver waits on.
struct Watch {
  int fd = -1;
  bool read = false;
  bool write = false;
};

// Not thread-safe: one thread makes lookups and drives them.
class AsyncResolver {
 public:
  using Done = std::function<void(Result<Addresses>)>;

  static Result<std::unique_ptr<AsyncResolver>> create(const ResolverConfig& config);
  // Made only by create(), which reports a failed set-up as an error.
  struct Made {};
  explicit AsyncResolver(Made);
  ~AsyncResolver();
  AsyncResolver(const AsyncResolver&) = delete;
  AsyncResolver& operator=(const AsyncResolver&) = delete;

  // Starts a lookup; `done` is called once from process() (or at once for an
  // answer from the hosts file). Lookups still running when the resolver is
  // destroyed are dropped without a call.
  void lookup(const std::string& host, Done done);
  // Asks the name servers for the records of `type` (the resolver's search
  // domains apply, the hosts file does not); `done` as for lookup, with the
  // records as text (possibly none), "lookup NAME: no such host" for a name
  // that does not exist, or the resolver's error.
  void query(const std::string& host, RecordType type, Done done);

  [[nodiscard]] std::vector<Watch> watches() const;
  // After the wait: handles the sockets that are ready and the timeouts.
  void process(const std::vector<Watch>& ready);
  // How long the wait may last at most; nullopt when nothing is pending.
  [[nodiscard]] std::optional<std::chrono::milliseconds> timeout() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A blocking lookup that ends at `limit` ("lookup NAME: i/o timeout") or as
// soon as `cancelFd` is readable ("lookup NAME: operation was canceled").
Result<Addresses> lookupHost(const std::string& host, const ResolverConfig& config, std::chrono::milliseconds limit,
                             int cancelFd = -1);

}  // namespace platform::net
