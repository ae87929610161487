// The SMTP transfer and the plain-text message it carries.
#include "platform/mail.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace platform::mail {

namespace {

// SMTP has no limit of its own in the protocol; these keep a silent server
// from holding a transfer for ever.
constexpr std::chrono::milliseconds kConnectLimit{30'000};  // greeting, STARTTLS and login included
constexpr std::chrono::milliseconds kMailLimit{300'000};

// CR LF, a lone LF and a lone CR each become CR LF.
std::string crlf(std::string_view s) {
  std::string out;
  // Leaves room for one added CR in sixteen characters; text with shorter lines only makes the
  // string grow again.
  out.reserve(s.size() + s.size() / 16);
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      // Takes the LF of a CR LF pair together with its CR, so that the pair counts once: "a", CR,
      // LF, CR, "b" has two line ends, not three.
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
      out += "\r\n";
    } else if (s[i] == '\n') {
      out += "\r\n";
    } else {
      out += s[i];
    }
  }
  return out;
}

// One message on its way to one recipient. The object owns the texts and the recipient list, and
// libcurl holds pointers into it from prepare() on, so it must neither move nor go away while the
// transfer runs. The outcome reaches done_ through finish() or fail().
class SMTPTransfer : public CurlTransfer {
 public:
  SMTPTransfer(const SMTPServer& server, std::string from, std::string to, std::string message,
               std::function<void(Status)> done)
      : server_(server),
        from_("<" + from + ">"),
        to_(std::move(to)),
        message_(std::move(message)),
        done_(std::move(done)) {
    const bool v6 = server_.host.find(':') != std::string::npos;
    url_ = "smtp://" + (v6 ? "[" + server_.host + "]" : server_.host) + ":" + server_.port;
    // Credentials in clear only to this machine.
    requireTLS_ = !server_.user.empty() && !isLocalHost(server_.host);
  }
  // libcurl does not copy the recipient list, so it has to last as long as the transfer. A list
  // never built is null, which the call accepts.
  ~SMTPTransfer() override { curl_slist_free_all(rcpt_); }

  const std::string& url() const override { return url_; }
  std::chrono::milliseconds limit() const override { return kMailLimit; }

  Status prepare(CURL* easy) override {
    rcpt_ = curl_slist_append(rcpt_, ("<" + to_ + ">").c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "smtp");
    // An empty string turns proxies off, including those named by environment variables.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    // Closes the connection after this message, so that no later transfer inherits its login.
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectLimit.count()));
    // With CURLUSESSL_ALL a server without STARTTLS ends the transfer before the login is sent,
    // with the code that finish() looks for. CURLUSESSL_TRY goes on in clear.
    curl_easy_setopt(easy, CURLOPT_USE_SSL, static_cast<long>(requireTLS_ ? CURLUSESSL_ALL : CURLUSESSL_TRY));
    if (!server_.user.empty()) {
      curl_easy_setopt(easy, CURLOPT_USERNAME, server_.user.c_str());
      curl_easy_setopt(easy, CURLOPT_PASSWORD, server_.password.c_str());
      curl_easy_setopt(easy, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
    }
    curl_easy_setopt(easy, CURLOPT_MAIL_FROM, from_.c_str());
    curl_easy_setopt(easy, CURLOPT_MAIL_RCPT, rcpt_);
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message_.size()));
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &SMTPTransfer::onRead);
    curl_easy_setopt(easy, CURLOPT_READDATA, this);
    // The server's replies, for the text of a refusal. Only what comes in is
    // looked at: what goes out carries the credentials.
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
    // Called only while CURLOPT_VERBOSE is on; it also keeps the trace off standard error.
    curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, &SMTPTransfer::onDebug);
    curl_easy_setopt(easy, CURLOPT_DEBUGDATA, this);
    return {};
  }

  // The order matters. Success comes first, since a server may refuse one command and still take
  // the message. The server's own words come before libcurl's text, which is left for failures
  // without a refusal, such as a failed connection.
  void finish(CURL*, CURLcode code, std::string_view detail) override {
    if (code == CURLE_OK) return done_({});
    if (code == CURLE_USE_SSL_FAILED && requireTLS_) return done_(invalid("unencrypted connection"));
    if (!lastRefusal_.empty()) return done_(invalid(lastRefusal_));
    done_(invalid(curlErrorText(code, detail)));
  }

  void fail(Error error) override { done_(tl::unexpected(std::move(error))); }

 private:
  // Hands out the message piece by piece; returning 0 tells libcurl that the upload is complete.
  // With 100 bytes and a 64-byte buffer the calls return 64, 36 and 0.
  static size_t onRead(char* buf, size_t size, size_t n, void* self) {
    auto* t = static_cast<SMTPTransfer*>(self);
    const size_t take = std::min(size * n, t->message_.size() - t->sent_);
    t->message_.copy(buf, take, t->sent_);
    t->sent_ += take;
    return take;
  }

  static int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* self) {
    if (type != CURLINFO_HEADER_IN) return 0;
    auto* t = static_cast<SMTPTransfer*>(self);
    // The data has no terminating null, so its size must be given.
    std::string line(data, size);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.size() >= 4 && line[3] == '-') line[3] = ' ';  // a continued reply
    // The last refusal: the QUIT after it is answered too.
    if (line.size() >= 3 && (line[0] == '4' || line[0] == '5')) t->lastRefusal_ = line;
    return 0;
  }

  SMTPServer server_;
  std::string url_;
  std::string from_;
  std::string to_;
  std::string message_;
  std::function<void(Status)> done_;
  curl_slist* rcpt_ = nullptr;
  size_t sent_ = 0;
  bool requireTLS_ = false;
  // Each later refusal replaces it, so of a reply in several lines the last one stays.
  std::string lastRefusal_;
};

}  // namespace

std::string date(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  ::localtime_r(&secs, &local);
  // The C locale's names, whatever the process's locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Minutes east of UTC. The sign is printed apart from the digits: -12600 seconds is -210
  // minutes, and 210 / 60 and 210 % 60 give "-0330", where dividing the negative number would put
  // a minus in both halves.
  const long offset = local.tm_gmtoff / 60;
  const long abs = offset < 0 ? -offset : offset;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[local.tm_wday], local.tm_mday,
                kMonths[local.tm_mon], local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
                offset < 0 ? '-' : '+', abs / 60, abs % 60);
  return buf;
}

Result<std::string> compose(std::string_view from, std::string_view to, std::string_view subject, std::string_view date,
                            std::string_view body) {
  // A line break here would end the header early and turn the rest of the text into further
  // headers or the body.
  if (to.find_first_of("\r\n") != std::string_view::npos || subject.find_first_of("\r\n") != std::string_view::npos) {
    return invalid("invalid header");
  }
  std::string m;
  m.reserve(body.size() + 256);
  m.append("From: ").append(from).append("\r\n");
  m.append("To: ").append(to).append("\r\n");
  m.append("Subject: ").append(subject).append("\r\n");
  m.append("Date: ").append(date).append("\r\n");
  m.append("Content-Type: text/plain; charset=utf-8\r\n\r\n");
  // The final line end is added even when the body has one: "a" and LF becomes "a" and two CR LF.
  m.append(crlf(body)).append("\r\n");
  return m;
}

bool isLocalHost(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

void send(CurlLoop& loop, const SMTPServer& server, std::string from, std::string to, std::string message,
          std::function<void(Status)> done) {
  loop.start(
      std::make_unique<SMTPTransfer>(server, std::move(from), std::move(to), std::move(message), std::move(done)));
}

}  // namespace platform::mail
