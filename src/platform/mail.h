// Outbound mail: composing a plain-text message and sending it to one
// recipient over SMTP as a transfer on the CurlLoop (libcurl's SMTP client:
// STARTTLS whenever the server offers it, PLAIN authentication, leading dots
// doubled by libcurl).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "platform/curl_loop.h"
#include "platform/result.h"

namespace platform::mail {

struct SMTPServer {
  std::string host;  // a name or an address; an IPv6 address without brackets
  std::string port;
  std::string user;  // empty: no authentication
  std::string password;
};

// The date form of RFC 5322 in the process's local time zone:
// "Mon, 02 Jan 2006 15:04:05 -0700".
std::string date(std::chrono::system_clock::time_point t);

// The message: "From:", "To:", "Subject:", "Date:" and "Content-Type:
// text/plain; charset=utf-8" header lines, an empty line, the body and a
// final line end; every line end (CR LF, a lone LF or a lone CR) is CR LF.
// Fails with "invalid header" when the recipient or the subject holds a
// carriage return or a line feed.
Result<std::string> compose(std::string_view from, std::string_view to, std::string_view subject, std::string_view date,
                            std::string_view body);

// Whether `host` names this machine: "localhost", "127.0.0.1" or "::1".
bool isLocalHost(std::string_view host);

// Sends `message` from `from` to `to`. Credentials go only over TLS, or in
// clear to this machine: to any other host a server without STARTTLS fails
// with "unencrypted connection". A refusal by the server is its own reply
// line ("550 5.1.1 no such user"). Returns at once; `done` is called once on
// the loop thread.
void send(CurlLoop& loop, const SMTPServer& server, std::string from, std::string to, std::string message,
          std::function<void(Status)> done);

}  // namespace platform::mail
