/*
 * Runs a small HTTP server on one background thread and keeps a copy of each request for the test
 * to look at. The acceptor starts a Session per connection, which reads a request, hands it to
 * Record and then answers 201 for the two known paths or 404 for others. Record stores it under
 * the mutex and wakes the waiters. Because recording comes before the answer, a client that has
 * its reply can rely on the request being listed.
 */
#include "fakes/airbrake_fake.h"

#include <cctype>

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
  // The casts matter: tolower is undefined for a negative char, which a header byte above 127 can
  // be.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The project id between prefix and suffix is not checked. A query string after "/notices" breaks
// the match, so such a request gets 404, though it is still recorded.
bool IsNotices(const AirbrakeRequest& r) {
  return r.method == "POST" && r.target.starts_with("/api/v3/projects/") && r.target.ends_with("/notices");
}
bool IsRouteStats(const AirbrakeRequest& r) {
  return r.method == "POST" && r.target.starts_with("/api/v5/projects/") && r.target.ends_with("/routes-stats");
}

// Each pending handler holds a shared_ptr to the session. When a read fails or the connection is
// not kept alive, no new handler is queued, and the last reference closes the socket.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket s, std::function<void(AirbrakeRequest)> record)
      : stream_(std::move(s)), record_(std::move(record)) {}

  void Start() { Read(); }

 private:
  void Read() {
    // Clears the previous request on a kept-alive connection. buf_ is kept, as it may already hold
    // the start of the next one.
    req_ = {};
    bhttp::async_read(stream_, buf_, req_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      self->Handle();
    });
  }

  void Handle() {
    AirbrakeRequest r;
    r.method = std::string(req_.method_string());
    r.target = std::string(req_.target());
    for (const auto& f : req_) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    r.body = req_.body();
    bool known = IsNotices(r) || IsRouteStats(r);
    bool keepAlive = req_.keep_alive();
    record_(std::move(r));

    res_ = {};
    res_.version(req_.version());
    res_.keep_alive(keepAlive);
    res_.result(known ? bhttp::status::created : bhttp::status::not_found);
    res_.set(bhttp::field::content_type, "application/json");
    res_.body() = known ? R"({"id":"1","url":""})" : R"({"message":"not found"})";
    // Must follow the body, since it sets Content-Length from it.
    res_.prepare_payload();
    bhttp::async_write(stream_, res_, [self = shared_from_this(), keepAlive](beast::error_code ec, size_t) {
      if (ec || !keepAlive) {
        beast::error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      self->Read();
    });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  bhttp::request<bhttp::string_body> req_;
  bhttp::response<bhttp::string_body> res_;
  std::function<void(AirbrakeRequest)> record_;
};

}  // namespace

struct AirbrakeFake::Impl {
  // Declared before the acceptor, which uses it and so has to be destroyed first.
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  unsigned short port = 0;
  std::function<void(AirbrakeRequest)> record;

  void Accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (ec) return;
      std::make_shared<Session>(std::move(s), record)->Start();
      Accept();
    });
  }
};

AirbrakeFake::AirbrakeFake() : impl_(std::make_unique<Impl>()) {
  // Set before Accept, because each session copies it. The thread starts last, so nothing here
  // runs concurrently with the server.
  impl_->record = [this](AirbrakeRequest r) { Record(std::move(r)); };
  // Port 0 lets the system choose a free port, which is read back after the bind.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Has to be queued before run(), which returns at once when there is no work.
  impl_->Accept();
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

AirbrakeFake::~AirbrakeFake() {
  // The join ends all use of Impl, the mutex and the list before the members are destroyed.
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string AirbrakeFake::URL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void AirbrakeFake::Record(AirbrakeRequest r) {
  {
    std::lock_guard lk(mu_);
    received_.push_back(std::move(r));
    ++gen_;
  }
  cv_.notify_all();
}

std::vector<AirbrakeRequest> AirbrakeFake::All() const {
  std::lock_guard lk(mu_);
  return received_;
}

std::vector<AirbrakeRequest> AirbrakeFake::Notices() const {
  std::vector<AirbrakeRequest> out;
  for (auto& r : All())
    if (IsNotices(r)) out.push_back(std::move(r));
  return out;
}

std::vector<AirbrakeRequest> AirbrakeFake::RouteStats() const {
  std::vector<AirbrakeRequest> out;
  for (auto& r : All())
    if (IsRouteStats(r)) out.push_back(std::move(r));
  return out;
}

nlohmann::json AirbrakeFake::Routes() const {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& r : RouteStats()) {
    auto j = r.Json();
    // A body that is not JSON parses to a discarded value, which is no object, so it is skipped.
    if (j.is_object() && j.contains("routes") && j["routes"].is_array())
      for (const auto& e : j["routes"]) out.push_back(e);
  }
  return out;
}

bool AirbrakeFake::WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lk(mu_);
  for (;;) {
    // The counter is read before pred runs: if it is 4 and a request makes it 5 meanwhile, the
    // wait below returns at once instead of missing it. The lock is released around pred because
    // predicates such as the one in WaitNotices take the same mutex through All().
    uint64_t gen = gen_;
    lk.unlock();
    bool ok = pred();
    lk.lock();
    if (ok) return true;
    if (!cv_.wait_until(lk, deadline, [&] { return gen_ != gen; })) {
      lk.unlock();
      return pred();
    }
  }
}

bool AirbrakeFake::WaitNotices(size_t n, std::chrono::milliseconds timeout) const {
  return WaitFor([&] { return Notices().size() >= n; }, timeout);
}

void AirbrakeFake::Clear() {
  std::lock_guard lk(mu_);
  // gen_ stays as it is, so clearing does not look like a new request to a waiter.
  received_.clear();
}

std::string AirbrakeRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (IEquals(k, name)) return v;
  return {};
}

nlohmann::json AirbrakeRequest::Json() const { return nlohmann::json::parse(body, nullptr, false); }

}  // namespace vorla::testing
