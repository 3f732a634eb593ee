// The TLS profile of the HTTP server, seen by a plain OpenSSL client: TLS 1.2
// and 1.3 only, forward-secret AEAD suites only (no static RSA key exchange,
// no CBC), the server's order of the suites, the list a setting that a bad
// value refuses at start-up.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "http/server.h"
#include "support/selfsigned.h"
#include "support/testlog.h"

namespace vorla::http {
namespace {

using namespace std::chrono_literals;

// What one handshake of a client limited to a protocol range and suites
// ended with.
struct Handshake {
  bool ok = false;
  std::string version;  // "TLSv1.2", "TLSv1.3"
  std::string cipher;   // the suite the server chose
};

Handshake Connect(int port, int minVersion, int maxVersion, const char* tls12Ciphers,
                  const char* tls13Suites = nullptr) {
  Handshake out;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_set_security_level(ctx.get(), 0);  // let the client offer what the test names, old suites too
  SSL_CTX_set_min_proto_version(ctx.get(), minVersion);
  SSL_CTX_set_max_proto_version(ctx.get(), maxVersion);
  if (tls12Ciphers && SSL_CTX_set_cipher_list(ctx.get(), tls12Ciphers) != 1) return out;
  if (tls13Suites && SSL_CTX_set_ciphersuites(ctx.get(), tls13Suites) != 1) return out;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return out;
  }
  SSL* ssl = SSL_new(ctx.get());
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) == 1) {
    out.ok = true;
    out.version = SSL_get_version(ssl);
    out.cipher = SSL_get_cipher_name(ssl);
    const std::string req = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    SSL_write(ssl, req.data(), static_cast<int>(req.size()));
    char buf[256];
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0 || std::string(buf, static_cast<size_t>(n)).rfind("HTTP/1.1 200", 0) != 0) out.ok = false;
    SSL_shutdown(ssl);
  }
  ERR_clear_error();
  SSL_free(ssl);
  ::close(fd);
  return out;
}

class TLSProfileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::StartTestLog(true);
    dir_ = std::filesystem::temp_directory_path() / ("http_tls_test_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    // An RSA key: with an EC key static RSA key exchange could never be
    // chosen, whatever the server allowed.
    ASSERT_TRUE(testing::WriteSelfSigned(Cert(), Key(), testing::KeyType::RSA));
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }
  static std::string Cert() { return (dir_ / "cert.pem").string(); }
  static std::string Key() { return (dir_ / "key.pem").string(); }

  // Starts a server with the cipher setting (empty: the default).
  void Start(const std::string& ciphers = "") {
    ServerOptions opts;
    opts.address = "127.0.0.1:0";
    opts.ioThreads = 1;
    opts.handlerThreads = 2;
    opts.certFile = Cert();
    opts.keyFile = Key();
    opts.tlsCiphers = ciphers;
    srv_ = std::make_unique<Server>(opts, [](ResponseWriter& w, Request&) { w.Write("ok"); });
    auto st = srv_->Listen();
    ASSERT_TRUE(st) << st.error().msg;
    serving_ = std::async(std::launch::async, [this] { srv_->Serve(); });
  }
  void TearDown() override {
    if (srv_ && serving_.valid()) {
      (void)srv_->Shutdown(std::chrono::steady_clock::now() + 5s);
      serving_.wait();
    }
  }

  static inline std::filesystem::path dir_;
  std::unique_ptr<Server> srv_;
  std::future<void> serving_;
};

TEST_F(TLSProfileTest, OnlyForwardSecretAEADSuitesOfTLS12And13) {
  Start();
  struct Case {
    const char* what;
    int minV, maxV;
    const char* ciphers;
    bool ok;
    const char* cipher;  // the suite chosen, when it works
  };
  const std::vector<Case> cases = {
      {"ECDHE with AES-GCM", TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", true,
       "ECDHE-RSA-AES128-GCM-SHA256"},
      {"ECDHE with ChaCha20-Poly1305", TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-RSA-CHACHA20-POLY1305", true,
       "ECDHE-RSA-CHACHA20-POLY1305"},
      {"DHE with AES-GCM", TLS1_2_VERSION, TLS1_2_VERSION, "DHE-RSA-AES256-GCM-SHA384", true,
       "DHE-RSA-AES256-GCM-SHA384"},
      {"static RSA with AES-GCM", TLS1_2_VERSION, TLS1_2_VERSION, "AES128-GCM-SHA256:AES256-GCM-SHA384", false, ""},
      {"static RSA with CBC", TLS1_2_VERSION, TLS1_2_VERSION, "AES128-SHA:AES256-SHA256", false, ""},
      {"ECDHE with CBC", TLS1_2_VERSION, TLS1_2_VERSION,
       "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES256-SHA384", false, ""},
      {"DHE with CBC", TLS1_2_VERSION, TLS1_2_VERSION, "DHE-RSA-AES128-SHA:DHE-RSA-AES256-SHA256", false, ""},
      {"TLS 1.1", TLS1_1_VERSION, TLS1_1_VERSION, "ALL:@SECLEVEL=0", false, ""},
      {"TLS 1.0", TLS1_VERSION, TLS1_VERSION, "ALL:@SECLEVEL=0", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Handshake h = Connect(srv_->Port(), c.minV, c.maxV, c.ciphers);
    EXPECT_EQ(h.ok, c.ok) << h.version << " " << h.cipher;
    if (c.ok) {
      EXPECT_EQ(h.version, "TLSv1.2");
      EXPECT_EQ(h.cipher, c.cipher);
    }
  }
  // TLS 1.3 with OpenSSL's suites, each of them AEAD.
  Handshake t13 = Connect(srv_->Port(), TLS1_3_VERSION, TLS1_3_VERSION, nullptr);
  ASSERT_TRUE(t13.ok);
  EXPECT_EQ(t13.version, "TLSv1.3");
  Handshake chacha = Connect(srv_->Port(), TLS1_3_VERSION, TLS1_3_VERSION, nullptr, "TLS_CHACHA20_POLY1305_SHA256");
  EXPECT_TRUE(chacha.ok);
  EXPECT_EQ(chacha.cipher, "TLS_CHACHA20_POLY1305_SHA256");

  // The server's order decides: a client that prefers ChaCha20 and lists
  // AES-128-GCM as well gets the server's first choice.
  Handshake order = Connect(srv_->Port(), TLS1_2_VERSION, TLS1_2_VERSION,
                            "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256");
  EXPECT_TRUE(order.ok);
  EXPECT_EQ(order.cipher, "ECDHE-RSA-AES128-GCM-SHA256");
}

TEST_F(TLSProfileTest, TheSuitesAreASetting) {
  Start("ECDHE-RSA-AES256-GCM-SHA384");
  EXPECT_FALSE(Connect(srv_->Port(), TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256").ok);
  Handshake h = Connect(srv_->Port(), TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-RSA-AES256-GCM-SHA384");
  EXPECT_TRUE(h.ok);
  EXPECT_EQ(h.cipher, "ECDHE-RSA-AES256-GCM-SHA384");

  // A list OpenSSL cannot read refuses the start.
  ServerOptions opts;
  opts.address = "127.0.0.1:0";
  opts.certFile = Cert();
  opts.keyFile = Key();
  opts.tlsCiphers = "NO-SUCH-SUITE";
  Server bad(opts, [](ResponseWriter& w, Request&) { w.Write("ok"); });
  auto st = bad.Listen();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "invalid TLS cipher list (setting TLSCiphers): \"NO-SUCH-SUITE\"");
}

// An operator's list is served as set, but suites without forward secrecy or
// with CBC are named in a warning at start; the default list and one of
// forward-secret AEAD suites only start without one.
TEST_F(TLSProfileTest, WeakSuitesInTheSettingAreWarnedOfAtStart) {
  const std::string warning = "offers suites without forward secrecy or with CBC";
  struct Case {
    const char* what;
    std::string ciphers;
    std::vector<std::string> weak;  // named in the warning, in the list's order
  };
  const std::vector<Case> cases = {
      {"the default", "", {}},
      {"forward-secret AEAD only", "ECDHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305", {}},
      {"static RSA", "ECDHE-RSA-AES128-GCM-SHA256:AES256-GCM-SHA384", {"AES256-GCM-SHA384"}},
      {"CBC with ECDHE, DHE and static RSA", "ECDHE-RSA-AES128-SHA:DHE-RSA-AES256-SHA256:AES128-SHA",
       {"ECDHE-RSA-AES128-SHA", "DHE-RSA-AES256-SHA256", "AES128-SHA"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t mark = testing::TestLogText().size();
    Start(c.ciphers);
    const std::string log = testing::TestLogText().substr(mark);
    const size_t at = log.find(warning);
    EXPECT_EQ(at != std::string::npos, !c.weak.empty()) << log;
    if (at != std::string::npos) {
      const std::string line = log.substr(at, log.find('\n', at) - at);
      std::string names;
      for (const auto& n : c.weak) names += (names.empty() ? "\"" : ",\"") + n + "\"";
      EXPECT_NE(line.find("[" + names + "]"), std::string::npos) << line;
    }
    TearDown();
    srv_.reset();
  }
}

}  // namespace
}  // namespace vorla::http
