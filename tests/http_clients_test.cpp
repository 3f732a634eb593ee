// The service as an ordinary HTTP client library meets it (libcurl): a
// client that sends its password only when challenged logs in, every 401
// carries the challenge, and a HEAD reply declares the length of the GET
// reply on a connection that stays usable.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <strings.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/testdb.h"
#include "support/testserver.h"

namespace vorla {
namespace {

using testing::TestServer;

constexpr const char* kChallenge = R"(Basic realm="VorlaAPI", charset="UTF-8")";

// What curl saw of one transfer: the status lines and headers of every reply
// it read (a challenge and the answer to the retry are two), and the body.
struct Transfer {
  long status = 0;
  std::vector<std::string> statusLines;
  std::vector<std::pair<std::string, std::string>> headers;  // of the last reply
  std::string body;
  curl_off_t contentLength = -1;
  long newConnections = -1;

  std::string Header(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    return "";
  }
};

// One curl handle, its connection kept between transfers.
class Client {
 public:
  explicit Client(int port) : base_("http://127.0.0.1:" + std::to_string(port)), curl_(curl_easy_init()) {}
  ~Client() { curl_easy_cleanup(curl_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // userpwd empty: no credentials; challenged: CURLAUTH_ANY, so curl sends
  // them only once a 401 names a scheme it knows.
  Transfer Do(const std::string& method, const std::string& target, const std::string& userpwd = "",
              bool challenged = false) {
    Transfer t;
    curl_easy_reset(curl_);
    const std::string url = base_ + target;
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 30L);
    if (method == "HEAD") {
      curl_easy_setopt(curl_, CURLOPT_NOBODY, 1L);
    } else if (method != "GET") {
      curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (!userpwd.empty()) {
      curl_easy_setopt(curl_, CURLOPT_USERPWD, userpwd.c_str());
      curl_easy_setopt(curl_, CURLOPT_HTTPAUTH, challenged ? CURLAUTH_ANY : CURLAUTH_BASIC);
    }
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* out) {
      static_cast<Transfer*>(out)->body.append(p, s * n);
      return s * n;
    });
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, +[](char* p, size_t s, size_t n, void* out) {
      auto* tr = static_cast<Transfer*>(out);
      std::string line(p, s * n);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      if (line.starts_with("HTTP/")) {
        tr->statusLines.push_back(line);
        tr->headers.clear();
      } else if (const size_t colon = line.find(':'); colon != std::string::npos) {
        tr->headers.emplace_back(line.substr(0, colon), line.substr(line.find_first_not_of(' ', colon + 1)));
      }
      return s * n;
    });
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &t);
    const CURLcode rc = curl_easy_perform(curl_);
    EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &t.status);
    curl_easy_getinfo(curl_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &t.contentLength);
    curl_easy_getinfo(curl_, CURLINFO_NUM_CONNECTS, &t.newConnections);
    return t;
  }

 private:
  std::string base_;
  CURL* curl_;
};

class HttpClientsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    srv_ = std::make_unique<TestServer>(testing::UniqueDBName("http_clients"));
    srv_->AddDemoTenants();
  }
  static void TearDownTestSuite() { srv_.reset(); }
  static inline std::unique_ptr<TestServer> srv_;
};

TEST_F(HttpClientsTest, ChallengedClientLogsIn) {
  Client c(srv_->port());
  // curl asks without credentials, reads the challenge, and asks again with them.
  const Transfer ok = c.Do("GET", "/auth-test", "alice:alice-pw", true);
  EXPECT_EQ(ok.status, 200) << ok.body;
  ASSERT_EQ(ok.statusLines.size(), 2u);
  EXPECT_TRUE(ok.statusLines[0].starts_with("HTTP/1.1 401")) << ok.statusLines[0];
  EXPECT_EQ(ok.body, R"({"error":0,"data":{"status":"OK"}})");

  // A wrong password gets the refusal it always had, once more challenged.
  const Transfer refused = c.Do("GET", "/auth-test", "alice:wrong", true);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.Header("WWW-Authenticate"), kChallenge);
  EXPECT_EQ(refused.body, R"({"error":100,"error_message":"Invalid credentials"})");
}

// Every kind of 401, its code and body as before, with the challenge.
TEST_F(HttpClientsTest, EveryRefusalIsChallenged) {
  struct Case {
    const char* what;
    std::string method, target, userpwd;
    int code;
  };
  const Case cases[] = {
      {"no credentials", "GET", "/meters/get-meter?serialnumber=X", "", 100},
      {"invalid credentials", "GET", "/auth-test", "alice:wrong", 100},
      {"a permission the route checks", "GET", "/file-importer/trinity/get-keys?portal=demo&table=customers",
       "alice:alice-pw", 101},
      {"a permission the handler checks", "POST", "/transactions/reverse", "alice:alice-pw", 300},
  };
  Client c(srv_->port());
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const Transfer t = c.Do(k.method, k.target, k.userpwd);
    EXPECT_EQ(t.status, 401) << t.body;
    EXPECT_EQ(t.Header("WWW-Authenticate"), kChallenge);
    const auto j = nlohmann::json::parse(t.body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << t.body;
    EXPECT_EQ(j.value("error", -1), k.code) << t.body;
  }
  // Only a 401 asks.
  EXPECT_EQ(c.Do("GET", "/auth-test", "alice:alice-pw").Header("WWW-Authenticate"), "");
}

TEST_F(HttpClientsTest, HeadDeclaresTheLengthOfGet) {
  struct Case {
    std::string target, userpwd;
  };
  const Case cases[] = {
      {"/auth-test", "alice:alice-pw"},
      {"/health-check", ""},
  };
  Client c(srv_->port());
  for (const auto& k : cases) {
    SCOPED_TRACE(k.target);
    const Transfer get = c.Do("GET", k.target, k.userpwd);
    ASSERT_EQ(get.status, 200) << get.body;
    const Transfer head = c.Do("HEAD", k.target, k.userpwd);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.Header("Content-Type"), "application/json; charset=utf-8");
    if (k.target == "/health-check") {
      // The server time's fraction has 0 to 9 digits: the length is that of
      // the GET reply give or take the fraction.
      const std::string time = nlohmann::json::parse(get.body)["data"]["server_time"];
      const size_t dot = time.find('.');
      const size_t fraction = dot == std::string::npos ? 0 : time.find_first_of("Z+-", dot) - dot;
      const auto whole = static_cast<curl_off_t>(get.body.size() - fraction);
      EXPECT_GE(head.contentLength, whole);
      EXPECT_LE(head.contentLength, whole + 10);
    } else {
      EXPECT_EQ(head.contentLength, static_cast<curl_off_t>(get.body.size()));
    }
    // The declared length does not throw the framing off: the connection goes on.
    const Transfer again = c.Do("GET", k.target, k.userpwd);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.newConnections, 0);
  }
  // A GET route does not take HEAD (several GET routes change data): it says
  // what it takes.
  const Transfer refused = c.Do("HEAD", "/units/list", "alice:alice-pw");
  EXPECT_EQ(refused.status, 405);
  EXPECT_EQ(refused.Header("Allow"), "GET");
}

}  // namespace
}  // namespace vorla
