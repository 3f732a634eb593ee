// The /meters/ routes, the meter lookup and the com-type catalogue over
// HTTP against a real MariaDB: what each caller is answered, that another
// tenant's meter looks exactly like a missing one, and the route table's
// answers for paths and methods it does not serve.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/database.h"
#include "database/meters.h"
#include "http/envelope.h"
#include "support/testdb.h"
#include "support/testserver.h"

namespace vorla {
namespace {

using testing::HttpResponse;
using testing::TestServer;

class MetersHttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    srv_ = std::make_unique<TestServer>(testing::UniqueDBName("meters_http"));
    srv_->AddDemoTenants();
    testing::RunSQL(srv_->dbName(), R"SQL(
      INSERT INTO meters (portal, account, locid, id, serialnumber, name, com, tariff, factor, created, lastmod,
                          comments, stskeyrev)
        VALUES ('demo', 'A1', 'L1', 'DEV-1', 'M-DEMO', 'Kitchen <main>', 'STS', 'RES', 1, '2021-03-04 05:06:07',
                NULL, NULL, 3),
               ('other', 'B1', 'L9', 'DEV-9', 'M-OTHER', 'Shop', 'MultiSpeak', NULL, 2.5, NULL, NULL, 'x', NULL);
    )SQL");
  }
  static void TearDownTestSuite() { srv_.reset(); }

  static nlohmann::ordered_json MeterJSON(const std::string& serial) {
    Context ctx;
    auto m = database::GetMeter(ctx, srv_->db(), serial, "");
    EXPECT_TRUE(m) << m.error().msg;
    return m ? database::ToJSON(*m, srv_->db().Zone()) : nlohmann::ordered_json();
  }
  // The exact reply bytes of an envelope.
  static std::string Envelope(int16_t code, const std::string& msg, std::optional<nlohmann::ordered_json> data) {
    return http::EncodeResponse(http::Response{code, msg, std::move(data)});
  }

  static HttpResponse As(const std::string& who, const std::string& method, const std::string& target) {
    return srv_->DoAs(who, method, target);
  }

  static inline std::unique_ptr<TestServer> srv_;
};

TEST_F(MetersHttpTest, GetMeter) {
  const std::string found = Envelope(0, "", MeterJSON("M-DEMO"));
  const std::string foundOther = Envelope(0, "", MeterJSON("M-OTHER"));
  const std::string notFound =
      Envelope(300, "failed fetching meter information", database::ToJSON(database::Meter{}, nullptr));
  const std::string badPortal = R"({"error":201,"error_message":"invalid or no portal given"})";
  database::Meter placeholder;
  placeholder.SerialNumber = "unassigned";
  const std::string unassigned = Envelope(0, "", database::ToJSON(placeholder, nullptr));

  struct Case {
    std::string who, query;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"system", "portal=demo&serialnumber=M-DEMO", 200, found},
      {"system", "serialnumber=M-DEMO", 200, found},                 // no portal: looked up all the same
      {"system", "portal=demo&serialnumber=M-OTHER", 200, foundOther},  // the system user acts anywhere
      {"root", "portal=demo&serialnumber=M-OTHER", 200, foundOther},    // so does a user of portal "*"
      {"alice", "portal=demo&serialnumber=M-DEMO", 200, found},
      {"alice", "serialnumber=M-DEMO&serialnumber=M-OTHER", 200, found},  // the first value counts
      // Another tenant's meter is answered exactly as one that does not exist.
      {"alice", "portal=demo&serialnumber=M-OTHER", 400, notFound},
      {"alice", "serialnumber=M-OTHER", 400, notFound},
      {"alice", "portal=demo&serialnumber=M-GONE", 400, notFound},
      {"system", "portal=demo&serialnumber=M-GONE", 400, notFound},
      {"system", "serialnumber=DEV-1", 400, notFound},  // found by serial number only
      // A portal the user may not act in is refused like an unknown one.
      {"alice", "portal=other&serialnumber=M-OTHER", 400, badPortal},
      {"system", "portal=nope&serialnumber=M-DEMO", 400, badPortal},
      {"system", "portal=demo", 400, R"({"error":201,"error_message":"no serialnumber given for meter lookup"})"},
      {"system", "portal=demo&serialnumber=", 400,
       R"({"error":201,"error_message":"no serialnumber given for meter lookup"})"},
      {"system", "serialnumber=unassigned", 200, unassigned},
      {"alice", "portal=demo&serialnumber=unassigned", 200, unassigned},
      {"nobody", "portal=demo&serialnumber=M-DEMO", 401, R"({"error":100,"error_message":"Invalid credentials"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who + " " + c.query);
    auto r = As(c.who, "GET", "/meters/get-meter?" + c.query);
    EXPECT_EQ(r.status, c.status) << r.error;
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  }
}

TEST_F(MetersHttpTest, GetMeterShowsTheStoredValues) {
  auto r = srv_->DoAsSystem("GET", "/meters/get-meter?serialnumber=M-OTHER");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = nlohmann::ordered_json::parse(r.body)["data"];
  EXPECT_EQ(j.size(), 39u);
  EXPECT_EQ(j["portal"], "other");
  EXPECT_EQ(j["serial_number"], "M-OTHER");
  EXPECT_EQ(j["tariff"], "");  // NULL
  EXPECT_EQ(j["factor"], 2.5);
  EXPECT_EQ(j["sts_key_rev"], 0);
  EXPECT_EQ(j["created"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["ami_wallet"], "units");
  // Markup in stored text is escaped in the reply.
  auto d = srv_->DoAsSystem("GET", "/meters/get-meter?serialnumber=M-DEMO");
  EXPECT_NE(d.body.find(R"("name":"Kitchen \u003cmain\u003e")"), std::string::npos) << d.body;
  EXPECT_NE(d.body.find(R"("factor":1,)"), std::string::npos) << d.body;
}

TEST_F(MetersHttpTest, SupportedComTypesNeedNoCredentials) {
  auto r = srv_->Do("GET", "/meters/com-types/get-supported");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"error":0,"data":{"MultiSpeak":{"com":"MultiSpeak","smart":true,"managed":true,)"
            R"("source":[{"name":"multispeak","pull_reads":true}]},)"
            R"("MultiSpeak_MLPP":{"com":"MultiSpeak_MLPP","smart":true,"managed":true,)"
            R"("source":[{"name":"multispeak","pull_reads":true}]},)"
            R"("STS":{"com":"STS","smart":false,"managed":false}}})");

  // The same answer for an authenticated caller.
  EXPECT_EQ(srv_->DoAsSystem("GET", "/meters/com-types/get-supported").body, r.body);

  // A catalogue that cannot be read.
  testing::RunSQL(srv_->dbName(), "RENAME TABLE read_source TO read_source_away;");
  auto failed = srv_->Do("GET", "/meters/com-types/get-supported");
  testing::RunSQL(srv_->dbName(), "RENAME TABLE read_source_away TO read_source;");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body,
            R"({"error":300,"error_message":"the system encountered an error while fetching list of supported com types"})");

  // An empty catalogue is an empty object.
  testing::RunSQL(srv_->dbName(), "CREATE TABLE com_saved AS SELECT * FROM com; DELETE FROM com;");
  auto empty = srv_->Do("GET", "/meters/com-types/get-supported");
  testing::RunSQL(srv_->dbName(), "INSERT INTO com SELECT * FROM com_saved; DROP TABLE com_saved;");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, R"({"error":0,"data":{}})");
}

TEST_F(MetersHttpTest, DispatcherPathsAndMethods) {
  struct Case {
    std::string who, method, target;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      // Paths below /meters/ that no row serves: an empty 200.
      {"system", "GET", "/meters/get-meter/", 200, ""},
      {"system", "GET", "/meters/no-such-thing", 200, ""},
      {"system", "POST", "/meters/com-types/", 200, ""},
      {"alice", "GET", "/meters/", 200, ""},
      // ...but only after authentication.
      {"nobody", "GET", "/meters/no-such-thing", 401, R"({"error":100,"error_message":"Invalid credentials"})"},
      {"nobody", "GET", "/meters/get-meter", 401, R"({"error":100,"error_message":"Invalid credentials"})"},
      // Wrong methods on known paths.
      {"system", "POST", "/meters/get-meter?serialnumber=M-DEMO", 405,
       "Method POST is not allowed for this endpoint\n"},
      {"system", "DELETE", "/meters/get-meter", 405, "Method DELETE is not allowed for this endpoint\n"},
      {"nobody", "POST", "/meters/com-types/get-supported", 405, "Method POST is not allowed for this endpoint\n"},
      {"nobody", "PUT", "/meters/com-types/get-supported", 405, "Method PUT is not allowed for this endpoint\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who + " " + c.method + " " + c.target);
    auto r = As(c.who, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << r.error;
    EXPECT_EQ(r.body, c.body);
  }
}

}  // namespace
}  // namespace vorla
