/*
 * Runs a TCP server on one io_context thread. Each accepted socket becomes a session that gathers
 * bytes until they form JSON, hands the text to the owner to be recorded and answered by the
 * script, then writes, closes or hangs. Session handlers need no lock among themselves because
 * they share that one thread, while the records, counters and script that test threads also touch
 * sit under the owner's mu_.
 */
#include "fakes/smsfinder_tcp.h"

#include <array>
#include <future>
#include <thread>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

namespace vorla::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct SMSFinderTcpFake::Impl {
  // Lives as long as a handler or the hung list holds a shared pointer to it. One operation is
  // started at a time: the next read begins only after the last read or write is done.
  class Session : public std::enable_shared_from_this<Session> {
   public:
    Session(tcp::socket s, Impl& impl, size_t id) : sock_(std::move(s)), impl_(impl), id_(id) {}
    void Start() { Read(); }
    void Close() {
      boost::system::error_code ignored;
      sock_.shutdown(tcp::socket::shutdown_both, ignored);
      sock_.close(ignored);
    }
    // Finish ends the session once: closed here or by the client.
    void Finish() {
      // Several paths can end a session; the flag makes the owner's count of open connections drop
      // once for each.
      if (finished_) return;
      finished_ = true;
      Close();
      impl_.owner->Closed();
    }

   private:
    void Read() {
      sock_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](boost::system::error_code ec,
                                                                             size_t n) {
        if (ec) {
          // The client closed the connection (or it was closed here).
          self->Finish();
          return;
        }
        self->pending_.append(self->chunk_.data(), n);
        self->Handle();
      });
    }

    void Handle() {
      // An object is complete once the bytes so far parse as JSON.
      if (!nlohmann::json::accept(pending_)) {
        Read();
        return;
      }
      std::string object = std::move(pending_);
      pending_.clear();
      const size_t index = count_++;
      TcpAnswer a = impl_.owner->Decide(id_, object, index);
      switch (a.kind) {
        case TcpAnswer::Kind::Hang:
          impl_.hung.push_back(shared_from_this());
          // Keeps a read outstanding so that a close by the client or by ReleaseHung is noticed
          // and leads to Finish.
          Read();
          return;
        case TcpAnswer::Kind::Close:
          Finish();
          return;
        case TcpAnswer::Kind::Write:
          break;
      }
      // Kept in a member because async_write does not copy the buffer, which must stay valid until
      // the handler runs.
      out_ = std::move(a.bytes);
      asio::async_write(sock_, asio::buffer(out_), [self = shared_from_this()](boost::system::error_code ec, size_t) {
        if (ec) {
          self->Finish();
          return;
        }
        self->Read();
      });
    }

    tcp::socket sock_;
    Impl& impl_;
    size_t id_;
    std::array<char, 4096> chunk_{};
    std::string pending_;
    std::string out_;
    size_t count_ = 0;
    bool finished_ = false;
  };

  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  unsigned short port = 0;
  SMSFinderTcpFake* owner = nullptr;
  std::vector<std::shared_ptr<Session>> hung;  // the server's thread only

  void Accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      const size_t id = owner->Opened();
      std::make_shared<Session>(std::move(s), *this, id)->Start();
      // Starts the next accept; after an error the chain ends.
      Accept();
    });
  }
};

SMSFinderTcpFake::SMSFinderTcpFake() : impl_(std::make_unique<Impl>()) {
  impl_->owner = this;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Must come before the thread starts: run returns at once when the io_context has no work.
  impl_->Accept();
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

SMSFinderTcpFake::~SMSFinderTcpFake() {
  ReleaseHung();
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int SMSFinderTcpFake::port() const { return impl_->port; }

void SMSFinderTcpFake::OnObject(Script script) {
  std::lock_guard lk(mu_);
  script_ = std::move(script);
}

size_t SMSFinderTcpFake::Opened() {
  std::lock_guard lk(mu_);
  // The new slot's index is the session's id, which Decide later uses to file its objects.
  conns_.emplace_back();
  ++open_;
  return conns_.size() - 1;
}

void SMSFinderTcpFake::Closed() {
  {
    std::lock_guard lk(mu_);
    if (open_ > 0) --open_;
  }
  cv_.notify_all();
}

TcpAnswer SMSFinderTcpFake::Decide(size_t conn, const std::string& object, size_t index) {
  Script s;
  {
    std::lock_guard lk(mu_);
    if (conn < conns_.size()) conns_[conn].push_back(object);
    // Copied so the script runs without the lock and may call the public getters. The object is
    // recorded first, so a waiter can see it before its answer is written.
    s = script_;
  }
  cv_.notify_all();
  return s ? s(object, index) : TcpAnswer::Bytes(R"({"reply":"OK"})");
}

std::vector<std::vector<std::string>> SMSFinderTcpFake::Connections() const {
  std::lock_guard lk(mu_);
  // Skips connections from before the last Clear: with base_ 3, the connection with id 3 comes
  // first.
  return {conns_.begin() + static_cast<std::ptrdiff_t>(base_), conns_.end()};
}

bool SMSFinderTcpFake::WaitObjects(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
    size_t got = 0;
    for (size_t i = base_; i < conns_.size(); ++i) got += conns_[i].size();
    return got >= n;
  });
}

bool SMSFinderTcpFake::WaitClosed(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  // Counts connections ended from either side, and is true at once when none is open. Clear does
  // not reset this count.
  return cv_.wait_for(lk, timeout, [&] { return open_ == 0; });
}

void SMSFinderTcpFake::ReleaseHung() {
  std::promise<void> done;
  auto f = done.get_future();
  // Posted to the server thread, which owns the hung list. The sessions are only closed here;
  // their outstanding reads then fail and call Finish, which lowers the open count.
  asio::post(impl_->ioc, [this, &done] {
    for (auto& s : impl_->hung) s->Close();
    impl_->hung.clear();
    done.set_value();
  });
  if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    for (auto& s : impl_->hung) s->Close();
    impl_->hung.clear();
  }
}

void SMSFinderTcpFake::Clear() {
  std::lock_guard lk(mu_);
  // Moves the start instead of erasing, so the ids of sessions still open stay valid. Objects
  // arriving later on those older connections are stored but no longer counted.
  base_ = conns_.size();
}

}  // namespace vorla::testing
