// The listener: the server's socket (and its TLS context) made from the
// options, and the accept loop that hands each connection to a session or,
// above the connection limit, turns it away.
#include <openssl/err.h>

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

// Boost 1.74's parser trips GCC's maybe-uninitialized check (a false
// positive on boost::optional) in sanitizer builds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#pragma GCC diagnostic pop

#include "clog/clog.h"
#include "http/server.h"
#include "http/session.h"
#include "http/state.h"

namespace vorla::http {

namespace {

const std::string kUnavailable =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
    "close\r\n\r\n503 Service Unavailable";

std::string FormatAddr(const tcp::endpoint& ep) {
  net::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  std::string out = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  out += ':';
  out += std::to_string(ep.port());
  return out;
}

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
  StartSession(st, std::move(sock), std::move(remote));
  DoAccept(st);
}

void DoAccept(State& st) {
  st.acceptor.async_accept(st.NextContext(),
                           [&st](error_code ec, tcp::socket sock) { OnAccept(st, ec, std::move(sock)); });
}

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
  // An operator's list is taken as it is, but a suite below the default
  // profile is said at start.
  if (auto weak = WeakTLSCiphers(ctx); !weak.empty()) {
    clog::Get().Warn("the TLS cipher list (setting TLSCiphers) offers suites without forward secrecy or with CBC",
                     {{"suites", weak}});
  }
  return {};
}

}  // namespace

std::vector<std::string> WeakTLSCiphers(const SSL_CTX* ctx) {
  std::vector<std::string> out;
  STACK_OF(SSL_CIPHER)* list = SSL_CTX_get_ciphers(ctx);
  for (int i = 0; list != nullptr && i < sk_SSL_CIPHER_num(list); ++i) {
    const SSL_CIPHER* c = sk_SSL_CIPHER_value(list, i);
    const int kx = SSL_CIPHER_get_kx_nid(c);
    // TLS 1.3 suites (kx "any") always use an ephemeral key exchange.
    const bool forwardSecret =
        kx == NID_kx_ecdhe || kx == NID_kx_dhe || kx == NID_kx_ecdhe_psk || kx == NID_kx_dhe_psk || kx == NID_kx_any;
    if (!forwardSecret || SSL_CIPHER_is_aead(c) != 1) out.emplace_back(SSL_CIPHER_get_name(c));
  }
  return out;
}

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

}  // namespace vorla::http
