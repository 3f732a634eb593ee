// The vendor reports over HTTP against a real MariaDB: the exact CSV of the
// two shift reports (rows in time order, the totals row, quoting) and of the
// balance report per vend mode, and the replies to missing or refused
// parameters.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/envelope.h"
#include "support/testdb.h"
#include "support/testlog.h"
#include "support/testserver.h"
#include "systemusers/password.h"
#include "vendors/reports.h"

namespace vorla {
namespace {

using testing::HttpResponse;
using testing::TestServer;
using Json = nlohmann::json;

// Portal demo (JMD): the Credit group C1 of cash1 (limit 1000.00, balance
// 120.00), cash2 (limit 200.00, no balance row) and vadm (balance -50.00);
// the PrePaid group P1 of pp1 and pp2 sharing a "*" row of 250.00; the group
// X1 of an unknown vend mode with odd1; mgr without a group. Portal other:
// olga. cash1's transactions of 1 March 2024, one of the next day, cash2's.
std::string Fixture() {
  std::string sql = R"SQL(
    INSERT INTO vendors (portal, vendornumber, vendorname, vendmode, vendorlimit) VALUES
      ('demo', 'C1', 'Credit Co', 'Credit', 1000.00), ('demo', 'P1', 'Prepaid Co', 'PrePaid', 0),
      ('demo', 'X1', 'Odd Co', 'Consignment', 0);
    INSERT INTO vendorbalance (portal, login, vendorbalance, batchnum, vendornumber) VALUES
      ('demo', 'cash1', 120.00, 3, 'C1'), ('demo', 'vadm', -50.00, 1, 'C1'), ('demo', '*', 250.00, 8, 'P1');
    INSERT INTO transactions (portal, login, vendornumber, batchnum, type, created, account, serialnumber, wh,
                              arrears, other, services, amount, vendoraddtransfee) VALUES
      ('demo', 'cash1', 'C1', 2, 'cash', '2024-03-01 15:05:00', 'A1', 'S1', 3000, 0, 0, 20, 20, 0.25),
      ('demo', 'cash1', 'C1', 2, 'CC', '2024-03-01 08:00:00', 'A1', 'S1', 0, 0, 0, 0, 7, 0),
      ('demo', 'cash1', 'C1', 2, 'cash', '2024-03-01 09:30:00', 'A1', 'S1', 12340, 1.5, 2, 10.5, 14, 0.25),
      ('demo', 'cash1', 'C1', 1, 'cash', '2024-03-01 20:00:00', 'A,1', 'S1', 2500, 0, 0, 5, 5, 0.1),
      ('demo', 'cash1', 'C1', NULL, 'cash', '2024-03-01 11:00:00', 'A2', ' S2', 1000, NULL, NULL, 1, 1, NULL),
      ('demo', 'cash1', 'C1', 3, 'cash', '2024-03-02 10:00:00', 'A1', 'S1', 1000, 0, 0, 99, 99, 0),
      ('demo', 'cash2', 'C1', 1, 'cash', '2024-03-01 12:00:00', 'B1', 'S3', 0, 0, 0, 3, 3, 0),
      ('other', 'cash1', 'C1', 1, 'cash', '2024-03-01 12:00:00', 'Z1', 'S9', 0, 0, 0, 50, 50, 0);
    INSERT INTO systemusers (portal, login, passwd, name, systemrole, seclevel, active, vendor, vendornumber,
                             vendorlimit) VALUES
      ('demo', 'cash1', '', 'c1', 'CSR', 1, 1, 1, 'C1', 1000.00), ('demo', 'cash2', '', 'c2', 'CSR', 1, 1, 1, 'C1', 200),
      ('demo', 'vadm', '', 'va', 'VENDORADM', 1, 1, 1, 'C1', 0), ('demo', 'pp1', '', 'p1', 'CSR', 1, 1, 1, 'P1', 0),
      ('demo', 'pp2', '', 'p2', 'CSR', 1, 0, 1, 'P1', 0), ('demo', 'odd1', '', 'o1', 'CSR', 1, 1, 1, 'X1', 5),
      ('demo', 'mgr', '', 'm', 'SysAdmin', 1, 1, 0, '', 0), ('other', 'olga', '', 'o', 'CSR', 1, 1, 1, 'C1', 0);
  )SQL";
  return sql;
}

class VendorReportsHttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    srv_ = std::make_unique<TestServer>(testing::UniqueDBName("vendorreports_http"));
    srv_->AddDemoTenants();
    testing::RunSQL(srv_->dbName(), Fixture());
  }
  static void TearDownTestSuite() { srv_.reset(); }

  static HttpResponse Report(const std::string& query, const std::string& method = "GET") {
    return srv_->DoAs("alice", method, "/vendor/report?" + query);
  }
  // The CSV of a successful report.
  static std::string CSV(const std::string& query) {
    auto res = Report(query);
    EXPECT_EQ(res.status, 200) << res.body;
    auto j = Json::parse(res.body, nullptr, false);
    if (!j.is_object() || j["error"] != 0 || !j["data"].is_string()) return "<" + res.body + ">";
    return j["data"].get<std::string>();
  }

  static inline std::unique_ptr<TestServer> srv_;
};

constexpr const char* kShiftHeader =
    "Login,Batch,Created,Account,SerialNumber,Type,kWh,Arrears,Wallet,Electricity,Amount,Vendor Fee\n";

// The rows sort by batch, type and the stored time (09:30 before the
// 12-hour "03:05" of 15:05), a NULL batch shows 0, NULL amounts 0.00, and a
// cell with a comma or a leading blank is quoted.
TEST_F(VendorReportsHttpTest, ShiftReportsListTheRowsInTimeOrderWithTheirTotals) {
  const std::string cash1Rows =
      "cash1,0,2024-03-01 11:00,A2,\" S2\",cash,1.00,0.00,0.00,1.00,1.00,0.00\n"
      "cash1,1,2024-03-01 08:00,\"A,1\",S1,cash,2.50,0.00,0.00,5.00,5.00,0.10\n"
      "cash1,2,2024-03-01 09:30,A1,S1,cash,12.34,1.50,2.00,10.50,14.00,0.25\n"
      "cash1,2,2024-03-01 03:05,A1,S1,cash,3.00,0.00,0.00,20.00,20.00,0.25\n"
      "cash1,2,2024-03-01 08:00,A1,S1,CC,0.00,0.00,0.00,0.00,7.00,0.00\n";
  EXPECT_EQ(CSV("report=CSRShift&portal=demo&login=cash1&from_date=2024-03-01&to_date=2024-03-02"),
            kShiftHeader + cash1Rows + ",,,,,,18.84,1.50,2.00,36.50,47.00,0.60\n");
  // The group's report: every cashier of the group, by login.
  EXPECT_EQ(CSV("report=VendorShift&portal=demo&login=vadm&from_date=2024-03-01&to_date=2024-03-02"),
            kShiftHeader + cash1Rows + "cash2,1,2024-03-01 12:00,B1,S3,cash,0.00,0.00,0.00,3.00,3.00,0.00\n" +
                ",,,,,,18.84,1.50,2.00,39.50,50.00,0.60\n");
  // A date alone ends the period at its 00:00:00; a full time takes the day.
  EXPECT_NE(CSV("report=CSRShift&portal=demo&login=cash1&from_date=2024-03-01&to_date=2024-03-02%2023:59:59")
                .find("99.00"),
            std::string::npos);

  const std::string empty = std::string(kShiftHeader) + ",,,,,,0.00,0.00,0.00,0.00,0.00,0.00\n";
  for (const std::string q : {"report=CSRShift&portal=demo&login=cash1&from_date=2023-01-01&to_date=2023-01-02",
                              "report=CSRShift&portal=demo&login=cash1", "report=VendorShift&portal=demo&login=pp1"}) {
    SCOPED_TRACE(q);
    EXPECT_EQ(CSV(q), empty);
  }
}

TEST_F(VendorReportsHttpTest, BalanceReportShowsEachUserByVendMode) {
  struct Case {
    const char* login;
    std::string csv;
  };
  const Case cases[] = {
      // A limit with a thousands separator is quoted; a cashier without a
      // row has vended nothing.
      {"cash2",
       "Login,Limit,Vended,Available\n"
       "cash1,\"$1,000.00\",$120.00,$880.00\n"
       "cash2,$200.00,$0.00,$200.00\n"
       "vadm,$0.00,-$50.00,$50.00\n"},
      // Every user of a PrePaid group shows the group's row, inactive ones too.
      {"pp1",
       "Login,Limit,Vended,Available\n"
       "pp1,$0.00,$250.00,-$250.00\n"
       "pp2,$0.00,$250.00,-$250.00\n"},
      // A vend mode that keeps no balance: nothing to show as vended.
      {"odd1", "Login,Limit,Vended,Available\nodd1,$5.00,,\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.login);
    EXPECT_EQ(CSV(std::string("report=VendorBalances&portal=demo&login=") + c.login), c.csv);
  }
}

TEST_F(VendorReportsHttpTest, RefusedParametersAndFailedReports) {
  struct Case {
    const char* query;
    const char* method;
    int status;
    std::string body;
  };
  auto refusal = [](const std::string& msg) { return R"({"error":201,"error_message":")" + msg + R"("})"; };
  const std::string failed = R"({"error":300,"error_message":"failed to run the requested report","data":""})";
  const std::string unknown = R"({"error":201,"error_message":"failed to run the requested report","data":""})";
  const Case cases[] = {
      {"portal=nowhere&login=cash1", "GET", 400, refusal("report ID is required")},
      {"report=CSRShift&login=cash1", "GET", 400, refusal("invalid portal given")},
      {"report=CSRShift&portal=other&login=olga", "GET", 400, refusal("invalid portal given")},
      {"report=CSRShift&portal=demo", "GET", 400, refusal("system login is required")},
      {"report=CSRShift&portal=demo&login=olga", "GET", 400, refusal("invalid system user given")},
      // An id the route does not run (ids are case-sensitive) is the
      // client's error.
      {"report=csrshift&portal=demo&login=cash1", "GET", 400, unknown},
      {"report=Transactions&portal=demo&login=cash1", "GET", 400, unknown},
      {"report=VendorBalances&portal=demo&login=mgr", "GET", 500, failed},
      {"report=CSRShift&portal=demo&login=cash1", "POST", 405, "Method POST is not allowed for this endpoint\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto res = Report(c.query, c.method);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
}

// The CSV writer's quoting and its guard against formula cells, cell by
// cell: a text cell a spreadsheet would evaluate (=, +, -, @, tab, CR first)
// gets a leading ', then the usual quoting.
TEST(VendorReportCSV, QuotesOnlyWhatNeedsItAndGuardsFormulaCells) {
  EXPECT_EQ(vendors::WriteCSV({{"a", "b,c", "say \"hi\"", " lead", "x\ny", "cr\r", "", "trail "}}),
            "a,\"b,c\",\"say \"\"hi\"\"\",\" lead\",\"x\ny\",\"cr\r\",,trail \n");
  EXPECT_EQ(vendors::WriteCSV({}), "");
  struct Case {
    const char* cell;
    const char* csv;
  };
  const Case cases[] = {
      {"=cmd|' /C calc'!A0", "'=cmd|' /C calc'!A0"},
      {"=2+3", "'=2+3"},
      {"+1", "'+1"},
      {"-2", "'-2"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\t=1", "'\t=1"},
      {"\r=1", "\"'\r=1\""},
      {"=1,2", "\"'=1,2\""},
      {"a=1", "a=1"},
      {"'=1", "'=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cell);
    EXPECT_EQ(vendors::WriteCSV({{c.cell}}), std::string(c.csv) + "\n");
  }
  // Numeric columns are written as they are: a negative amount stays one.
  std::string out;
  vendors::CSVWriter w([&](std::string_view text) {
    out.append(text);
    return true;
  });
  ASSERT_TRUE(w.Header({"Login", "Amount"}, {false, true}));
  ASSERT_TRUE(w.Row({"-lead", "-5.00"}));
  EXPECT_EQ(out, "Login,Amount\n'-lead,-5.00\n");
}

// Cells from outside (a login allowed at creation, a serial number from an
// import) reach the operator's spreadsheet as text, not as formulas; money
// and numbers keep their sign, in both report kinds.
TEST_F(VendorReportsHttpTest, FormulaCellsAreNeutralisedNumbersAreNot) {
  testing::RunSQL(srv_->dbName(), R"SQL(
    INSERT INTO vendors (portal, vendornumber, vendorname, vendmode, vendorlimit) VALUES
      ('demo', 'F1', 'Formula Co', 'Credit', 0);
    INSERT INTO systemusers (portal, login, passwd, name, systemrole, seclevel, active, vendor, vendornumber,
                             vendorlimit) VALUES ('demo', '=cmd|'' /C calc''!A0', '', 'f', 'CSR', 1, 1, 1, 'F1', 0);
    INSERT INTO vendorbalance (portal, login, vendorbalance, batchnum, vendornumber) VALUES
      ('demo', '=cmd|'' /C calc''!A0', -5.00, 1, 'F1');
    INSERT INTO transactions (portal, login, vendornumber, batchnum, type, created, account, serialnumber, wh,
                              arrears, other, services, amount, vendoraddtransfee) VALUES
      ('demo', '=cmd|'' /C calc''!A0', 'F1', 1, 'cash', '2024-06-01 10:00:00', '@A1', '=2+3', -1500, 0, -2.5, -5,
       -5, 0);
  )SQL");
  EXPECT_EQ(CSV("report=CSRShift&portal=demo&login=%3Dcmd%7C%27%20%2FC%20calc%27%21A0&from_date=2024-06-01&"
                "to_date=2024-06-02"),
            std::string(kShiftHeader) +
                "'=cmd|' /C calc'!A0,1,2024-06-01 10:00,'@A1,'=2+3,cash,-1.50,0.00,-2.50,-5.00,-5.00,0.00\n"
                ",,,,,,-1.50,0.00,-2.50,-5.00,-5.00,0.00\n");
  EXPECT_EQ(CSV("report=VendorBalances&portal=demo&login=%3Dcmd%7C%27%20%2FC%20calc%27%21A0"),
            "Login,Limit,Vended,Available\n'=cmd|' /C calc'!A0,$0.00,-$5.00,$5.00\n");
  testing::RunSQL(srv_->dbName(), R"SQL(
    DELETE FROM transactions WHERE vendornumber = 'F1'; DELETE FROM vendorbalance WHERE vendornumber = 'F1';
    DELETE FROM systemusers WHERE vendornumber = 'F1'; DELETE FROM vendors WHERE vendornumber = 'F1';
  )SQL");
}

// A report far larger than a part of the reply goes out chunked, with the
// same bytes as one built whole.
TEST_F(VendorReportsHttpTest, LargeReportIsStreamedWithTheSameBytes) {
  constexpr int kRows = 4000;
  std::string sql =
      "INSERT INTO transactions (portal, login, vendornumber, batchnum, type, created, account, serialnumber, wh, "
      "arrears, other, services, amount, vendoraddtransfee) VALUES ";
  std::string rows;
  for (int i = 0; i < kRows; ++i) {
    if (i > 0) sql += ',';
    const std::string second = std::to_string(i % 60), minute = std::to_string(i / 60 % 60);
    sql += "('demo', 'big1', 'B1', 1, 'cash', '2024-07-01 0" + std::to_string(i / 3600) + ":" + minute + ":" +
           second + "', 'A<" + std::to_string(i) + ">', 'S\"" + std::to_string(i) + "', 1000, 0, 0, 1, 1, 0)";
    char created[32];
    std::snprintf(created, sizeof created, "2024-07-01 %02d:%02d", i / 3600 == 0 ? 12 : i / 3600, i / 60 % 60);
    rows += std::string("big1,1,") + created + ",A<" + std::to_string(i) + ">,\"S\"\"" + std::to_string(i) +
            "\",cash,1.00,0.00,0.00,1.00,1.00,0.00\n";
  }
  testing::RunSQL(srv_->dbName(), sql + ";");
  const std::string query = "report=CSRShift&portal=demo&login=big1&from_date=2024-07-01&to_date=2024-07-02";
  testing::RunSQL(srv_->dbName(),
                  "INSERT INTO systemusers (portal, login, passwd, name, systemrole, seclevel, active, vendor, "
                  "vendornumber) VALUES ('demo', 'big1', '', 'b', 'CSR', 1, 1, 1, 'B1');");
  auto res = Report(query);
  ASSERT_EQ(res.status, 200) << res.error;
  EXPECT_EQ(res.Header("Transfer-Encoding"), "chunked");
  const std::string csv = std::string(kShiftHeader) + rows + ",,,,,,4000.00,0.00,0.00,4000.00,4000.00,0.00\n";
  EXPECT_EQ(res.body, http::EncodeResponse(http::Response{0, "", http::Json(csv)}));
  testing::RunSQL(srv_->dbName(),
                  "DELETE FROM transactions WHERE login = 'big1'; DELETE FROM systemusers WHERE login = 'big1';");
}

// Money cells are read from their decimal text: a cell of four decimals
// shows rounded half away from zero (1.0050 as 1.01, which a double shows
// as 1.00), and the totals are summed in whole cents, so they are the sums
// of the cells above them; a double sum of many small amounts after a large
// one drifts by cents.
TEST_F(VendorReportsHttpTest, ShiftTotalsAreExactSumsOfTheirCells) {
  constexpr int kSmall = 300;
  const char* small[] = {"0.10", "0.20"};
  std::string sql =
      "INSERT INTO transactions (portal, login, vendornumber, batchnum, type, created, account, serialnumber, wh, "
      "arrears, other, services, amount, vendoraddtransfee) VALUES "
      "('demo', 'cash1', 'C1', 1, 'cash', '2024-05-01 10:00:00', 'A9', 'S9', 0, 1.0050, -0.0050, 0.1450, "
      "999999999999.99, 0.0049)";
  for (int i = 1; i <= kSmall; ++i) {
    sql += ", ('demo', 'cash1', 'C1', 1, 'cash', DATE_ADD('2024-05-01 10:00:00', INTERVAL " + std::to_string(i) +
           " SECOND), 'A9', 'S9', 0, 0, -0.0050, 0.1450, " + small[i % 2] + ", 0.0049)";
  }
  testing::RunSQL(srv_->dbName(), sql + ";");
  const std::string csv = CSV("report=CSRShift&portal=demo&login=cash1&from_date=2024-05-01&to_date=2024-05-02");
  std::vector<std::string> lines;
  for (size_t at = 0; at < csv.size();) {
    const size_t nl = csv.find('\n', at);
    lines.push_back(csv.substr(at, nl - at));
    at = nl == std::string::npos ? csv.size() : nl + 1;
  }
  ASSERT_EQ(lines.size(), static_cast<size_t>(kSmall + 3));
  EXPECT_EQ(lines[1].substr(lines[1].find(",cash,")), ",cash,0.00,1.01,-0.01,0.15,999999999999.99,0.00");
  for (int i = 1; i <= kSmall; ++i) {
    const std::string& line = lines[static_cast<size_t>(i) + 1];
    EXPECT_EQ(line.substr(line.find(",cash,")), std::string(",cash,0.00,0.00,-0.01,0.15,") + small[i % 2] + ",0.00")
        << line;
  }
  // 150 each of 0.10 and 0.20 after the large amount: 45.00 more (a double
  // sum gives 1000000000044.98).
  EXPECT_EQ(lines.back(), ",,,,,,0.00,1.01,-3.01,45.15,1000000000044.99,0.00");
  testing::RunSQL(srv_->dbName(), "DELETE FROM transactions WHERE created >= '2024-05-01';");
}

}  // namespace
}  // namespace vorla
