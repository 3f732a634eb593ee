#include "http/session.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <vector>

// Boost 1.74's parser trips GCC's maybe-uninitialized check (a false
// positive on boost::optional) in sanitizer builds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#pragma GCC diagnostic pop

#include "clog/clog.h"
#include "common/fiber.h"
#include "http/scanner.h"

namespace vorla::http {

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

constexpr std::uint32_t kHeaderLimit = 1u << 20;  // request line and headers together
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
const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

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
    clog::Get(&req_.ctx).Error("handler failed", {{"error", what}, {"method", req_.method}, {"URI", req_.LogTarget()}});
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
    } else if (head_ && w.body().empty()) {
      // A HEAD reply carries the length its handler said GET would get, or
      // none (never a 0 that GET would not give).
      const std::string declared = w.headers().Get("Content-Length");
      if (!noBody && !declared.empty() && declared.find_first_not_of("0123456789") == std::string::npos) {
        out += "Content-Length: ";
        out += declared;
        out += "\r\n";
      }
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

}  // namespace

void StartSession(State& st, tcp::socket sock, std::string remote) {
  if (st.tls) {
    std::make_shared<Session<true>>(st, std::move(sock), std::move(remote))->Start();
  } else {
    std::make_shared<Session<false>>(st, std::move(sock), std::move(remote))->Start();
  }
}

}  // namespace vorla::http
