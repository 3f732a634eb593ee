#include "fakes/smsgateway.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <future>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace vorla::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The size check above keeps b[i] in range; the casts matter because tolower is undefined for
  // negative char values.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes a query component: "%41" becomes 4 * 16 + 1 = 65, "A". A "%" without two hex digits
// after it is copied as it stands, so "5%" stays "5%".
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

struct SMSGatewayFake::Impl {
  class Session : public std::enable_shared_from_this<Session> {
   public:
    Session(tcp::socket s, Impl& impl) : stream_(std::move(s)), impl_(impl) {}
    void Start() { Read(); }
    // Takes error codes instead of exceptions, so closing a socket the peer has already dropped
    // does not throw on the server's thread.
    void Close() {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
      stream_.socket().close(ignored);
    }

   private:
    void Read() {
      // Each request on a kept-alive connection starts from an empty message. buf_ is kept, since
      // it may already hold the first bytes of the next request.
      req_ = {};
      // The handler's shared pointer keeps the session alive during the read. On an error it
      // returns without a new operation, so the last reference goes and the socket closes with it.
      bhttp::async_read(stream_, buf_, req_, [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec) return;
        self->Handle();
      });
    }

    void Handle() {
      GatewayRequest r;
      r.method = std::string(req_.method_string());
      r.target = std::string(req_.target());
      auto q = r.target.find('?');
      r.path = r.target.substr(0, q);
      if (q != std::string::npos) r.rawQuery = r.target.substr(q + 1);
      for (const auto& f : req_) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      r.body = req_.body();
      // The script runs before the request is recorded, so a script that asks for Count does not
      // see its own request. A waiter woken by Record may run before the reply is written or
      // Hanging has gone up.
      GatewayReply reply = impl_.owner->Decide(r);
      impl_.owner->Record(std::move(r));

      switch (reply.kind) {
        case GatewayReply::Kind::Hang:
          // With no operation pending, this list holds the reference that keeps the session, and
          // so the open socket, alive.
          impl_.hung.push_back(shared_from_this());
          impl_.hanging.store(impl_.hung.size());
          return;
        case GatewayReply::Kind::Close:
          Close();
          return;
        case GatewayReply::Kind::Raw:
          // asio::buffer does not copy, so the bytes must sit in a member until the write
          // completes.
          raw_ = std::move(reply.raw);
          asio::async_write(stream_.socket(), asio::buffer(raw_),
                            [self = shared_from_this()](beast::error_code, size_t) { self->Close(); });
          return;
        case GatewayReply::Kind::Respond:
          break;
      }
      const bool keepAlive = req_.keep_alive();
      res_ = {};
      res_.version(req_.version());
      res_.keep_alive(keepAlive);
      res_.result(static_cast<unsigned>(reply.status));
      // set replaces a field of the same name, so of two scripted headers with one name the last
      // is sent.
      for (const auto& [k, v] : reply.headers) res_.set(k, v);
      res_.body() = std::move(reply.body);
      // Comes after the body is set, because Content-Length is computed from it.
      res_.prepare_payload();
      bhttp::async_write(stream_, res_, [self = shared_from_this(), keepAlive](beast::error_code ec, size_t) {
        if (ec || !keepAlive) {
          self->Close();
          return;
        }
        self->Read();
      });
    }

    beast::tcp_stream stream_;
    Impl& impl_;
    beast::flat_buffer buf_;
    bhttp::request<bhttp::string_body> req_;
    bhttp::response<bhttp::string_body> res_;
    std::string raw_;
  };

  // Declared before the acceptor and the parked sessions, so it is destroyed after them; their
  // sockets need it.
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  unsigned short port = 0;
  SMSGatewayFake* owner = nullptr;
  std::vector<std::shared_ptr<Session>> hung;  // the server's thread only
  std::atomic<size_t> hanging{0};

  // Takes one connection and queues the next accept. The waiting accept also keeps ioc.run() from
  // returning while idle; an accept error ends the chain.
  void Accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (ec) return;
      std::make_shared<Session>(std::move(s), *this)->Start();
      Accept();
    });
  }

  void Release() {
    for (auto& s : hung) s->Close();
    hung.clear();
    hanging.store(0);
  }
};

SMSGatewayFake::SMSGatewayFake() : impl_(std::make_unique<Impl>()) {
  impl_->owner = this;
  // Port 0 lets the system choose a free port, which is why the port is read back after bind.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Queued before the thread starts, since run() returns at once when it has no work.
  impl_->Accept();
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

SMSGatewayFake::~SMSGatewayFake() {
  // Must precede stop(): the release is a job for the server's thread, and on a stopped context it
  // would wait out its ten seconds.
  ReleaseHung();
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string SMSGatewayFake::URL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
int SMSGatewayFake::port() const { return impl_->port; }

void SMSGatewayFake::Answer(GatewayReply reply) {
  OnRequest([reply = std::move(reply)](const GatewayRequest&) { return reply; });
}

void SMSGatewayFake::OnRequest(Script script) {
  std::lock_guard lk(mu_);
  script_ = std::move(script);
}

// Copies the script under the lock and calls it outside, so a script may itself call Count or
// OnRequest without deadlock.
GatewayReply SMSGatewayFake::Decide(const GatewayRequest& r) {
  Script s;
  {
    std::lock_guard lk(mu_);
    s = script_;
  }
  return s ? s(r) : GatewayReply{};
}

void SMSGatewayFake::Record(GatewayRequest r) {
  {
    std::lock_guard lk(mu_);
    received_.push_back(std::move(r));
  }
  cv_.notify_all();
}

std::vector<GatewayRequest> SMSGatewayFake::Requests() const {
  std::lock_guard lk(mu_);
  return received_;
}

size_t SMSGatewayFake::Count() const {
  std::lock_guard lk(mu_);
  return received_.size();
}

bool SMSGatewayFake::WaitRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return received_.size() >= n; });
}

size_t SMSGatewayFake::Hanging() const { return impl_->hanging.load(); }

void SMSGatewayFake::ReleaseHung() {
  // The parked list has no lock, so the work is posted to the server's thread and awaited here. Do
  // not call this from a script: that thread would be waiting for itself.
  std::promise<void> done;
  auto f = done.get_future();
  asio::post(impl_->ioc, [this, &done] {
    impl_->Release();
    done.set_value();
  });
  // The server's thread may already be gone (io_context stopped).
  if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) impl_->Release();
}

void SMSGatewayFake::Clear() {
  std::lock_guard lk(mu_);
  received_.clear();
}

std::string GatewayRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (IEquals(k, name)) return v;
  return {};
}

bool GatewayRequest::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (IEquals(k, name)) return true;
  return false;
}

// Compares decoded keys. With "to=%2B31&x", key "to" gives "+31", and "x" gives "", the same as an
// absent key.
std::string GatewayRequest::Query(std::string_view key) const {
  std::string_view q = rawQuery;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    auto eq = part.find('=');
    if (Unescape(part.substr(0, eq)) != key) continue;
    return eq == std::string_view::npos ? std::string() : Unescape(part.substr(eq + 1));
  }
  return {};
}

std::vector<std::string> GatewayRequest::HeaderLines() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    // Host carries the port, which differs from one server to the next, so it would spoil
    // comparison with fixed lines.
    if (IEquals(k, "Host")) continue;
    std::string name = k;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.push_back(name + ": " + v);
  }
  std::sort(out.begin(), out.end());
  return out;
}

int ClosedPort() {
  asio::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  int port = a.local_endpoint().port();
  // Nothing reserves the port after this, so the result holds only until another socket binds it.
  a.close();
  return port;
}

}  // namespace vorla::testing
