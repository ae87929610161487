// The HTTP transfer of LoopClient: request options, the response's status
// line and headers, and a body read only as far as the caller wants it.
#include "platform/http_client.h"

#include <algorithm>

#include "platform/text.h"

namespace platform::http {

namespace {

std::string trimLine(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return std::string(s);
}

class HttpTransfer : public CurlTransfer {
 public:
  HttpTransfer(ClientRequest req, std::unique_ptr<TransferHooks> hooks, ClientDone done)
      : req_(std::move(req)), hooks_(std::move(hooks)), done_(std::move(done)) {}
  ~HttpTransfer() override { curl_slist_free_all(headers_); }

  const std::string& url() const override { return req_.url; }
  std::chrono::milliseconds limit() const override { return req_.timeout; }
  std::string_view pool() const override { return req_.pool; }

  Status prepare(CURL* easy) override {
    headers_ = curl_slist_append(headers_, "Expect:");
    for (const auto& [name, value] : req_.headers) {
      if (!validHeaderName(name)) return invalid("invalid header field name " + quote(name));
      if (!validHeaderValue(value)) return invalid("invalid header field value for " + quote(name));
      // "Name;" sends a header with an empty value; "Name:" would remove it.
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      headers_ = curl_slist_append(headers_, line.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    if (req_.method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (req_.body.empty() && (req_.method == "GET" || req_.method == "DELETE" || req_.method == "OPTIONS")) {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
      if (req_.method != "GET") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req_.method.c_str());
    } else {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req_.body.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req_.body.size()));
      if (req_.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req_.method.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HttpTransfer::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &HttpTransfer::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    if (hooks_) return hooks_->prepare(easy);
    return {};
  }

  void finish(CURL* easy, CURLcode code, std::string_view detail) override {
    if (code == CURLE_WRITE_ERROR && enough_) code = CURLE_OK;  // we stopped reading
    if (code != CURLE_OK && headersDone_ && req_.partialBody) code = CURLE_OK;  // the body as far as it came
    if (code != CURLE_OK) {
      std::optional<std::string> why = hooks_ ? hooks_->explain(easy, code) : std::nullopt;
      done_(invalid(why ? *why : curlErrorText(code, detail)));
      return;
    }
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    res_.status = static_cast<int>(status);
    if (res_.statusLine.empty()) res_.statusLine = std::to_string(status);
    done_(std::move(res_));
  }

  void fail(Error error) override { done_(tl::unexpected(std::move(error))); }

 private:
  // Reads the status line and the headers; once those of the final
  // response are complete, a transfer that wants no body ends there.
  static size_t onHeader(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<HttpTransfer*>(self);
    std::string_view line(data, size * n);
    if (line.substr(0, 5) == "HTTP/") {  // a new response: interim ones are forgotten
      t->res_.headers = Headers();
      const auto sp = line.find(' ');
      t->res_.statusLine = sp == std::string_view::npos ? "" : trimLine(line.substr(sp + 1));
      t->interim_ = t->res_.statusLine.starts_with('1');
    } else if (trimLine(line).empty()) {
      if (t->interim_) return size * n;
      t->headersDone_ = true;
      if (t->req_.keepBody > 0) return size * n;
      t->enough_ = true;
      return 0;
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      t->res_.headers.add(trimLine(line.substr(0, colon)), trimLine(line.substr(colon + 1)));
    }
    return size * n;
  }

  // Keeps up to keepBody bytes; once they are there, ends the transfer so
  // that the connection closes without reading the rest.
  static size_t onBody(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<HttpTransfer*>(self);
    const size_t take = std::min(t->req_.keepBody - t->res_.body.size(), size * n);
    t->res_.body.append(data, take);
    if (t->res_.body.size() < t->req_.keepBody) return size * n;
    t->enough_ = true;
    return CURL_WRITEFUNC_ERROR;
  }

  ClientRequest req_;
  std::unique_ptr<TransferHooks> hooks_;
  ClientDone done_;
  ClientResponse res_;
  curl_slist* headers_ = nullptr;
  bool interim_ = false;      // the response being read is a 1xx one
  bool headersDone_ = false;  // the final response's headers are complete
  bool enough_ = false;
};

}  // namespace

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    const bool token = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!token) return false;
  }
  return true;
}

bool validHeaderValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

void LoopClient::send(ClientRequest request, ClientDone done) {
  loop_.start(std::make_unique<HttpTransfer>(std::move(request), hooks_ ? hooks_() : nullptr, std::move(done)));
}

}  // namespace platform::http
