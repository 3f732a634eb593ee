/*
 * Sends HTTP requests over one reused connection, plain or TLS, and turns Beast's asynchronous
 * operations into blocking calls. A request connects if needed, writes, then reads one reply
 * through the shared buffer. Failures come back as text in the response's error field with status
 * 0, and a failed step drops the connection so that the next request starts on a new one. The
 * deadline is armed again before each network step, so it bounds a step and not the whole
 * exchange.
 */
#include "support/httpclient.h"

#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace vorla::testing {

namespace {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;
}  // namespace

// An absent header and one with an empty value both give an empty string here; HasHeader tells
// them apart.
std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (beast::iequals(k, name)) return v;
  }
  return {};
}

bool HttpResponse::HasHeader(std::string_view name) const {
  for (const auto& kv : headers) {
    if (beast::iequals(kv.first, name)) return true;
  }
  return false;
}

// At most one of plain and secure holds a stream, and having either means connected. The
// io_context is declared before the streams because they use it and must be destroyed first.
struct HttpClient::Impl {
  int port;
  HttpClientOptions opts;
  net::io_context ioc;
  std::optional<net::ssl::context> sslCtx;
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> secure;
  // Keeps bytes received beyond the end of one reply, so that the next Read finds a pipelined
  // reply's beginning here.
  beast::flat_buffer buf;

  Impl(int p, HttpClientOptions o) : port(p), opts(std::move(o)) {}

  bool Connected() const { return plain.has_value() || secure.has_value(); }

  // Needs a connection: with neither stream present it would dereference an empty optional.
  beast::tcp_stream& Lowest() { return secure ? beast::get_lowest_layer(*secure) : *plain; }

  // Runs the asynchronous operation started by `start` to completion.
  template <class Start>
  error_code Run(Start&& start) {
    error_code result = net::error::would_block;
    // The defaulted size lets one handler serve connect and handshake, which pass only an error,
    // as well as reads and writes, which add a byte count.
    start([&result](error_code ec, size_t = 0) { result = ec; });
    // A context whose run() has finished its work stays stopped, and without the restart the next
    // run() would return at once with the operation still pending.
    ioc.restart();
    ioc.run();
    return result;
  }

  void Drop() {
    // Shutdown errors are dropped because the peer may already have closed the connection.
    error_code ignored;
    if (Connected()) {
      Lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
      Lowest().close();
    }
    secure.reset();
    plain.reset();
    // Leftover bytes belong to the old connection and would be parsed as the start of a reply on
    // the next one.
    buf.clear();
  }

  std::string Connect() {
    if (Connected()) return {};
    // The host must be a literal IP address: no name is looked up, and make_address throws on
    // other text.
    tcp::endpoint ep(net::ip::make_address(opts.host), static_cast<unsigned short>(port));
    if (opts.tls) {
      if (!sslCtx) {
        sslCtx.emplace(net::ssl::context::tls_client);
        sslCtx->set_verify_mode(net::ssl::verify_none);
      }
      secure.emplace(ioc, *sslCtx);
    } else {
      plain.emplace(ioc);
    }
    Lowest().expires_after(opts.timeout);
    error_code ec = Run([&](auto h) { Lowest().async_connect(ep, [h](error_code e) mutable { h(e); }); });
    if (!ec && secure) {
      Lowest().expires_after(opts.timeout);
      ec = Run([&](auto h) { secure->async_handshake(net::ssl::stream_base::client, [h](error_code e) mutable { h(e); }); });
    }
    if (ec) {
      Drop();
      return "connect: " + ec.message();
    }
    return {};
  }

  template <class Message>
  error_code Write(Message& m) {
    Lowest().expires_after(opts.timeout);
    if (secure) return Run([&](auto h) { bhttp::async_write(*secure, m, h); });
    return Run([&](auto h) { bhttp::async_write(*plain, m, h); });
  }

  error_code WriteRaw(const std::string& raw) {
    Lowest().expires_after(opts.timeout);
    if (secure) return Run([&](auto h) { net::async_write(*secure, net::buffer(raw), h); });
    return Run([&](auto h) { net::async_write(*plain, net::buffer(raw), h); });
  }

  HttpResponse Read(bool head) {
    HttpResponse out;
    bhttp::response_parser<bhttp::string_body> parser;
    // Raises the limit to 2^40 bytes, as Beast's default for responses would fail a body above 8
    // MB.
    parser.body_limit(std::uint64_t(1) << 40);
    // A reply to HEAD may announce a Content-Length with no body after it; without the skip the
    // read would wait for those bytes until the deadline.
    parser.skip(head);
    Lowest().expires_after(opts.timeout);
    error_code ec;
    if (secure) {
      ec = Run([&](auto h) { bhttp::async_read(*secure, buf, parser, h); });
    } else {
      ec = Run([&](auto h) { bhttp::async_read(*plain, buf, parser, h); });
    }
    if (ec) {
      out.error = "read: " + ec.message();
      Drop();
      return out;
    }
    auto& m = parser.get();
    out.status = static_cast<int>(m.result_int());
    out.reason = std::string(m.reason());
    out.version = static_cast<int>(m.version());
    for (const auto& f : m) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    out.body = std::move(m.body());
    if (!m.keep_alive()) {
      // The server closes after this reply: start afresh next time.
      Drop();
    }
    return out;
  }
};

HttpClient::HttpClient(int port, HttpClientOptions opts) : impl_(std::make_unique<Impl>(port, std::move(opts))) {}

HttpClient::~HttpClient() { impl_->Drop(); }

void HttpClient::Close() { impl_->Drop(); }

HttpResponse HttpClient::Do(const std::string& method, const std::string& target, const std::string& body,
                            const HttpHeaders& headers, int version) {
  HttpResponse out;
  if (std::string err = impl_->Connect(); !err.empty()) {
    out.error = err;
    return out;
  }
  bhttp::request<bhttp::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(static_cast<unsigned>(version));
  bool hasHost = false;
  bool framed = false;
  for (const auto& [k, v] : headers) {
    if (beast::iequals(k, "Host")) hasHost = true;
    if (beast::iequals(k, "Content-Length") || beast::iequals(k, "Transfer-Encoding")) framed = true;
    // insert keeps repeated names as separate fields, where set would leave only the last one.
    req.insert(k, v);
  }
  if (!hasHost) req.set(bhttp::field::host, impl_->opts.host + ":" + std::to_string(impl_->port));
  req.body() = body;
  // An empty POST therefore sends Content-Length: 0, while an empty GET sends no length at all.
  if (!framed && (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH")) {
    req.content_length(body.size());
  }
  if (error_code ec = impl_->Write(req)) {
    out.error = "write: " + ec.message();
    impl_->Drop();
    return out;
  }
  return impl_->Read(method == "HEAD");
}

HttpResponse HttpClient::DoRaw(const std::string& raw, bool head) {
  HttpResponse out;
  if (std::string err = impl_->Connect(); !err.empty()) {
    out.error = err;
    return out;
  }
  if (error_code ec = impl_->WriteRaw(raw)) {
    out.error = "write: " + ec.message();
    impl_->Drop();
    return out;
  }
  return impl_->Read(head);
}

HttpResponse HttpClient::ReadResponse(bool head) {
  if (!impl_->Connected()) {
    HttpResponse out;
    out.error = "not connected";
    return out;
  }
  return impl_->Read(head);
}

// Tries to read a single byte: an end of stream or a reset means closed, while arriving data or a
// passed deadline gives false. A deadline also drops the connection, so a later ReadResponse
// reports "not connected".
bool HttpClient::ServerClosed(std::chrono::milliseconds timeout) {
  if (!impl_->Connected()) return true;
  impl_->Lowest().expires_after(timeout);
  char byte;
  error_code ec;
  if (impl_->secure) {
    ec = impl_->Run([&](auto h) { impl_->secure->async_read_some(net::buffer(&byte, 1), h); });
  } else {
    ec = impl_->Run([&](auto h) { impl_->plain->async_read_some(net::buffer(&byte, 1), h); });
  }
  // Over TLS, a peer that closes the socket without a close_notify shows up as stream_truncated,
  // which counts as closed too.
  bool closed = ec == net::error::eof || ec == net::error::connection_reset || ec == net::ssl::error::stream_truncated;
  if (ec) impl_->Drop();
  return closed;
}

// The client lives only for this call, so its destructor closes the connection even when the
// server would keep it open.
HttpResponse Do(int port, const std::string& method, const std::string& target, const std::string& body,
                const HttpHeaders& headers) {
  HttpClient c(port);
  return c.Do(method, target, body, headers);
}

}  // namespace vorla::testing
