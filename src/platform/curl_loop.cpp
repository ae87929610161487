// The outbound engine's loop: hand-over queue, the transfers waiting for a
// place, c-ares lookups, the multi handle, and the one wait (curl_multi_poll
// with the resolver's sockets as extra descriptors, woken by
// curl_multi_wakeup).
#include "platform/curl_loop.h"

#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "platform/url.h"

namespace platform {

namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The wait when nothing else bounds it; curl_multi_wakeup ends it early.
constexpr milliseconds kIdleWait{30'000};

bool isIPLiteral(const std::string& host) {
  if (!host.empty() && host.front() == '[') return true;
  in_addr a{};
  return ::inet_pton(AF_INET, host.c_str(), &a) == 1;
}

struct Target {
  std::string host;  // as libcurl reads it from the URL
  std::string port;
};

// The host and port libcurl will connect to; nullopt when libcurl cannot
// parse the URL (the transfer then reports libcurl's own error).
std::optional<Target> targetOf(const std::string& url) {
  auto parts = parseURL(url, /*anyScheme=*/false);
  if (!parts) return std::nullopt;
  // libcurl names an IPv6 host in brackets, here and in CURLOPT_RESOLVE.
  if (parts->host.find(':') != std::string::npos) parts->host = "[" + parts->host + "]";
  return Target{std::move(parts->host), std::move(parts->port)};
}

}  // namespace

size_t defaultMaxTransfers(uint64_t openFiles) {
  return static_cast<size_t>(std::max<uint64_t>(1, std::min<uint64_t>(kDefaultMaxTransfers, openFiles / 4)));
}

void curlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string curlErrorText(CURLcode code, std::string_view detail) {
  std::string s = detail.empty() ? std::string(curl_easy_strerror(code)) : std::string(detail);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  const bool abbreviation = s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z';
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !abbreviation) s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

CURLcode useDefaultTrust(CURL* easy) {
  struct Trust {
    std::string file, dir;
  };
  // Read once: the environment does not change while the process runs.
  static const Trust trust = [] {
    auto pick = [](const char* envName, const char* builtIn, bool wantDir) -> std::string {
      const char* fromEnv = std::getenv(envName);
      std::string path = fromEnv != nullptr && *fromEnv != '\0' ? fromEnv : builtIn;
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode) != wantDir) return "";
      return path;
    };
    return Trust{pick(X509_get_default_cert_file_env(), X509_get_default_cert_file(), false),
                 pick(X509_get_default_cert_dir_env(), X509_get_default_cert_dir(), true)};
  }();
  CURLcode rc = curl_easy_setopt(easy, CURLOPT_CAINFO, trust.file.empty() ? nullptr : trust.file.c_str());
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_CAPATH, trust.dir.empty() ? nullptr : trust.dir.c_str());
  return rc;
}

struct CurlLoop::Impl {
  // One transfer from hand-over to its end.
  struct Entry {
    uint64_t id = 0;
    std::unique_ptr<CurlTransfer> transfer;
    SteadyClock::time_point deadline = SteadyClock::time_point::max();
    CURL* easy = nullptr;
    curl_slist* resolve = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};
    std::string lookupHost;  // while a lookup runs
    std::string pool;  // of the transfer's pool, "" for none
    // Set for a lookup of its own (CurlLoop::lookup), which has no transfer.
    std::function<void(Result<net::Addresses>)> lookupDone;

    ~Entry() {
      if (easy != nullptr) curl_easy_cleanup(easy);
      curl_slist_free_all(resolve);
    }
  };

  explicit Impl(CurlLoopConfig c) : config(std::move(c)), limit(limitOf(config)) {}

  static size_t limitOf(const CurlLoopConfig& c) {
    if (c.maxTransfers > 0) return c.maxTransfers;
    rlimit lim{};
    return ::getrlimit(RLIMIT_NOFILE, &lim) == 0 ? defaultMaxTransfers(lim.rlim_cur) : kDefaultMaxTransfers;
  }

  CurlLoopConfig config;
  const size_t limit;  // transfers at once

  mutable std::mutex mu;  // guards the fields up to `thread`
  struct Handed {
    std::unique_ptr<CurlTransfer> transfer;
    SteadyClock::time_point at;  // its limit counts from here
  };
  std::vector<Handed> handed;
  struct LookupRequest {
    std::string host;
    milliseconds limit;
    std::function<void(Result<net::Addresses>)> done;
    std::optional<net::RecordType> type{};  // a query of one record type; none: the addresses
  };
  std::vector<LookupRequest> lookups;
  std::vector<std::function<void()>> posted;
  bool stopping = false;
  bool started = false;
  size_t count = 0;  // handed over and not yet ended
  CURLM* multi = nullptr;
  std::thread thread;
  std::mutex joinMu;  // serialises stop()'s join

  // Transfers past their wait for a place and not yet ended; written on the
  // loop thread only.
  std::atomic<size_t> runningCount{0};

  // Loop thread only.
  std::unique_ptr<net::AsyncResolver> resolver;
  // Every open socket of the loop's transfers and pools: a kept connection
  // outlives the transfer that opened it, so they are the loop's.
  std::set<curl_socket_t> sockets;
  static int onSocket(void* self, curl_socket_t fd, curlsocktype) {
    static_cast<Impl*>(self)->sockets.insert(fd);
    return CURL_SOCKOPT_OK;
  }
  static int onClose(void* self, curl_socket_t fd) {
    static_cast<Impl*>(self)->sockets.erase(fd);
    return ::close(fd);
  }
  // The kept connections of each pool, apart from one another.
  std::map<std::string, CURLSH*, std::less<>> pools;
  CURLSH* poolFor(std::string_view name) {
    auto it = pools.find(name);
    if (it != pools.end()) return it->second;
    CURLSH* share = curl_share_init();
    if (share != nullptr) curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    pools.emplace(std::string(name), share);
    return share;
  }
  std::map<uint64_t, std::unique_ptr<Entry>> entries;
  uint64_t nextID = 1;
  // Transfers waiting for a place, by hand-over order, and those of them
  // with a limit by deadline, so that both the next to run and the next to
  // time out are found at once however many wait.
  struct Waiting {
    std::unique_ptr<CurlTransfer> transfer;
    SteadyClock::time_point deadline;
  };
  std::map<uint64_t, Waiting> waiting;
  std::set<std::pair<SteadyClock::time_point, uint64_t>> waitingDeadlines;
  uint64_t nextWaiting = 1;

  // With `mu` held: starts the thread on first use, else wakes its wait.
  void wakeLocked() {
    if (started) {
      curl_multi_wakeup(multi);
      return;
    }
    curlGlobalInit();
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kKeptConnections);
    started = true;
    thread = std::thread([this] { run(); });
  }

  void ended() {
    std::lock_guard lock(mu);
    --count;
  }

  void failEntry(uint64_t id, Error e) {
    auto it = entries.find(id);
    if (it == entries.end()) return;
    std::unique_ptr<Entry> entry = std::move(it->second);
    entries.erase(it);
    if (entry->easy != nullptr) curl_multi_remove_handle(multi, entry->easy);
    if (entry->transfer) {
      --runningCount;
      entry->transfer->fail(std::move(e));
    } else {
      entry->lookupDone(tl::unexpected(std::move(e)));
    }
    ended();
  }

  void beginLookup(LookupRequest req) {
    auto entry = std::make_unique<Entry>();
    entry->id = nextID++;
    entry->deadline = SteadyClock::now() + req.limit;
    entry->lookupHost = req.host;
    entry->lookupDone = std::move(req.done);
    const uint64_t id = entry->id;
    entries.emplace(id, std::move(entry));
    if (!resolver) return failEntry(id, Error{ErrorKind::internal, "lookup " + req.host + ": no name resolver"});
    auto answered = [this, id](Result<net::Addresses> got) {
      auto it = entries.find(id);
      if (it == entries.end()) return;  // timed out meanwhile
      std::unique_ptr<Entry> done = std::move(it->second);
      entries.erase(it);
      done->lookupDone(std::move(got));
      ended();
    };
    if (req.type) {
      resolver->query(req.host, *req.type, std::move(answered));
    } else {
      resolver->lookup(req.host, std::move(answered));
    }
  }

  // Queues a transfer behind those handed over before it.
  void enqueue(Handed h) {
    const uint64_t seq = nextWaiting++;
    const auto lim = h.transfer->limit();
    const auto deadline = lim.count() > 0 ? h.at + lim : SteadyClock::time_point::max();
    if (deadline != SteadyClock::time_point::max()) waitingDeadlines.emplace(deadline, seq);
    waiting.emplace(seq, Waiting{std::move(h.transfer), deadline});
  }

  // Starts waiting transfers, oldest first, while there is a place; gives
  // how many started. A transfer that fails at once gives its place back
  // within the same pass.
  size_t admit() {
    size_t started = 0;
    while (!waiting.empty() && runningCount.load() < limit) {
      auto it = waiting.begin();
      Waiting w = std::move(it->second);
      if (w.deadline != SteadyClock::time_point::max()) waitingDeadlines.erase({w.deadline, it->first});
      waiting.erase(it);
      ++runningCount;
      ++started;
      begin(std::move(w.transfer), w.deadline);
    }
    return started;
  }

  void begin(std::unique_ptr<CurlTransfer> t, SteadyClock::time_point deadline) {
    auto entry = std::make_unique<Entry>();
    entry->id = nextID++;
    entry->deadline = deadline;
    entry->transfer = std::move(t);
    const uint64_t id = entry->id;
    auto target = targetOf(entry->transfer->url());
    Entry& e = *entry;
    entries.emplace(id, std::move(entry));
    if (!target || isIPLiteral(target->host) || !resolver) {
      add(e, {}, target);
      return;
    }
    e.lookupHost = target->host;
    resolver->lookup(target->host, [this, id, target](Result<net::Addresses> got) {
      auto it = entries.find(id);
      if (it == entries.end()) return;  // timed out meanwhile
      it->second->lookupHost.clear();
      if (!got) return failEntry(id, got.error());
      if (got->empty()) return failEntry(id, Error{ErrorKind::invalid, "no addresses"});
      add(*it->second, *got, target);
    });
  }

  // Starts libcurl on the entry, with the looked-up addresses when there are
  // any.
  void add(Entry& e, const net::Addresses& addresses, const std::optional<Target>& target) {
    e.easy = curl_easy_init();
    if (e.easy == nullptr) return failEntry(e.id, Error{ErrorKind::internal, "curl_easy_init failed"});
    curl_easy_setopt(e.easy, CURLOPT_URL, e.transfer->url().c_str());
    curl_easy_setopt(e.easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e.easy, CURLOPT_ERRORBUFFER, e.errbuf);
    curl_easy_setopt(e.easy, CURLOPT_PRIVATE, reinterpret_cast<void*>(static_cast<uintptr_t>(e.id)));
    curl_easy_setopt(e.easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e.easy, CURLOPT_SOCKOPTFUNCTION, &Impl::onSocket);
    curl_easy_setopt(e.easy, CURLOPT_SOCKOPTDATA, this);
    curl_easy_setopt(e.easy, CURLOPT_CLOSESOCKETFUNCTION, &Impl::onClose);
    curl_easy_setopt(e.easy, CURLOPT_CLOSESOCKETDATA, this);
    if (!addresses.empty() && target) {
      // "+": the entry ages out of the shared cache like a looked-up one.
      std::string line = "+" + target->host + ":" + target->port + ":";
      for (size_t i = 0; i < addresses.size(); ++i) {
        if (i > 0) line += ",";
        line += addresses[i].find(':') != std::string::npos ? "[" + addresses[i] + "]" : addresses[i];
      }
      e.resolve = curl_slist_append(nullptr, line.c_str());
      curl_easy_setopt(e.easy, CURLOPT_RESOLVE, e.resolve);
    }
    if (Status s = e.transfer->prepare(e.easy); !s) return failEntry(e.id, s.error());
    if (const std::string_view pool = e.transfer->pool(); !pool.empty()) {
      if (CURLSH* share = poolFor(pool); share != nullptr) {
        curl_easy_setopt(e.easy, CURLOPT_SHARE, share);
        curl_easy_setopt(e.easy, CURLOPT_FORBID_REUSE, 0L);
        curl_easy_setopt(e.easy, CURLOPT_FRESH_CONNECT, 0L);
        curl_easy_setopt(e.easy, CURLOPT_MAXAGE_CONN, static_cast<long>(kKeptFor.count()));
      }
    }
    if (e.deadline != SteadyClock::time_point::max()) {
      auto left = std::chrono::duration_cast<milliseconds>(e.deadline - SteadyClock::now()).count();
      curl_easy_setopt(e.easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, left)));
    }
    if (curl_multi_add_handle(multi, e.easy) != CURLM_OK)
      failEntry(e.id, Error{ErrorKind::internal, "curl_multi_add_handle failed"});
  }

  void drainDone() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      void* priv = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
      const CURLcode code = msg->data.result;
      auto it = entries.find(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(priv)));
      if (it == entries.end()) continue;
      std::unique_ptr<Entry> entry = std::move(it->second);
      entries.erase(it);
      curl_multi_remove_handle(multi, entry->easy);
      --runningCount;
      entry->transfer->finish(entry->easy, code, code == CURLE_OK ? std::string_view{} : entry->errbuf);
      ended();
    }
  }

  // Transfers whose limit passed while they waited for a place, and lookups
  // that outlived their limit; gives the time until the next such deadline.
  milliseconds expire() {
    const auto now = SteadyClock::now();
    milliseconds next = kIdleWait;
    while (!waitingDeadlines.empty() && waitingDeadlines.begin()->first <= now) {
      const uint64_t seq = waitingDeadlines.begin()->second;
      waitingDeadlines.erase(waitingDeadlines.begin());
      auto it = waiting.find(seq);
      std::unique_ptr<CurlTransfer> t = std::move(it->second.transfer);
      waiting.erase(it);
      t->fail(Error{ErrorKind::invalid, fmt::format("operation timed out after {} milliseconds waiting for a free "
                                                    "outbound connection (all {} in use)",
                                                    t->limit().count(), limit)});
      ended();
    }
    if (!waitingDeadlines.empty()) {
      next = std::min(
          next, std::chrono::duration_cast<milliseconds>(waitingDeadlines.begin()->first - now) + milliseconds(1));
    }
    std::vector<std::pair<uint64_t, std::string>> late;
    for (const auto& [id, e] : entries) {
      if (e->lookupHost.empty() || e->deadline == SteadyClock::time_point::max()) continue;
      if (e->deadline <= now) {
        late.emplace_back(id, e->lookupHost);
      } else {
        next = std::min(next, std::chrono::duration_cast<milliseconds>(e->deadline - now) + milliseconds(1));
      }
    }
    for (auto& [id, host] : late) failEntry(id, Error{ErrorKind::invalid, "lookup " + host + ": i/o timeout"});
    return next;
  }

  void run() {
    auto made = net::AsyncResolver::create(config.resolver);
    if (made) {
      resolver = std::move(*made);
    } else {
      logf("outbound: {}; host names are left to libcurl", made.error().message);
    }
    for (;;) {
      std::vector<Handed> batch;
      std::vector<LookupRequest> names;
      std::vector<std::function<void()>> fns;
      {
        std::lock_guard lock(mu);
        if (stopping) break;
        batch.swap(handed);
        names.swap(lookups);
        fns.swap(posted);
      }
      for (auto& fn : fns) fn();
      for (auto& h : batch) enqueue(std::move(h));
      for (auto& n : names) beginLookup(std::move(n));
      admit();

      int running = 0;
      curl_multi_perform(multi, &running);
      drainDone();
      admit();
      milliseconds wait = expire();
      // Places that the expiry freed: their transfers start in the next
      // round, at once.
      if (admit() > 0) wait = milliseconds(0);

      std::vector<net::Watch> watches;
      if (resolver) {
        watches = resolver->watches();
        if (auto t = resolver->timeout()) wait = std::min(wait, *t);
      }
      std::vector<curl_waitfd> extra;
      for (const auto& w : watches) {
        extra.push_back(
            {w.fd, static_cast<short>((w.read ? CURL_WAIT_POLLIN : 0) | (w.write ? CURL_WAIT_POLLOUT : 0)), 0});
      }
      curl_multi_poll(multi, extra.data(), static_cast<unsigned>(extra.size()), static_cast<int>(wait.count()),
                      nullptr);
      if (resolver) {
        std::vector<net::Watch> ready;
        for (size_t i = 0; i < extra.size(); ++i) {
          if (extra[i].revents == 0) continue;
          ready.push_back({extra[i].fd, (extra[i].revents & (CURL_WAIT_POLLIN | CURL_WAIT_POLLPRI)) != 0,
                           (extra[i].revents & CURL_WAIT_POLLOUT) != 0});
        }
        resolver->process(ready);
      }
    }
    // Shutting down: whatever is still running or waiting fails now.
    std::vector<Handed> rest;
    std::vector<LookupRequest> restNames;
    {
      std::lock_guard lock(mu);
      rest.swap(handed);
      restNames.swap(lookups);
      posted.clear();
    }
    // A connection's own goodbye (an SMTP QUIT awaiting its answer) would
    // block the removal of its handle for as long as the peer stalls: every
    // socket is shut first, so that the goodbye fails at once.
    for (curl_socket_t fd : sockets) ::shutdown(fd, SHUT_RDWR);
    while (!entries.empty()) failEntry(entries.begin()->first, Error{ErrorKind::internal, "shutting down"});
    // In the order they were handed over: those waiting for a place, then
    // those the loop had not taken yet.
    while (!waiting.empty()) {
      std::unique_ptr<CurlTransfer> t = std::move(waiting.begin()->second.transfer);
      waiting.erase(waiting.begin());
      t->fail(Error{ErrorKind::internal, "shutting down"});
      ended();
    }
    waitingDeadlines.clear();
    for (auto& h : rest) {
      h.transfer->fail(Error{ErrorKind::internal, "shutting down"});
      ended();
    }
    for (auto& n : restNames) {
      n.done(tl::unexpected(Error{ErrorKind::internal, "shutting down"}));
      ended();
    }
    resolver.reset();
  }
};

CurlLoop::CurlLoop(CurlLoopConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}

CurlLoop::~CurlLoop() {
  stop();
  if (impl_->multi != nullptr) curl_multi_cleanup(impl_->multi);
  // Every handle has gone: the pools close their kept connections.
  for (auto& [name, share] : impl_->pools) curl_share_cleanup(share);
}

void CurlLoop::stop() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    if (impl_->multi != nullptr) curl_multi_wakeup(impl_->multi);
  }
  // Joined once; a callback that ran on the loop thread and called stop()
  // itself would find it joinable but must not join itself.
  std::lock_guard once(impl_->joinMu);
  if (impl_->thread.joinable() && impl_->thread.get_id() != std::this_thread::get_id()) impl_->thread.join();
}

void CurlLoop::start(std::unique_ptr<CurlTransfer> transfer) {
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->stopping) {
      ++impl_->count;
      impl_->handed.push_back({std::move(transfer), SteadyClock::now()});
      impl_->wakeLocked();
      return;
    }
  }
  transfer->fail(Error{ErrorKind::internal, "shutting down"});
}

void CurlLoop::lookup(std::string host, milliseconds limit, std::function<void(Result<net::Addresses>)> done) {
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->stopping) {
      ++impl_->count;
      impl_->lookups.push_back({std::move(host), limit, std::move(done)});
      impl_->wakeLocked();
      return;
    }
  }
  done(tl::unexpected(Error{ErrorKind::internal, "shutting down"}));
}

void CurlLoop::records(std::string host, net::RecordType type, milliseconds limit,
                       std::function<void(Result<net::Records>)> done) {
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->stopping) {
      ++impl_->count;
      impl_->lookups.push_back({std::move(host), limit, std::move(done), type});
      impl_->wakeLocked();
      return;
    }
  }
  done(tl::unexpected(Error{ErrorKind::internal, "shutting down"}));
}

void CurlLoop::post(std::function<void()> fn) {
  std::lock_guard lock(impl_->mu);
  if (impl_->stopping) return;
  impl_->posted.push_back(std::move(fn));
  impl_->wakeLocked();
}

size_t CurlLoop::inFlight() const {
  std::lock_guard lock(impl_->mu);
  return impl_->count;
}

size_t CurlLoop::running() const { return impl_->runningCount.load(); }

size_t CurlLoop::maxTransfers() const { return impl_->limit; }

bool CurlLoop::stopping() const {
  std::lock_guard lock(impl_->mu);
  return impl_->stopping;
}

}  // namespace platform
