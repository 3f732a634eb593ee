#include "http/server.h"

#include <openssl/err.h>

#include <sched.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <vector>

// Boost 1.74's parser trips GCC's maybe-uninitialized check (a false
// positive on boost::optional) in sanitizer builds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#pragma GCC diagnostic pop

#include "clog/clog.h"
#include "common/fiber.h"

namespace vorla::http {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

constexpr std::uint32_t kHeaderLimit = 1u << 20;  // request line and headers together
constexpr size_t kLineLimit = 32u << 10;          // the request line, and each header field
constexpr size_t kReadSize = 64u << 10;           // at most per read
constexpr auto kTLSCloseTimeout = std::chrono::seconds(5);
constexpr auto kRefuseTimeout = std::chrono::milliseconds(5000);  // to send a fixed refusal
// After a reply to a request left partly unread: how long, and how much of
// what the client still sends, is read and dropped before closing.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr size_t kLingerBytes = 256u << 10;
// A streamed reply goes out in parts of about this size (see
// ResponseWriter::Stream); the handler holds at most one.
constexpr size_t kPartSize = 64u << 10;

// Work for the handler pool.
class Job {
 public:
  virtual ~Job() = default;
  virtual void RunHandler() = 0;
};

// A bounded pool of handler threads, started as load needs them (up to max)
// and kept until Stop.
class Pool {
 public:
  explicit Pool(int max) : max_(std::max(1, max)) {}
  ~Pool() {
    for (auto& t : threads_) {
      if (t.joinable()) t.detach();
    }
  }

  void Submit(std::shared_ptr<Job> job) {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(job));
    if (idle_ > 0) cv_.notify_one();
    if (static_cast<size_t>(idle_) < queue_.size() && static_cast<int>(threads_.size()) < max_) {
      try {
        threads_.emplace_back([this] { Work(); });
      } catch (const std::system_error&) {
        // No more threads for now: the queued job waits for a free worker.
      }
    }
  }

  // Stop lets the workers finish the queue and end. Returns false, leaving
  // them running detached, when a handler is still busy: its owner must then
  // stay alive.
  bool Stop() {
    std::unique_lock lk(mu_);
    stop_ = true;
    cv_.notify_all();
    if (busy_ > 0 || !queue_.empty()) {
      for (auto& t : threads_) t.detach();
      threads_.clear();
      return false;
    }
    std::vector<std::thread> threads = std::move(threads_);
    lk.unlock();
    for (auto& t : threads) t.join();
    return true;
  }

 private:
  void Work() {
    std::unique_lock lk(mu_);
    for (;;) {
      while (queue_.empty() && !stop_) {
        ++idle_;
        cv_.wait(lk);
        --idle_;
      }
      if (queue_.empty()) return;
      std::shared_ptr<Job> job = std::move(queue_.front());
      queue_.pop_front();
      ++busy_;
      lk.unlock();
      try {
        job->RunHandler();
      } catch (const std::exception& e) {
        clog::Get().Error("handler pool: a request failed", {{"error", e.what()}});
      } catch (...) {
        clog::Get().Error("handler pool: a request failed", {{"error", "unknown exception"}});
      }
      job.reset();
      lk.lock();
      --busy_;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> queue_;
  std::vector<std::thread> threads_;
  const int max_;
  int idle_ = 0;
  int busy_ = 0;
  bool stop_ = false;
};

class SessionBase;

// Everything the connections share. Members are ordered for destruction:
// the I/O context goes before the registry its sessions leave on the way out.
struct State {
  State(ServerOptions o, Handler h)
      : opts(std::move(o)), handler(std::move(h)), pool(opts.handlerThreads), iocs(MakeContexts(opts.ioThreads)),
        ioc(*iocs[0]) {}

  // The cores this process may run on (a container's or taskset's CPU set),
  // at least one.
  static int UsableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  }

  // One event loop per I/O thread, as many as asked or one per usable core. Each
  // connection stays on one loop, so its reads, writes and handler calls
  // never meet on two threads and no thread is woken to run another's
  // completions. Locking stays on (hint 1, not the unsafe hint): pool threads
  // write replies and Shutdown posts from outside the loop.
  static std::vector<std::unique_ptr<net::io_context>> MakeContexts(int n) {
    if (n <= 0) n = UsableCores();
    std::vector<std::unique_ptr<net::io_context>> out;
    for (int i = 0; i < n; ++i) out.push_back(std::make_unique<net::io_context>(1));
    return out;
  }
  // New connections go to the loops in turn.
  net::io_context& NextContext() { return *iocs[next.fetch_add(1, std::memory_order_relaxed) % iocs.size()]; }

  ServerOptions opts;
  Handler handler;

  std::mutex mu;
  std::condition_variable cv;               // active reached 0 while shutting down
  std::unordered_set<SessionBase*> sessions;
  std::atomic<int> active{0};               // requests between header and written reply
  std::atomic<int> open{0};                 // connections (sessions alive)
  // Connections turned away at the limit since the last warning, and when
  // that was (acceptor only).
  int64_t turnedAway = 0;
  std::optional<std::chrono::steady_clock::time_point> lastLimitWarning;
  std::atomic<bool> shutting{false};
  bool serving = false;                     // under mu
  std::condition_variable serveDone;
  // I/O threads: how many still run, which have ended, and whether Serve
  // gave up waiting for them (a handler outlived the shutdown deadline).
  int ioRunning = 0;                        // under mu
  std::vector<char> ioEnded;                // under mu
  bool abandon = false;                     // under mu
  bool ioDetached = false;                  // under mu
  std::condition_variable ioCv;


  Pool pool;
  std::optional<net::ssl::context> tls;
  int port = 0;
  bool listening = false;

  std::vector<std::unique_ptr<net::io_context>> iocs;
  net::io_context& ioc;  // the acceptor's
  std::atomic<unsigned> next{0};
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  tcp::acceptor acceptor{net::make_strand(ioc)};
  net::steady_timer acceptRetry{acceptor.get_executor()};
  std::chrono::milliseconds acceptDelay{0};

  void RequestDone() {
    if (active.fetch_sub(1) == 1 && shutting.load()) {
      std::lock_guard lk(mu);
      cv.notify_all();
    }
  }
};

class SessionBase : public Job, public std::enable_shared_from_this<SessionBase> {
 public:
  // Called by Shutdown: close when idle, or (force) whatever the state.
  virtual void OnServerShutdown(bool force) = 0;
};

std::string FormatAddr(const tcp::endpoint& ep) {
  net::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  std::string out = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  out += ':';
  out += std::to_string(ep.port());
  return out;
}

bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (beast::iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

const std::string kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request";
const std::string kHeaderTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
    "close\r\n\r\n431 Request Header Fields Too Large";
const std::string kBodyTooLarge =
    "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
    "close\r\n\r\n413 Request Entity Too Large";
const std::string kUnavailable =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
    "close\r\n\r\n503 Service Unavailable";
const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Follows the lines of a request's header as its bytes arrive, up to the
// blank line that ends it, and tells when one is longer than kLineLimit:
// before the parser sees the line, which it may store field by field.
class LineScan {
 public:
  // Looks at what is new in data (the header read so far, from its first
  // byte). False when a line is too long.
  bool Feed(std::string_view data) {
    for (; !done_ && pos_ < data.size(); ++pos_) {
      if (data[pos_] == '\n') {
        done_ = line_ == 0 || (line_ == 1 && data[pos_ - 1] == '\r');
        line_ = 0;
      } else if (++line_ > kLineLimit + 1) {  // + 1: the CR of the line end
        return false;
      }
    }
    return true;
  }

  // The parser took the first n bytes of the data (the lines it has parsed
  // already): the next data starts after them.
  void Consumed(size_t n) { pos_ -= std::min(pos_, n); }

 private:
  size_t pos_ = 0;
  size_t line_ = 0;
  bool done_ = false;
};

template <bool TLS>
class Session final : public SessionBase {
  using Stream = std::conditional_t<TLS, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

 public:
  Session(State& st, tcp::socket&& sock, std::string remote) : st_(st), stream_(MakeStream(st, std::move(sock))),
                                                               remote_(std::move(remote)) {
    st_.open.fetch_add(1);
    std::lock_guard lk(st_.mu);
    st_.sessions.insert(this);
  }

  ~Session() override {
    if (counted_) st_.RequestDone();
    st_.open.fetch_sub(1);
    std::lock_guard lk(st_.mu);
    st_.sessions.erase(this);
  }

  void Start() {
    net::dispatch(stream_.get_executor(), [self = Self()] { self->Begin(); });
  }

  void OnServerShutdown(bool force) override {
    if (force) {
      std::lock_guard lk(mu_);
      if (cancel_) cancel_->store(true);
      if (handling_ && !streaming_) {
        // The handler does not touch the connection, and its reply is
        // written under mu_: close here, whichever thread runs the handler.
        // (A streaming handler's parts are written on the loop: closed
        // there, below, which ends the part being written.)
        Close();
        return;
      }
    }
    net::post(stream_.get_executor(), [self = Self(), force] {
      std::lock_guard lk(self->mu_);
      if (force || !self->busy_) self->Close();
    });
  }

  // Runs on a pool thread, in a fiber or on the I/O thread.
  void RunHandler() override {
    PartWriter w(*this, runOn_ == RunOn::Pool && !head_);
    try {
      st_.handler(w, req_);
    } catch (const std::exception& e) {
      HandlerFailed(w, e.what());
    } catch (...) {
      HandlerFailed(w, "unknown exception");
    }
    if (w.Sent()) return EndParts(w);
    Respond(w);
  }

 private:
  static Stream MakeStream(State& st, tcp::socket&& sock) {
    if constexpr (TLS) {
      return Stream(std::move(sock), *st.tls);
    } else {
      return Stream(std::move(sock));
    }
  }

  std::shared_ptr<Session> Self() { return std::static_pointer_cast<Session>(shared_from_this()); }
  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(stream_); }
  net::io_context& Loop() {
    return static_cast<net::io_context&>(net::query(stream_.get_executor(), net::execution::context));
  }

  // The deadline of the next reads and writes; zero: none.
  template <class Duration>
  void ExpireAfter(Duration d) {
    if (d.count() > 0) {
      Lowest().expires_after(d);
    } else {
      Lowest().expires_never();
    }
  }

  void HandlerFailed(BufferedResponseWriter& w, const char* what) {
    clog::Get(&req_.ctx).Error("handler failed", {{"error", what}, {"method", req_.method}, {"URI", req_.target}});
    if (!w.Reset()) return w.Abort();  // part of the reply went out already
    Error(w, "Internal Server Error", 500);
  }

  // The writer a handler gets. It holds the reply whole, as a buffered one,
  // unless the handler asks to Stream (and it runs on the pool, where it may
  // wait for the client): the reply then goes out in parts of kPartSize,
  // chunked (HTTP/1.0: unframed, and the connection closes after it), each
  // written on the loop while the handler waits. A client that stops
  // reading holds the handler in Write until the write time-out closes the
  // connection; the handler never holds more than one part.
  class PartWriter final : public BufferedResponseWriter {
   public:
    PartWriter(Session& s, bool canStream) : s_(s), canStream_(canStream) {}

    bool Stream() override {
      streaming_ = streaming_ || canStream_;
      return streaming_;
    }
    bool Sent() const override { return sent_; }
    bool Reset() override { return !sent_ && BufferedResponseWriter::Reset(); }
    void Abort() override { aborted_ = sent_; }

    bool Write(std::string_view data) override {
      if (failed_ || aborted_) return false;
      BufferedResponseWriter::Write(data);
      if (streaming_ && body().size() >= kPartSize) return SendPart(false);
      return true;
    }

    // Sends what is held: the status line and headers first, then the body
    // as one chunk; last adds the chunked reply's end.
    bool SendPart(bool last) {
      if (failed_) return false;
      std::string out;
      if (!sent_) {
        out = s_.PartHead(*this);
        chunked_ = s_.version_ >= 11;
        sent_ = true;
      }
      std::string part = TakeBody();
      if (chunked_ && !part.empty()) {
        char hex[24];
        auto end = std::to_chars(hex, hex + sizeof hex, part.size(), 16).ptr;
        out.append(hex, end);
        out += "\r\n";
        out += part;
        out += "\r\n";
      } else {
        out += part;
      }
      if (last && chunked_) out += "0\r\n\r\n";
      if (!s_.WritePart(std::move(out))) failed_ = true;
      return !failed_;
    }

    bool failed() const { return failed_; }
    bool aborted() const { return aborted_; }

   private:
    Session& s_;
    const bool canStream_;
    bool streaming_ = false;
    bool sent_ = false;
    bool chunked_ = false;
    bool failed_ = false;
    bool aborted_ = false;
  };

  // The status line and headers of a reply sent in parts.
  std::string PartHead(BufferedResponseWriter& w) {
    {
      std::lock_guard lk(mu_);
      streaming_ = true;
    }
    Serialize(w, true);
    return std::exchange(wireHead_, std::string());
  }

  // Writes one part of a streamed reply on the loop and waits (on the
  // handler's pool thread) until it went out, the connection failed or
  // closed, or the write time-out closed it. A failed write closes the
  // connection.
  bool WritePart(std::string data) {
    struct Wait {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      bool ok = false;
      std::string err;
      std::string data;
    };
    auto wait = std::make_shared<Wait>();
    wait->data = std::move(data);
    auto finish = [wait](bool ok, std::string err) {
      std::lock_guard lk(wait->mu);
      wait->done = true;
      wait->ok = ok;
      wait->err = std::move(err);
      wait->cv.notify_all();
    };
    net::post(stream_.get_executor(), [self = Self(), wait, finish] {
      if (self->closed_) return finish(false, "connection closed");
      self->ExpireAfter(self->st_.opts.writeTimeout);
      net::async_write(self->stream_, net::buffer(wait->data), [self, finish](error_code ec, size_t) {
        if (ec) {
          self->Close();
          return finish(false, ec.message());
        }
        self->ExpireNever();
        finish(true, {});
      });
    });
    std::unique_lock lk(wait->mu);
    while (!wait->cv.wait_for(lk, std::chrono::seconds(1), [&] { return wait->done; })) {
      // A loop that has stopped (the server is gone) finishes nothing.
      if (Loop().stopped()) return false;
    }
    if (!wait->ok && !writeFailed_) {
      writeFailed_ = true;
      if (st_.opts.onWriteError) st_.opts.onWriteError(req_, wait->err);
    }
    return wait->ok;
  }

  // Ends a reply that went out in part: its last part and end, and then the
  // next request as after any reply; or, when the handler aborted it or the
  // client is gone, the connection is closed without the reply's end.
  void EndParts(PartWriter& w) {
    cancel_->store(true);
    const bool whole = !w.aborted() && w.SendPart(true);
    {
      std::lock_guard lk(mu_);
      handling_ = false;
      streaming_ = false;
    }
    if (whole) return AfterWrite();
    Finished();
    net::post(stream_.get_executor(), [self = Self()] { self->Close(); });
  }

  void Begin() {
    if (st_.shutting.load()) return Close();
    if constexpr (TLS) {
      ExpireAfter(st_.opts.headerTimeout);
      stream_.async_handshake(net::ssl::stream_base::server, [self = Self()](error_code ec) {
        if (ec || self->closed_) return self->Close();
        self->DoRead();
      });
    } else {
      DoRead();
    }
  }

  void DoRead() {
    if (closed_) return;
    busy_ = false;
    unreadBody_ = false;
    writeFailed_ = false;
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // The route's limit applies once the headers are read. (Not "none": this
    // parser takes a declared length as over a missing limit.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    scan_ = LineScan();
    ExpireAfter(st_.opts.headerTimeout);
    ParseHeader();
  }

  // Parses the header from what has been read (a pipelined request may be
  // there already) and reads on until it is whole.
  void ParseHeader() {
    if (buf_.size() > 0) {
      const auto data = buf_.data();
      if (!scan_.Feed(std::string_view(static_cast<const char*>(data.data()), data.size()))) {
        return Refuse(kHeaderTooLarge);
      }
      error_code ec;
      size_t used = 0;
      try {
        used = parser_->put(data, ec);
      } catch (const std::length_error&) {
        return Refuse(kHeaderTooLarge);  // a field longer than the parser can hold
      }
      buf_.consume(used);
      scan_.Consumed(used);
      if (!ec && parser_->is_header_done()) return OnHeader();
      if (ec && ec != bhttp::error::need_more) return ReadFailed(ec);
    }
    stream_.async_read_some(buf_.prepare(beast::read_size(buf_, kReadSize)), [self = Self()](error_code ec, size_t n) {
      if (self->closed_) return;
      self->buf_.commit(n);
      if (ec) return self->ReadFailed(ec);
      self->ParseHeader();
    });
  }

  void OnHeader() {
    ExpireNever();
    // The request is in progress from here: Shutdown waits for it.
    {
      std::lock_guard lk(mu_);
      busy_ = true;
    }
    counted_ = true;
    st_.active.fetch_add(1);
    if (st_.shutting.load()) return Close();
    if (!FillRequest()) return Refuse(kBadRequest);

    const Admission adm = st_.opts.admission ? st_.opts.admission(req_) : Admission{};
    bodyLimit_ = adm.largeBody ? st_.opts.largeBodyLimit : st_.opts.bodyLimit;
    runOn_ = adm.runOn;
    if (adm.precheck) return RunCheck(*adm.precheck);
    StartBody();
  }

  void ExpireNever() { Lowest().expires_never(); }

  // Fills req_ from the headers; false for a target that cannot be read.
  bool FillRequest() {
    auto& m = parser_->get();
    std::string_view target = m.target();
    std::string_view host = m[bhttp::field::host];
    std::string_view pathPart = target;
    if (!target.empty() && target[0] != '/' && target != "*") {
      // Absolute form: scheme://authority/path?query.
      if (auto scheme = target.find("://"); scheme != std::string_view::npos) {
        std::string_view rest = target.substr(scheme + 3);
        size_t slash = rest.find_first_of("/?");
        if (host.empty()) host = rest.substr(0, slash);
        pathPart = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
      }
    }
    std::string_view rawQuery;
    if (auto q = pathPart.find('?'); q != std::string_view::npos) {
      rawQuery = pathPart.substr(q + 1);
      pathPart = pathPart.substr(0, q);
    }
    if (!PercentDecode(pathPart, req_.path, false)) return false;  // "+" stays in a path

    req_.method.assign(m.method_string());
    req_.target.assign(target);
    req_.rawQuery.assign(rawQuery);
    req_.query = rawQuery.empty() ? Query() : Query(rawQuery);
    req_.header = Header();
    for (const auto& f : m) req_.header.Add(f.name_string(), f.value());
    req_.body.clear();
    req_.hold.reset();
    req_.remoteAddr = remote_;
    req_.host.assign(host);
    req_.tls = TLS;
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    req_.ctx = Context();
    req_.permissionChecked = false;
    req_.ctx.cancelled = cancel;

    keepAlive_ = m.keep_alive();
    head_ = m.method() == bhttp::verb::head;
    version_ = m.version();
    std::lock_guard lk(mu_);
    cancel_ = std::move(cancel);
    return true;
  }

  // Runs the route's check (authentication) in a fiber on this I/O thread,
  // before the body is read. It may wait on the database; the loop serves
  // the other connections meanwhile.
  void RunCheck(const Precheck& check) {
    {
      std::lock_guard lk(mu_);
      handling_ = true;
    }
    fiber::Spawn(Loop(), [self = Self(), &check] {
      try {
        self->Check(check);
      } catch (const std::exception& e) {
        self->Fail(e.what());
      } catch (...) {
        self->Fail("unknown exception");
      }
    });
  }

  void Check(const Precheck& check) {
    BufferedResponseWriter w;
    bool pass = false;
    try {
      pass = check(w, req_);
    } catch (const std::exception& e) {
      HandlerFailed(w, e.what());
    } catch (...) {
      HandlerFailed(w, "unknown exception");
    }
    if (pass) {
      {
        std::lock_guard lk(mu_);
        handling_ = false;
      }
      net::post(stream_.get_executor(), [self = Self()] {
        if (!self->closed_) self->StartBody();
      });
      return;
    }
    // Refused: the body is not read. A connection that still carries one
    // is closed after the reply.
    if (!parser_->is_done()) {
      keepAlive_ = false;
      unreadBody_ = true;
    }
    Respond(w);
  }

  void StartBody() {
    if (auto n = parser_->content_length(); n && *n > bodyLimit_) return Refuse(kBodyTooLarge);
    parser_->body_limit(bodyLimit_);  // a chunked body is counted as it comes
    if (parser_->is_done()) return OnRequest();
    auto& m = parser_->get();
    if (m.version() >= 11 && beast::iequals(m[bhttp::field::expect], "100-continue")) {
      ExpireAfter(st_.opts.writeTimeout);
      net::async_write(stream_, net::buffer(kContinue), [self = Self()](error_code ec, size_t) {
        if (self->closed_) return;
        if (ec) return self->Close();
        self->ReadBody();
      });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    ExpireAfter(st_.opts.bodyTimeout);
    parser_->eager(true);
    ParseBody();
  }

  void ParseBody() {
    while (buf_.size() > 0 && !parser_->is_done()) {
      error_code ec;
      size_t used = 0;
      try {
        used = parser_->put(buf_.data(), ec);
      } catch (const std::length_error&) {
        return Refuse(kHeaderTooLarge);  // a trailer field longer than the parser can hold
      }
      buf_.consume(used);
      if (ec == bhttp::error::need_more) break;
      if (ec) return ReadFailed(ec);
      if (used == 0) break;
    }
    if (parser_->is_done()) {
      ExpireNever();
      return OnRequest();
    }
    stream_.async_read_some(buf_.prepare(beast::read_size(buf_, kReadSize)), [self = Self()](error_code ec, size_t n) {
      if (self->closed_) return;
      self->buf_.commit(n);
      if (ec) return self->ReadFailed(ec);
      self->ParseBody();
    });
  }

  void ReadFailed(error_code ec) {
    if (ec == bhttp::error::header_limit) return Refuse(kHeaderTooLarge);
    if (ec == bhttp::error::body_limit) return Refuse(kBodyTooLarge);
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      return Refuse(kBadRequest);
    }
    Close();  // client gone, a deadline passed, or closed by Shutdown
  }

  // Answers with a fixed reply and closes: nothing more of the request is read.
  void Refuse(const std::string& raw) {
    auto limit = kRefuseTimeout;
    if (st_.opts.writeTimeout.count() > 0) limit = std::min(limit, st_.opts.writeTimeout);
    ExpireAfter(limit);
    net::async_write(stream_, net::buffer(raw), [self = Self()](error_code ec, size_t) {
      self->Finished();
      if (ec) return self->Close();
      self->LingerClose();
    });
  }

  // A connection failed on something other than its socket (an exception):
  // it is closed, the others go on.
  void Fail(const char* what) {
    clog::Get().Error("connection failed", {{"error", what}, {"IP", remote_}});
    Close();
  }

  void OnRequest() {
    req_.body = std::move(parser_->get().body());
    parser_.reset();
    {
      std::lock_guard lk(mu_);
      handling_ = true;
    }
    // A handler that never blocks answers on this I/O thread: no hand-over
    // to a pool thread and back. Any other could hold up the connections
    // that share this thread's event loop, so it runs on the pool.
    if (runOn_ == RunOn::IOThread) return RunHandler();
    if (runOn_ == RunOn::Fiber) {
      return fiber::Spawn(Loop(), [self = Self()] {
        try {
          self->RunHandler();
        } catch (const std::exception& e) {
          self->Fail(e.what());
        } catch (...) {
          self->Fail("unknown exception");
        }
      });
    }
    st_.pool.Submit(shared_from_this());
  }

  // Sends the collected reply. Nothing else runs on the connection
  // meanwhile, so it is written from the calling thread: at once when the
  // socket takes it all, else by an asynchronous write (under the write
  // deadline) for the rest.
  void Respond(BufferedResponseWriter& w) {
    cancel_->store(true);
    Serialize(w, false);

    enum class Step { kClosed, kSent, kWriting, kFailed } step = Step::kWriting;
    std::string writeError;
    {
      std::lock_guard lk(mu_);
      handling_ = false;
      size_t sent = 0;
      if (closed_) {
        step = Step::kClosed;  // closed by Shutdown meanwhile
      } else {
        if constexpr (!TLS) {
          error_code ec;
          sent = SendNow(ec);
          if (ec) {
            writeError = ec.message();
            Close();
            step = Step::kFailed;
          } else if (sent == wireHead_.size() + wireBody_.size()) {
            step = Step::kSent;
          }
        }
        if (step == Step::kWriting) {
          std::array<net::const_buffer, 2> bufs{net::buffer(wireHead_), net::buffer(wireBody_)};
          auto rest = beast::buffers_suffix<std::array<net::const_buffer, 2>>(bufs);
          rest.consume(sent);
          ExpireAfter(st_.opts.writeTimeout);
          net::async_write(stream_, rest, [self = Self()](error_code ec, size_t) { self->OnWrite(ec); });
        }
      }
    }
    switch (step) {
      case Step::kClosed:
        Finished();
        break;
      case Step::kSent:
        AfterWrite();
        break;
      case Step::kFailed:
        Finished();
        if (st_.opts.onWriteError) st_.opts.onWriteError(req_, writeError);
        break;
      case Step::kWriting:
        break;
    }
  }

  // Turns the collected reply into the bytes to send: status line and
  // headers in wireHead_, the body in wireBody_. A streamed reply gets only
  // its head, without a length: chunked, or (HTTP/1.0) ended by the close.
  void Serialize(BufferedResponseWriter& w, bool streamed) {
    const int status = w.status();
    bool keep = keepAlive_ && !st_.shutting.load() && !(streamed && version_ < 11);
    const bool noBody = (status >= 100 && status < 200) || status == 204 || status == 304;

    std::string& out = wireHead_;
    out.clear();
    out += version_ >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    out += std::to_string(status);
    out += ' ';
    std::string_view reason = StatusText(status);
    if (reason.empty()) {
      out += "status code ";
      out += std::to_string(status);
    } else {
      out += reason;
    }
    out += "\r\n";
    bool sawConnection = false;
    for (const auto& [k, v] : w.headers().All()) {
      if (beast::iequals(k, "Content-Length") || beast::iequals(k, "Transfer-Encoding")) continue;
      if (beast::iequals(k, "Connection")) {
        if (HasToken(v, "close")) keep = false;
        if (!keep) continue;
        sawConnection = true;
      }
      AppendHeaderText(out, k);
      out += ": ";
      AppendHeaderText(out, v);
      out += "\r\n";
    }
    if (!keep) {
      out += "Connection: close\r\n";
    } else if (version_ < 11 && !sawConnection) {
      out += "Connection: keep-alive\r\n";
    }
    wireBody_.clear();
    if (streamed) {
      if (version_ >= 11) out += "Transfer-Encoding: chunked\r\n";
    } else if (!noBody) {
      out += "Content-Length: ";
      out += std::to_string(w.body().size());
      out += "\r\n";
      if (!head_) wireBody_ = w.TakeBody();
    }
    out += "\r\n";
    keepAlive_ = keep;
  }

  // Header text goes out on one line: line breaks become spaces.
  static void AppendHeaderText(std::string& out, std::string_view s) {
    for (char c : s) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
  }

  // Sends as much of the reply as the socket takes without waiting.
  size_t SendNow(error_code& ec) {
    const size_t total = wireHead_.size() + wireBody_.size();
    size_t sent = 0;
    int fd = Lowest().socket().native_handle();
    while (sent < total) {
      iovec iov[2];
      int n = 0;
      if (sent < wireHead_.size()) {
        iov[n++] = {wireHead_.data() + sent, wireHead_.size() - sent};
        if (!wireBody_.empty()) iov[n++] = {wireBody_.data(), wireBody_.size()};
      } else {
        size_t off = sent - wireHead_.size();
        iov[n++] = {wireBody_.data() + off, wireBody_.size() - off};
      }
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<size_t>(n);
      ssize_t r = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        ec = error_code(errno, boost::system::system_category());
        break;
      }
      sent += static_cast<size_t>(r);
    }
    return sent;
  }

  void Finished() {
    if (counted_) {
      counted_ = false;
      st_.RequestDone();
    }
  }

  // After the whole reply went out: the next request, or the end. Goes on
  // from the loop (never from a fiber or a pool thread), and never nested in
  // the reply's own call, so pipelined requests do not pile up a stack.
  void AfterWrite() {
    Finished();
    net::post(stream_.get_executor(), [self = Self()] { self->Next(); });
  }

  void Next() {
    if (closed_) return;
    if (unreadBody_) return LingerClose();
    if (!keepAlive_ || st_.shutting.load()) return CloseGracefully();
    DoRead();
  }

  void OnWrite(error_code ec) {
    if (ec) {
      Finished();
      if (!closed_ && st_.opts.onWriteError) st_.opts.onWriteError(req_, ec.message());
      return Close();
    }
    AfterWrite();
  }

  void CloseGracefully() {
    if constexpr (TLS) {
      if (!closed_ && !st_.shutting.load()) {
        Lowest().expires_after(kTLSCloseTimeout);
        stream_.async_shutdown([self = Self()](error_code) { self->Close(); });
        return;
      }
    } else {
      error_code ec;
      Lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
    }
    Close();
  }

  // Closes a connection whose request was not read to its end. The reply is
  // followed by the end of the stream, and what the client still sends is
  // read and dropped for a moment (bounded in time and bytes): closing with
  // unread bytes would reset the connection, and the client could lose the
  // reply with it.
  void LingerClose() {
    if (closed_) return;
    if constexpr (TLS) {
      CloseGracefully();
    } else {
      error_code ec;
      Lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
      if (ec) return Close();
      lingerLeft_ = kLingerBytes;
      Lowest().expires_after(kLingerTime);
      Drain();
    }
  }

  void Drain() {
    buf_.clear();
    Lowest().async_read_some(buf_.prepare(kReadSize), [self = Self()](error_code ec, size_t n) {
      if (ec || n >= self->lingerLeft_) return self->Close();
      self->lingerLeft_ -= n;
      self->Drain();
    });
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    error_code ec;
    Lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    Lowest().close();
  }

  State& st_;
  Stream stream_;
  // Orders the pool thread's write of a reply against Shutdown closing the
  // connection; nothing else runs on the connection while a handler does.
  std::mutex mu_;
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  LineScan scan_;
  std::uint64_t bodyLimit_ = 0;
  RunOn runOn_ = RunOn::Pool;  // where the current request's handler runs
  size_t lingerLeft_ = 0;
  std::string wireHead_;
  std::string wireBody_;
  Request req_;
  std::shared_ptr<std::atomic<bool>> cancel_;
  std::string remote_;
  unsigned version_ = 11;
  bool keepAlive_ = false;
  bool head_ = false;
  bool busy_ = false;        // a request is being read, handled or answered
  bool handling_ = false;    // the handler or the route's check runs (under mu_)
  bool streaming_ = false;   // the handler's reply is going out in parts (under mu_)
  bool writeFailed_ = false; // a part of the current reply could not be written
  bool counted_ = false;     // counted in State::active
  bool unreadBody_ = false;  // the request was answered before its body was read
  bool closed_ = false;
};

void DoAccept(State& st);

// A connection above the limit: a plain one is answered 503 at once (its
// send buffer is empty, so the write does not wait) and closed, a TLS one
// just closed. A warning says so, at most once a minute.
void TurnAway(State& st, tcp::socket& sock) {
  ++st.turnedAway;
  const auto now = std::chrono::steady_clock::now();
  if (!st.lastLimitWarning || now - *st.lastLimitWarning >= std::chrono::minutes(1)) {
    clog::Get().Warn("connection limit reached, new connections are turned away",
                     {{"limit", st.opts.maxConnections}, {"turned_away", st.turnedAway}});
    st.lastLimitWarning = now;
    st.turnedAway = 0;
  }
  const int fd = sock.native_handle();
  if (!st.tls) {
    (void)::send(fd, kUnavailable.data(), kUnavailable.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // What the client sent already is dropped, so that closing does not
    // reset the connection before it has the reply.
    char scratch[4096];
    for (int i = 0; i < 16 && ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0; ++i) {
    }
    ::shutdown(fd, SHUT_WR);
  }
  error_code ignored;
  sock.close(ignored);
}

void OnAccept(State& st, error_code ec, tcp::socket sock) {
  if (ec == net::error::operation_aborted || !st.acceptor.is_open()) return;
  if (ec) {
    // Out of descriptors or similar: wait a little and try again.
    st.acceptDelay = st.acceptDelay.count() == 0 ? std::chrono::milliseconds(5)
                                                 : std::min(st.acceptDelay * 2, std::chrono::milliseconds(1000));
    st.acceptRetry.expires_after(st.acceptDelay);
    st.acceptRetry.async_wait([&st](error_code tec) {
      if (!tec) DoAccept(st);
    });
    return;
  }
  st.acceptDelay = std::chrono::milliseconds(0);
  if (st.shutting.load()) {
    error_code ignored;
    sock.close(ignored);
    return;
  }
  if (st.opts.maxConnections > 0 && st.open.load() >= st.opts.maxConnections) {
    TurnAway(st, sock);
    DoAccept(st);
    return;
  }
  error_code opt;
  sock.set_option(tcp::no_delay(true), opt);
  error_code rec;
  auto ep = sock.remote_endpoint(rec);
  std::string remote = rec ? std::string() : FormatAddr(ep);
  if (st.tls) {
    std::make_shared<Session<true>>(st, std::move(sock), std::move(remote))->Start();
  } else {
    std::make_shared<Session<false>>(st, std::move(sock), std::move(remote))->Start();
  }
  DoAccept(st);
}

void DoAccept(State& st) {
  st.acceptor.async_accept(st.NextContext(),
                           [&st](error_code ec, tcp::socket sock) { OnAccept(st, ec, std::move(sock)); });
}

std::vector<std::shared_ptr<SessionBase>> Snapshot(State& st) {
  std::vector<std::shared_ptr<SessionBase>> out;
  std::lock_guard lk(st.mu);
  out.reserve(st.sessions.size());
  for (SessionBase* s : st.sessions) {
    if (auto sp = s->weak_from_this().lock()) out.push_back(std::move(sp));
  }
  return out;
}

}  // namespace

struct Server::Impl {
  std::unique_ptr<State> st;
};

Server::Server(ServerOptions opts, Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->st = std::make_unique<State>(std::move(opts), std::move(handler));
}

Server::~Server() {
  State& st = *impl_->st;
  if (st.listening && !st.shutting.load()) (void)Shutdown(std::chrono::steady_clock::now());
  for (auto& c : st.iocs) c->stop();
  {
    std::unique_lock lk(st.mu);
    st.serveDone.wait(lk, [&] { return !st.serving; });
  }
  bool detached;
  {
    std::lock_guard lk(st.mu);
    detached = st.ioDetached;
  }
  if (!st.pool.Stop() || detached) {
    // A handler outlived the shutdown deadline and still uses the state:
    // leave the state to it (the process is on its way out).
    static std::mutex mu;
    static auto* abandoned = new std::vector<std::unique_ptr<State>>();
    std::lock_guard lk(mu);
    abandoned->push_back(std::move(impl_->st));
  }
}

namespace {

// TLS 1.2 and 1.3 only, the server's order of the suites, no renegotiation,
// DHE with OpenSSL's built-in groups; the TLS 1.2 suites from the setting,
// TLS 1.3 OpenSSL's defaults.
Status ConfigureTLS(SSL_CTX* ctx, const std::string& ciphers) {
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_dh_auto(ctx, 1);
  const std::string list = ciphers.empty() ? std::string(kDefaultTLSCiphers) : ciphers;
  if (SSL_CTX_set_cipher_list(ctx, list.c_str()) != 1) {
    ERR_clear_error();
    return Fail("invalid TLS cipher list (setting TLSCiphers): \"" + list + "\"");
  }
  return {};
}

}  // namespace

Status Server::Listen() {
  State& st = *impl_->st;
  const std::string& addr = st.opts.address;
  auto fail = [&](std::string_view op, const std::string& what) {
    return Fail("listen tcp " + addr + ": " + std::string(op) + what);
  };

  if (!st.opts.certFile.empty() || !st.opts.keyFile.empty()) {
    st.tls.emplace(net::ssl::context::tls_server);
    st.tls->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                        net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 | net::ssl::context::no_tlsv1_1 |
                        net::ssl::context::single_dh_use);
    if (auto st2 = ConfigureTLS(st.tls->native_handle(), st.opts.tlsCiphers); !st2) {
      st.tls.reset();
      return st2;
    }
    error_code ec;
    st.tls->use_certificate_chain_file(st.opts.certFile, ec);
    if (ec) {
      st.tls.reset();
      return Fail("failed to load TLS certificate \"" + st.opts.certFile + "\": " + ec.message());
    }
    st.tls->use_private_key_file(st.opts.keyFile, net::ssl::context::pem, ec);
    if (ec) {
      st.tls.reset();
      return Fail("failed to load TLS key \"" + st.opts.keyFile + "\": " + ec.message());
    }
  }

  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return fail("", "missing port in address");
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port.empty()) port = "0";

  std::vector<tcp::endpoint> candidates;
  error_code ec;
  if (host.empty()) {
    tcp::resolver resolver(st.ioc);
    auto res = resolver.resolve(tcp::v4(), "", port, tcp::resolver::passive, ec);
    if (ec || res.empty()) return fail("", "unknown port " + port);
    unsigned short p = res.begin()->endpoint().port();
    candidates.emplace_back(tcp::v6(), p);  // dual stack first
    candidates.emplace_back(tcp::v4(), p);
  } else {
    tcp::resolver resolver(st.ioc);
    auto res = resolver.resolve(host, port, ec);
    if (ec) return fail("", ec.message());
    for (const auto& e : res) {
      if (e.endpoint().address().is_v4()) candidates.push_back(e.endpoint());
    }
    for (const auto& e : res) {
      if (e.endpoint().address().is_v6()) candidates.push_back(e.endpoint());
    }
    if (candidates.empty()) return fail("", "no address for " + host);
  }

  std::string lastErr;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const tcp::endpoint& ep = candidates[i];
    error_code e;
    st.acceptor.open(ep.protocol(), e);
    if (e) {
      lastErr = "socket: " + e.message();
      continue;
    }
    st.acceptor.set_option(net::socket_base::reuse_address(true), e);
    if (host.empty() && ep.address().is_v6()) st.acceptor.set_option(net::ip::v6_only(false), e);
    e.clear();
    st.acceptor.bind(ep, e);
    if (e) {
      lastErr = "bind: " + e.message();
      error_code ignored;
      st.acceptor.close(ignored);
      // Fall back to IPv4 only when the dual-stack socket is unsupported.
      if (host.empty() && ep.address().is_v6() && e != net::error::address_family_not_supported &&
          e != boost::system::errc::address_not_available) {
        break;
      }
      continue;
    }
    st.acceptor.listen(net::socket_base::max_listen_connections, e);
    if (e) {
      lastErr = "listen: " + e.message();
      error_code ignored;
      st.acceptor.close(ignored);
      continue;
    }
    lastErr.clear();
    break;
  }
  if (!st.acceptor.is_open()) return fail("", lastErr);

  st.port = st.acceptor.local_endpoint(ec).port();
  st.listening = true;
  for (auto& c : st.iocs) st.guards.push_back(net::make_work_guard(*c));
  DoAccept(st);
  return {};
}

int Server::Port() const { return impl_->st->port; }

void Server::Serve() {
  State& st = *impl_->st;
  int n = static_cast<int>(st.iocs.size());
  {
    std::lock_guard lk(st.mu);
    if (!st.listening || st.serving) return;
    st.serving = true;
    st.ioRunning = n;
    st.ioEnded.assign(static_cast<size_t>(n), 0);
  }
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&st, i] {
      // A throw out of a completion ends the connection it belonged to (its
      // handler, which holds the connection, is gone); the loop goes on.
      for (;;) {
        try {
          st.iocs[static_cast<size_t>(i)]->run();
          break;
        } catch (const std::exception& e) {
          clog::Get().Error("connection failed", {{"error", e.what()}});
        } catch (...) {
          clog::Get().Error("connection failed", {{"error", "unknown exception"}});
        }
      }
      std::lock_guard lk(st.mu);
      --st.ioRunning;
      st.ioEnded[static_cast<size_t>(i)] = 1;
      st.ioCv.notify_all();
    });
  }
  std::unique_lock lk(st.mu);
  st.ioCv.wait(lk, [&] { return st.ioRunning == 0 || st.abandon; });
  std::vector<char> ended = st.ioEnded;
  lk.unlock();
  bool detached = false;
  for (size_t i = 0; i < threads.size(); ++i) {
    if (ended[i]) {
      threads[i].join();
    } else {
      threads[i].detach();  // still in a handler past the shutdown deadline
      detached = true;
    }
  }
  lk.lock();
  st.ioDetached = st.ioDetached || detached;
  st.serving = false;
  st.serveDone.notify_all();
}

Status Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  State& st = *impl_->st;
  st.shutting.store(true);
  net::post(st.acceptor.get_executor(), [&st] {
    error_code ignored;
    st.acceptor.close(ignored);
    st.acceptRetry.cancel();
  });
  for (auto& s : Snapshot(st)) s->OnServerShutdown(false);

  Status result;
  {
    std::unique_lock lk(st.mu);
    if (!st.cv.wait_until(lk, deadline, [&] { return st.active.load() == 0; })) {
      result = Fail("context deadline exceeded");
    }
  }
  if (!result) {
    for (auto& s : Snapshot(st)) s->OnServerShutdown(true);
  }
  for (auto& g : st.guards) g.reset();
  if (!result) {
    // Serve returns now; the I/O threads end once what is left has run.
    std::lock_guard lk(st.mu);
    st.abandon = true;
    st.ioCv.notify_all();
  }
  return result;
}

}  // namespace vorla::http
