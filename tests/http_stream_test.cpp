// Replies written in parts (ResponseWriter::Stream, http::EnvelopeStream):
// the bytes a client gets, their framing on HTTP/1.1 and 1.0, keep-alive and
// HEAD after them, a reply cut short after part of it went out, and a client
// that stops reading, which must hold the handler (not fill the server's
// memory) until the write time-out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "http/envelope.h"
#include "http/server.h"
#include "support/event.h"
#include "support/httpclient.h"
#include "support/rawconn.h"

namespace vorla::http {
namespace {

using namespace std::chrono_literals;
using testing::Event;
using testing::HttpClient;
using testing::HttpResponse;
using testing::MaxSendBuffer;
using testing::RawConn;

// The server on an ephemeral loopback port, served by a thread of its own.
class Served {
 public:
  Served(Handler h, ServerOptions opts = {}) {
    opts.address = "127.0.0.1:0";
    opts.ioThreads = 2;
    opts.handlerThreads = 8;
    srv_ = std::make_unique<Server>(std::move(opts), std::move(h));
    if (auto st = srv_->Listen(); !st) {
      ADD_FAILURE() << st.error().msg;
      return;
    }
    serving_ = std::async(std::launch::async, [this] { srv_->Serve(); });
  }
  ~Served() {
    if (serving_.valid() && !stopped_) {
      (void)srv_->Shutdown(std::chrono::steady_clock::now() + 10s);
      serving_.wait();
    }
  }
  int Port() const { return srv_->Port(); }
  Status Stop(std::chrono::steady_clock::time_point deadline) {
    stopped_ = true;
    auto st = srv_->Shutdown(deadline);
    serving_.wait();
    return st;
  }

 private:
  std::unique_ptr<Server> srv_;
  std::future<void> serving_;
  bool stopped_ = false;
};

// Line i of a listing: some text that differs from line to line.
std::string Line(int i) { return "row " + std::to_string(i) + " " + std::string(static_cast<size_t>(i % 97), 'x') + "\n"; }

std::string Lines(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += Line(i);
  return out;
}

// /list?n=N streams N lines; /envelope?n=N writes them as the data string
// of an envelope; /cut streams well past a part, then aborts; /throw
// streams past a part, then throws.
void Listing(ResponseWriter& w, Request& r) {
  const int n = std::stoi(r.query.Has("n") ? r.query.Get("n") : "0");
  if (r.path == "/envelope") {
    EnvelopeStream out(Context(), w, r);
    out.Write("\"");
    for (int i = 0; i < n; ++i) out.WriteStringPart(Line(i) + "<&>\"");
    out.Write("\"");
    if (r.query.Has("fail")) return out.Fail(500, kFailed, "failed late", Json(""));
    return out.Finish();
  }
  w.header().Set("Content-Type", "text/plain");
  w.Stream();
  for (int i = 0; i < n; ++i) w.Write(Line(i));
  if (r.path == "/cut") w.Abort();
  if (r.path == "/throw") throw std::runtime_error("broken invariant");
}

TEST(Streamed, LargeRepliesGoChunkedSmallOnesWhole) {
  Served srv(Listing);
  HttpClient c(srv.Port());
  struct Case {
    std::string target;
    std::string body;
    bool chunked;
  };
  std::string envelope;
  for (int i = 0; i < 5000; ++i) envelope += Line(i) + "<&>\"";
  const Case cases[] = {
      {"/list?n=20000", Lines(20000), true},
      {"/list?n=3", Lines(3), false},
      {"/list?n=0", "", false},
      // The same bytes as writeResponse would write, escaping included.
      {"/envelope?n=5000", EncodeResponse(Response{0, "", Json(envelope)}), true},
      {"/envelope?n=2", EncodeResponse(Response{0, "", Json(Line(0) + "<&>\"" + Line(1) + "<&>\"")}), false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.target);
    // One keep-alive connection for all: the framing of each reply holds.
    HttpResponse res = c.Do("GET", k.target);
    ASSERT_EQ(res.status, 200) << res.error;
    EXPECT_EQ(res.body, k.body);
    EXPECT_EQ(res.Header("Transfer-Encoding"), k.chunked ? "chunked" : "");
    EXPECT_EQ(res.HasHeader("Content-Length"), !k.chunked);
    if (k.target.starts_with("/envelope")) EXPECT_EQ(res.Header("X-Content-Type-Options"), "nosniff");
    // HEAD: the headers alone, as for any reply, and the connection goes on.
    HttpResponse head = c.Do("HEAD", k.target);
    ASSERT_EQ(head.status, 200) << head.error;
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.Header("Transfer-Encoding"), "");
    // The length of the GET reply (an envelope always declares it), or none.
    if (head.HasHeader("Content-Length") || k.target.starts_with("/envelope"))
      EXPECT_EQ(head.Header("Content-Length"), std::to_string(res.body.size()));
  }
  // HTTP/1.0 has no chunks: the reply runs to the end of the connection.
  RawConn raw(srv.Port());
  raw.Send("GET /list?n=20000 HTTP/1.0\r\n\r\n");
  auto got = raw.ReadUntilClosed(30s, 64 << 20);
  ASSERT_TRUE(got.closed);
  const size_t headEnd = got.data.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos);
  EXPECT_EQ(got.data.substr(headEnd + 4), Lines(20000));
  EXPECT_EQ(got.data.substr(0, headEnd).find("chunked"), std::string::npos);
  EXPECT_EQ(got.data.substr(0, headEnd).find("Content-Length"), std::string::npos);
}

// An error found after part of the reply went out cannot change its status
// any more: the connection closes without the last chunk, so no client
// takes the cut reply for a whole one. Before the first part, the error is
// answered as usual.
TEST(Streamed, AReplyThatFailsLateIsCutShort) {
  Served srv(Listing);
  for (const char* target : {"/cut?n=20000", "/throw?n=20000", "/envelope?n=5000&fail=1"}) {
    SCOPED_TRACE(target);
    RawConn raw(srv.Port());
    raw.Send(std::string("GET ") + target + " HTTP/1.1\r\nHost: h\r\n\r\n");
    auto got = raw.ReadUntilClosed(30s, 64 << 20);
    EXPECT_TRUE(got.closed);
    EXPECT_TRUE(got.data.starts_with("HTTP/1.1 200 OK\r\n")) << got.data.substr(0, 100);
    EXPECT_NE(got.data.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
    EXPECT_GT(got.total, size_t{64} << 10);
    EXPECT_FALSE(got.data.ends_with("\r\n0\r\n\r\n"));
    // What went out is the start of the reply, unchanged.
    EXPECT_NE(got.data.find("row 1 x"), std::string::npos);
  }
  HttpClient c(srv.Port());
  HttpResponse early = c.Do("GET", "/envelope?n=2&fail=1");
  EXPECT_EQ(early.status, 500) << early.error;
  EXPECT_EQ(early.body, R"({"error":300,"error_message":"failed late","data":""})");
  HttpResponse thrown = c.Do("GET", "/throw?n=2");
  EXPECT_EQ(thrown.status, 500) << thrown.error;
}

// A client that asks for a large listing and reads nothing holds the
// handler in Write (the server keeps at most a part, the socket buffers the
// rest) until the write time-out closes the connection; Write then says the
// client is gone, and the handler stops.
TEST(Streamed, AClientThatStopsReadingHoldsTheHandlerNotMemory) {
  ServerOptions opts;
  opts.writeTimeout = 1s;
  Event reported, stopped;
  opts.onWriteError = [&](const Request&, const std::string&) { reported.Set(); };
  std::atomic<size_t> written{0};
  std::atomic<bool> refused{false};
  const size_t limit = size_t{1} << 30;  // never reached: the client stops first
  Served srv(
      [&](ResponseWriter& w, Request&) {
        w.Stream();
        const std::string piece(1024, 'y');
        while (written < limit) {
          if (!w.Write(piece)) {
            refused = true;
            break;
          }
          written += piece.size();
        }
        stopped.Set();
      },
      opts);
  RawConn raw(srv.Port(), 64 << 10);
  ASSERT_TRUE(raw.connected());
  raw.Send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(stopped.Wait(60s));
  EXPECT_TRUE(refused);
  EXPECT_TRUE(reported.Wait(10s));
  // What the handler got rid of fits in the two sockets' buffers and a part.
  EXPECT_LT(written.load(), 4 * MaxSendBuffer() + (size_t{1} << 20));
  EXPECT_TRUE(raw.ServerClosed(10s));
}

// A stop that finds a reply still going out to a client that reads
// nothing (and a write time-out far away) closes the connection at its
// deadline: the handler's Write fails and the handler ends.
TEST(Streamed, AStopEndsAReplyStuckOnItsClient) {
  ServerOptions opts;
  opts.writeTimeout = 600s;
  Event entered, stopped;
  std::atomic<bool> refused{false};
  Served srv(
      [&](ResponseWriter& w, Request&) {
        w.Stream();
        entered.Set();
        const std::string piece(1024, 'z');
        for (size_t sent = 0; sent < (size_t{1} << 30); sent += piece.size()) {
          if (!w.Write(piece)) {
            refused = true;
            break;
          }
        }
        stopped.Set();
      },
      opts);
  RawConn raw(srv.Port(), 64 << 10);
  ASSERT_TRUE(raw.connected());
  raw.Send("GET /stuck HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(entered.Wait(10s));
  EXPECT_FALSE(srv.Stop(std::chrono::steady_clock::now() + 500ms));  // the request was still running
  EXPECT_TRUE(stopped.Wait(10s));
  EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace vorla::http
