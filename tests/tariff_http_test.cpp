// The /tariff/ routes over HTTP against a real MariaDB: the router's replies,
// creating, listing, reading, deleting tariffs and moving meters, the fixed
// and kVA charge changes with their request bodies, the rate-plan and
// fuel-charge routes, and the tenancy guard on every route (the shared "*"
// charges included).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/rows.h"
#include "support/tenancy.h"
#include "support/testdb.h"
#include "support/testserver.h"

namespace vorla {
namespace {

using testing::HttpResponse;
using testing::TestServer;
using Json = nlohmann::json;

// Rows every test starts from. The fixed and kVA charges get explicit uniq values (1 to 3, 7 and
// 8) so that request bodies can name them, while rate plans get none and a test must look their
// ids up. RES has one plan running now and one that starts in a year; the dates hang on NOW(), so
// the current/future split holds whenever the suite runs. RES also has the only meter with an
// account, M1, and both a demo and a "*" row in each charge table.
constexpr const char* kFixture = R"SQL(
  DELETE FROM rateplan; DELETE FROM tariff; DELETE FROM tarifffixed; DELETE FROM kvafixed; DELETE FROM life;
  DELETE FROM meters; DELETE FROM locations;
  INSERT INTO tariff (portal, tariff, description, muni, tariffgroup) VALUES
    ('demo', 'RES', 'Residential', 'Kingston', 'G'), ('demo', 'COM', 'Commercial', 'Kingston', 'G'),
    ('demo', 'R_S', 'Pattern', 'Kingston', 'G'), ('other', 'OTH', 'Theirs', 'MoBay', 'G');
  INSERT INTO rateplan (portal, tariff, service, tier, rate, startdate, enddate, units) VALUES
    ('demo', 'RES', 'Electricity', '1', 0.5, '2020-01-01 00:00:00', NOW() + INTERVAL 1 YEAR, 'kWh'),
    ('demo', 'RES', 'Electricity', '1', 0.7, NOW() + INTERVAL 1 YEAR, NOW() + INTERVAL 2 YEAR, 'kWh'),
    ('demo', 'COM', 'Electricity', '1', 0.9, '2020-01-01 00:00:00', NOW() + INTERVAL 1 YEAR, 'kWh'),
    ('demo', 'R_S', 'Electricity', '1', 0.9, '2020-01-01 00:00:00', NOW() + INTERVAL 1 YEAR, 'kWh'),
    ('other', 'OTH', 'Electricity', '1', 0.9, '2020-01-01 00:00:00', NOW() + INTERVAL 1 YEAR, 'kWh');
  INSERT INTO tarifffixed (uniq, portal, tariff, description, amount, comment, taxable, coa, arcoa) VALUES
    (1, 'demo', 'RES', 'Rent', 10, 'monthly', 0, '4900', '1102'),
    (2, '*', 'RES', 'Shared', 5, '', 0, '4900', '1102'),
    (3, 'other', 'OTH', 'Theirs', 5, '', 0, '4900', '1102');
  INSERT INTO kvafixed (uniq, portal, tariff, voltage, phases, l1desc, l2desc, l3desc) VALUES
    (7, 'demo', 'RES', 120, 1, 'Levy 1', 'Levy 2', 'Levy 3'),
    (8, '*', 'RES', 120, 1, 'Levy 1', 'Levy 2', 'Levy 3');
  INSERT INTO meters (portal, serialnumber, id, account, locid, tariff, vendable) VALUES
    ('demo', 'M1', 'D1', 'A1', 'L1', 'RES', 1), ('demo', 'M2', 'D2', 'unassigned', 'unassigned', 'COM', 1);
  INSERT INTO locations (portal, locid, locname, account, serialnumber, tariff) VALUES
    ('demo', 'L1', 'One', 'A1', 'M1', 'RES');
)SQL";

// One server and one database serve the whole suite, and the rows are put back before each test.
// Tests may therefore change any table that kFixture clears, but changes to other tables carry
// over to the tests that run later.
class TariffHttpTest : public ::testing::Test {
 protected:
  // Runs once, before the first test. The tenants are added here and not in kFixture, so the users
  // the tests act as (alice, root, system) outlast the per-test reset.
  static void SetUpTestSuite() {
    srv_ = std::make_unique<TestServer>(testing::UniqueDBName("tariff_http"));
    srv_->AddDemoTenants();
  }
  // Ends the server when the suite is done. Left to the static pointer alone, it would live on
  // until the program's static objects are destroyed.
  static void TearDownTestSuite() { srv_.reset(); }
  // Deletes before it inserts, so rows left by the previous test can't clash with the explicit
  // uniq values or change the counts.
  void SetUp() override { testing::RunSQL(srv_->dbName(), kFixture); }

  // Sends one request as the named user. Identity comes only from who, so a test can put another
  // login in the body and see that it is ignored.
  static HttpResponse As(const std::string& who, const std::string& method, const std::string& target,
                         const std::string& body = "") {
    return srv_->DoAs(who, method, target, body);
  }
  // status, error code, message and data of an envelope reply.
  struct Reply {
    // The defaults stand for a reply that could not be read. Code starts at -1 because 0 is the
    // code of a success, and hasData tells a missing "data" key from one that holds null, which
    // data alone can't show.
    int status = 0;
    int code = -1;
    std::string msg;
    Json data;
    bool hasData = false;
  };
  // Reads an envelope reply without throwing on bad JSON, so a plain-text or empty body fails the
  // test with its status and text in the message. For plain-text replies, such as those of the
  // router, the tests read the body directly.
  static Reply Env(const HttpResponse& r) {
    Reply out;
    out.status = r.status;
    // With exceptions off, a parse error gives a discarded value, which is not an object. The
    // check below then records the failure and the defaults are returned.
    auto j = Json::parse(r.body, nullptr, false);
    EXPECT_TRUE(j.is_object()) << r.status << " " << r.body;
    if (!j.is_object()) return out;
    // value() covers only a missing key; an "error" of another JSON type would throw here. A reply
    // without the key gives -1, which no test expects.
    out.code = j.value("error", -1);
    out.msg = j.value("error_message", "");
    out.hasData = j.contains("data");
    if (out.hasData) out.data = j["data"];
    return out;
  }
  // The value comes back as text, so the tests compare strings, and decimals show the scale of
  // their column: 12.5 in tarifffixed.amount reads "12.5000".
  static std::string One(const std::string& sql) { return testing::One(srv_->db(), sql); }

  // Static because the suite set-up and tear-down are static and gtest builds a new fixture object
  // for each test; inline so it needs no definition outside the class.
  static inline std::unique_ptr<TestServer> srv_;
};

TEST_F(TariffHttpTest, RouterAnswersUnknownPathsAndWrongMethods) {
  struct Case {
    std::string method, path;
    int status;
    std::string body;  // the plain-text reply
  };
  const Case cases[] = {
      {"GET", "/tariff/", 404, "unknown endpoint requested: \"/tariff/\""},
      {"GET", "/tariff/all/get/", 404, "unknown endpoint requested: \"/tariff/all/get/\""},
      {"POST", "/tariff/all/get?portal=demo", 405, "Method POST is not allowed for this endpoint"},
      {"HEAD", "/tariff/current/get?portal=demo", 405, ""},
      {"GET", "/tariff/create", 405, "Method GET is not allowed for this endpoint"},
      {"POST", "/tariff/delete-empty", 405, "Method POST is not allowed for this endpoint"},
      {"DELETE", "/tariff/move-meters", 405, "Method DELETE is not allowed for this endpoint"},
      {"GET", "/tariff/fixed/update", 405, "Method GET is not allowed for this endpoint"},
      {"PUT", "/tariff/kva-fixed/update", 405, "Method PUT is not allowed for this endpoint"},
  };
  // Alice is an authenticated user, so these replies come from path and method alone. The trailing
  // slash in "/tariff/all/get/" makes it a different, unknown path.
  for (const auto& c : cases) {
    auto r = As("alice", c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    // Compares only as many characters as the case gives, so text after the expected reply is
    // allowed. For HEAD the expected text is empty and matches anything, which leaves the status
    // as that row's only check.
    EXPECT_EQ(r.body.substr(0, c.body.size()), c.body) << c.method << " " << c.path;
  }
  // Every tariff route needs an authenticated user.
  EXPECT_EQ(As("nobody", "GET", "/tariff/all/get?portal=demo").status, 401);
  // The body is a valid but empty object. The reply is 401 and not a field error, so the user is
  // checked before the body's content.
  EXPECT_EQ(As("nobody", "POST", "/tariff/create", "{}").status, 401);
}

TEST_F(TariffHttpTest, CreateATariff) {
  // A complete request that the refusal cases below copy and spoil one field at a time. The name
  // has blanks at both ends and inside, to show how it is normalised.
  const Json body = {{"portal", "demo"}, {"name", " new 1 "}, {"desc", "New"}, {"muni", "Kingston"},
                     {"rate", 0.25},     {"units", "kWh"},    {"type", 2},      {"fuel_charge", true},
                     {"fixed", 1},       {"kva_fixed", 1},    {"taxable", true}};
  // " new 1 " is stored as "NEW1": every blank is dropped, the inner one too, and the letters are
  // raised to upper case.
  auto ok = Env(As("alice", "POST", "/tariff/create", body.dump()));
  ASSERT_EQ(ok.status, 200) << ok.msg;
  EXPECT_EQ(ok.code, 0);
  EXPECT_EQ(ok.data["tariff"], "NEW1");
  EXPECT_FALSE(ok.data.contains("id"));
  EXPECT_EQ(ok.data["rate"].size(), 3u);  // A, B1, B2
  EXPECT_EQ(ok.data["rate"][1]["tier"], "B1");
  // JSON comparison is strict about types: the coa of a rate is a number here, while the fixed
  // charge below carries its coa and ar_coa as strings.
  EXPECT_EQ(ok.data["rate"][1]["coa"], 4005);
  // Compares the whole object, so an added field, such as an id or an amount, would fail here as
  // well as a wrong value.
  EXPECT_EQ(ok.data["fixed"][0], (Json{{"portal", "demo"}, {"tariff", "NEW1"}, {"desc", "Fixed Charge"},
                                       {"taxable", true}, {"coa", "4900"}, {"ar_coa", "1102"}}));
  EXPECT_EQ(ok.data["kva_fixed"][0]["levy"].size(), 3u);
  EXPECT_EQ(ok.data["meter_count"], 0);

  // The new tariff is read at once.
  auto read = Env(As("alice", "GET", "/tariff/current/get?portal=demo&tariff=new1"));
  // The query asks for "new1" in lower case and still finds NEW1.
  ASSERT_EQ(read.status, 200) << read.msg;
  EXPECT_EQ(read.data["tariff"], "NEW1");
  EXPECT_EQ(read.data["rate"].size(), 3u);

  // The same body again. The clash is found on the normalised name, which is the one the message
  // quotes, and the refusal still carries a data object with a null rate list and a zero meter
  // count.
  auto dup = Env(As("alice", "POST", "/tariff/create", body.dump()));
  EXPECT_EQ(dup.status, 400);
  EXPECT_EQ(dup.code, 300);
  EXPECT_EQ(dup.msg, "failed to create new tariff: tariff NEW1 already exists");
  EXPECT_EQ(dup.data, (Json{{"rate", nullptr}, {"meter_count", 0}}));

  struct Case {
    Json change;
    int code;
    std::string msg;
  };
  const Case cases[] = {
      {{{"type", 300}}, 300, "failed to read POST body"},
      {{{"fixed", 1.5}}, 300, "failed to read POST body"},
      {{{"portal", "nowhere"}}, 201, "invalid portal given"},
      {{{"name", ""}}, 201, "tariff name is required"},
      {{{"name", " \t\n"}}, 201, "tariff name is required"},
      {{{"desc", nullptr}}, 201, "tariff description is required"},
      {{{"units", ""}}, 201, "tariff units is required"},
  };
  // Each case starts from the valid body under the unused name OTHER, so its one change is the
  // only reason to refuse it.
  for (const auto& c : cases) {
    Json b = body;
    b["name"] = "OTHER";
    // Must follow the line that sets OTHER, or the cases with an empty or blank name would have
    // their own name overwritten.
    b.update(c.change);
    // A null desc in the table is only a marker. The key is taken out here, so the request sent
    // lacks the field altogether instead of holding null.
    if (c.change.contains("desc")) b.erase("desc");
    auto r = Env(As("alice", "POST", "/tariff/create", b.dump()));
    EXPECT_EQ(r.status, 400) << c.change;
    EXPECT_EQ(r.code, c.code) << c.change;
    EXPECT_EQ(r.msg, c.msg) << c.change;
  }
  EXPECT_EQ(Env(As("alice", "POST", "/tariff/create", "")).msg, "failed to read POST body");
  // No portal filter, so this also catches a row written under the unknown portal "nowhere". The
  // empty name is included because that is what the blank names would be reduced to.
  EXPECT_EQ(One("SELECT COUNT(*) FROM tariff WHERE tariff IN ('OTHER', '')"), "0");
}

TEST_F(TariffHttpTest, ListAndReadTariffs) {
  auto all = Env(As("alice", "GET", "/tariff/all/get?portal=demo"));
  ASSERT_EQ(all.status, 200);
  // Stops the test when the count is off, since the lines below index up to element 2. The fourth
  // tariff, OTH, belongs to portal other and must not be listed.
  ASSERT_EQ(all.data.size(), 3u);
  EXPECT_EQ(all.data[2]["tariff"], "R_S");  // by muni, then name
  const Json& res = all.data[1];
  EXPECT_EQ(res["tariff"], "RES");
  // RES has two plans in the fixture; the one at 0.7 starts only in a year and is left out.
  EXPECT_EQ(res["rate"].size(), 1u);  // the current plan only
  // Row 1 of demo and row 2 of "*" together: a tariff's charges include the shared ones stored
  // under its name.
  EXPECT_EQ(res["fixed"].size(), 2u);
  EXPECT_EQ(res["fixed"][0]["portal"], "demo");  // the shared row shows the tariff's portal
  EXPECT_EQ(res["kva_fixed"].size(), 2u);
  EXPECT_EQ(res["meter_count"], 1);
  EXPECT_EQ(all.data[0]["tariff"], "COM");
  // COM has no fixed charges, and the key is then absent, not null or an empty list.
  EXPECT_FALSE(all.data[0].contains("fixed"));

  // The search is a pattern, as it always was.
  auto pattern = Env(As("alice", "GET", "/tariff/all/get?portal=demo&searchfor=R_S"));
  ASSERT_EQ(pattern.status, 200);
  // In a SQL pattern "_" stands for any one character, so R_S matches both "R_S" and "RES" but not
  // "COM".
  EXPECT_EQ(pattern.data.size(), 2u);  // R_S and RES
  auto byMuni = Env(As("alice", "GET", "/tariff/all/get?portal=demo&selectmuni=ingst"));
  // "ingst" is found in the middle of "Kingston", so the municipality filter matches a part of the
  // name and keeps all three tariffs.
  EXPECT_EQ(byMuni.data.size(), 3u);
  auto none = Env(As("alice", "GET", "/tariff/all/get?portal=demo&searchfor=NOTHING"));
  ASSERT_EQ(none.status, 200);
  // No match is a success with "data" present and null. Both halves matter, since a reply without
  // the key would also leave data null.
  EXPECT_TRUE(none.hasData && none.data.is_null());

  auto future = Env(As("alice", "GET", "/tariff/future/get?portal=demo&tariff=RES"));
  ASSERT_EQ(future.status, 200);
  // Only the plan that starts in a year counts as future; the current one at 0.5 is not in the
  // list.
  EXPECT_EQ(future.data["rate"].size(), 1u);
  EXPECT_EQ(future.data["rate"][0]["rate"], 0.7);
  auto historical = Env(As("alice", "GET", "/tariff/historical/get?portal=demo&tariff=RES"));
  ASSERT_EQ(historical.status, 200);
  // No plan of RES has ended yet. An empty rate list is written as null, not as [].
  EXPECT_TRUE(historical.data["rate"].is_null());

  // A name finds its tariff only when it is that whole name.
  auto literal = Env(As("alice", "GET", "/tariff/current/get?portal=demo&tariff=R%25S"));
  // "%25" decodes to "%", so the name sent is "R%S". As a pattern it would match RES and R_S; as a
  // whole name it matches nothing and is refused, unlike the search above.
  EXPECT_EQ(literal.status, 400);
  EXPECT_EQ(literal.msg, "failid to get tariff information");
  EXPECT_EQ(Env(As("alice", "GET", "/tariff/current/get?portal=demo")).msg, "tariff is required");

  // The future plan's start was computed from NOW() when the fixture ran, so it is read back from
  // the table and written in the form the route parses, with "T" and "Z".
  const std::string start = One("SELECT DATE_FORMAT(startdate, '%Y-%m-%dT%H:%i:%sZ') FROM rateplan "
                                "WHERE rate = 0.7");
  auto dated = Env(As("alice", "GET", "/tariff/all/by-start-date/get?portal=demo&tariff=RES&start_date=" + start));
  ASSERT_EQ(dated.status, 200) << dated.msg;
  // RES has two plans, and the given start must pick the later one, at 0.7 and not 0.5.
  EXPECT_EQ(dated.data["rate"][0]["rate"], 0.7);
  struct Case {
    std::string query;
    int code;
    std::string msg;
  };
  const Case cases[] = {
      {"tariff=RES", 201, "no start data for tariff was specified"},
      {"tariff=RES&start_date=2024-03-10", 201, "failed to parse given start date"},
      {"start_date=" + start, 201, "no tariff specified"},
      {"tariff=NONE&start_date=" + start, 300, "failed getting tariff"},
  };
  // A missing or unreadable parameter gives code 201, while a well-formed request for a tariff
  // that isn't there gives 300. A date without a time of day counts as unreadable.
  for (const auto& c : cases) {
    auto r = Env(As("alice", "GET", "/tariff/all/by-start-date/get?portal=demo&" + c.query));
    EXPECT_EQ(r.status, 400) << c.query;
    EXPECT_EQ(r.code, c.code) << c.query;
    EXPECT_EQ(r.msg, c.msg) << c.query;
  }
}

TEST_F(TariffHttpTest, DeleteAndMoveMeters) {
  // RES still has meter M1, so it is not empty. The same request succeeds at the end of this test,
  // once the meter has moved.
  auto busy = Env(As("alice", "DELETE", "/tariff/delete-empty", R"({"portal":"demo","tariff":"RES"})"));
  EXPECT_EQ(busy.status, 400);
  EXPECT_EQ(busy.code, 300);
  EXPECT_EQ(busy.msg, "failed to delete tariff");
  EXPECT_EQ(Env(As("alice", "DELETE", "/tariff/delete-empty", R"({"portal":"demo"})")).msg,
            "no tariff to delete given");

  // Without from_tariff the source lookup fails before anything moves. The refusal still carries
  // data, the number of meters moved, as 0.
  auto badMove = Env(As("alice", "POST", "/tariff/move-meters", R"({"portal":"demo","to_tariff":"COM"})"));
  EXPECT_EQ(badMove.status, 400);
  EXPECT_EQ(badMove.code, 300);
  EXPECT_EQ(badMove.msg, "failed to lookup tariff : no tariff found");
  EXPECT_EQ(badMove.data, 0);

  auto moved = Env(As("alice", "POST", "/tariff/move-meters",
                      R"({"portal":"demo","from_tariff":"RES","to_tariff":"COM"})"));
  ASSERT_EQ(moved.status, 200) << moved.msg;
  // Counts the meters moved, not those now on the target: COM ends up with M1 and M2, but only M1
  // changed.
  EXPECT_EQ(moved.data, 1);
  // The tariff is stored both with the meter and with its location, and the two must change
  // together. Joining them in one value checks both with one query.
  EXPECT_EQ(One("SELECT CONCAT((SELECT tariff FROM meters WHERE serialnumber = 'M1'), '/', "
                "(SELECT tariff FROM locations WHERE locid = 'L1'))"),
            "COM/COM");
  // The fixture empties life, so this row was written by the move. The arrow is stored as an HTML
  // entity, not as a character.
  EXPECT_EQ(One("SELECT CONCAT_WS('|', login, description) FROM life"), "alice|tariff updated RES &rarr; COM");

  // Depends on the move above, which left RES without meters.
  auto emptied = Env(As("alice", "DELETE", "/tariff/delete-empty", R"({"portal":"demo","tariff":"RES"})"));
  EXPECT_EQ(emptied.status, 200) << emptied.msg;
  EXPECT_FALSE(emptied.hasData);
  EXPECT_EQ(One("SELECT COUNT(*) FROM tariff WHERE portal = 'demo' AND tariff = 'RES'"), "0");
  // Deleting the tariff takes demo's own charge row with it, but the "*" row of the same tariff
  // name stays, since other portals share it.
  EXPECT_EQ(One("SELECT GROUP_CONCAT(portal) FROM tarifffixed WHERE tariff = 'RES'"), "*");
}

TEST_F(TariffHttpTest, FixedAndKvaChargeChanges) {
  // Only the amount differs from the stored row. The coa is there to show that a field the route
  // doesn't change is echoed in the reply but never written.
  const Json fixed = {{"id", 1},           {"portal", "demo"}, {"tariff", "RES"}, {"desc", "Rent"},
                      {"amount", 12.5},    {"comment", "monthly"}, {"coa", "kept out"}};
  auto ok = Env(As("alice", "POST", "/tariff/fixed/update", fixed.dump()));
  ASSERT_EQ(ok.status, 200) << ok.msg;
  EXPECT_EQ(ok.data, fixed);  // the request as it came
  // The amount is the new one, with the column's four decimals, while coa is still the fixture's
  // 4900 and not "kept out".
  EXPECT_EQ(One("SELECT CONCAT_WS('|', amount, coa) FROM tarifffixed WHERE uniq = 1"), "12.5000|4900");
  // The note names only the amount, because the description and the comment were sent back
  // unchanged. It prints six decimals, whatever the scale of the column.
  EXPECT_EQ(One("SELECT description FROM life"),
            "RES updated monthly fixed charge: amount: 10.000000 &rarr; 12.500000");

  struct Case {
    std::string body;
    int code;
    std::string msg;
  };
  const Case cases[] = {
      {"", 300, "failed to read POST body"},
      {R"({"id":1,"portal":"demo","tariff":"RES","taxable":"yes"})", 300, "failed to read POST body"},
      {R"({"id":1,"portal":"nowhere"})", 201, "invalid portal given"},
      {R"({"id":1,"portal":"demo"})", 201, "no tariff specified"},
      {R"({"portal":"demo","tariff":"RES"})", 300, "fixed charge does not exist"},
      {R"({"id":1,"portal":"demo","tariff":"NONE"})", 300, "no tariff found"},
  };
  // The checks run in the order body, portal, tariff, charge. The "nowhere" case lacks a tariff as
  // well, yet the portal is what gets answered.
  for (const auto& c : cases) {
    auto r = Env(As("alice", "POST", "/tariff/fixed/update", c.body));
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.code, c.code) << c.body;
    EXPECT_EQ(r.msg, c.msg) << c.body;
    // Picks the cases that got past the request checks and failed on stored data; those replies
    // carry an empty data object.
    if (c.code == 300 && c.msg != "failed to read POST body") {
      EXPECT_EQ(r.data, Json::object()) << c.body;
    }
  }

  // Sends two of the three levies, to show what becomes of the one left out.
  const Json kva = {{"id", 7},
                    {"portal", "demo"},
                    {"tariff", "RES"},
                    {"voltage", 120},
                    {"phases", 1},
                    {"levy", {{{"desc", "Levy 1"}}, {{"desc", "Street lights"}}}},
                    {"last_mod", "2024-03-10T08:00:00Z"}};
  auto k = Env(As("alice", "POST", "/tariff/kva-fixed/update", kva.dump()));
  ASSERT_EQ(k.status, 200) << k.msg;
  EXPECT_EQ(k.data["last_mod"], "2024-03-10T08:00:00Z");
  // The list is filled up to three entries, one for each description column, however few were
  // sent.
  EXPECT_EQ(k.data["levy"].size(), 3u);
  // A levy left out is cleared, not kept: "Levy 3" is gone. The closing "|" shows an empty string,
  // because CONCAT_WS would skip a NULL and its separator. A caller must therefore send all three
  // levies to keep them.
  EXPECT_EQ(One("SELECT CONCAT_WS('|', l2desc, l3desc) FROM kvafixed WHERE uniq = 7"), "Street lights|");
  const Case kvaCases[] = {
      {R"({"id":7,"portal":"demo","tariff":"RES","phases":40000})", 300, "failed to read POST body"},
      {R"({"id":7,"portal":"demo","tariff":"RES","last_mod":"yesterday"})", 300, "failed to read POST body"},
      {R"({"id":0,"portal":"demo","tariff":"RES"})", 300, "kVa fixed charge does not exist"},
  };
  // A number out of range or a date that can't be parsed fails while the body is read, so it gets
  // the same answer as a broken body. An id of 0 is readable and fails only at the lookup.
  for (const auto& c : kvaCases) {
    auto r = Env(As("alice", "POST", "/tariff/kva-fixed/update", c.body));
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.code, c.code) << c.body;
    EXPECT_EQ(r.msg, c.msg) << c.body;
  }
  // Repeats the last case to look at its data: a blank charge with three empty levies and the year
  // 1 date that stands for an unset time.
  auto missing = Env(As("alice", "POST", "/tariff/kva-fixed/update", R"({"id":0,"portal":"demo","tariff":"RES"})"));
  EXPECT_EQ(missing.data, (Json{{"levy", {Json::object(), Json::object(), Json::object()}},
                                {"last_mod", "0001-01-01T00:00:00Z"}}));
}

TEST_F(TariffHttpTest, TenancyGuard) {
  // alice acts in portal demo only: naming portal other is answered like a
  // portal that does not exist, and nothing changes.
  struct Case {
    std::string method, target, body;
  };
  // The requests name things that do exist in portal other, such as tariff OTH and fixed charge 3,
  // so a guard that let one through would show up as a success or a changed row, not as a plain
  // "not found".
  const Case cases[] = {
      {"GET", "/tariff/all/get?portal=other", ""},
      {"GET", "/tariff/current/get?portal=other&tariff=OTH", ""},
      {"GET", "/tariff/historical/get?portal=other&tariff=OTH", ""},
      {"GET", "/tariff/future/get?portal=other&tariff=OTH", ""},
      {"GET", "/tariff/all/by-start-date/get?portal=other&tariff=OTH&start_date=2020-01-01T00:00:00Z", ""},
      {"POST", "/tariff/create", R"({"portal":"other","name":"X","desc":"x","units":"kWh"})"},
      {"DELETE", "/tariff/delete-empty", R"({"portal":"other","tariff":"OTH"})"},
      {"POST", "/tariff/move-meters", R"({"portal":"other","from_tariff":"OTH","to_tariff":"OTH"})"},
      {"POST", "/tariff/fixed/update", R"({"id":3,"portal":"other","tariff":"OTH","desc":"mine"})"},
      {"POST", "/tariff/kva-fixed/update", R"({"id":3,"portal":"other","tariff":"OTH"})"},
  };
  for (const auto& c : cases) {
    auto r = Env(As("alice", c.method, c.target, c.body));
    EXPECT_EQ(r.status, 400) << c.target;
    // The same code and text as for "nowhere" in the other tests, so the reply doesn't reveal that
    // portal other exists.
    EXPECT_EQ(r.code, 201) << c.target;
    EXPECT_EQ(r.msg, "invalid portal given") << c.target;
  }
  // One count covers two cases: creating X would make it 2 and deleting OTH, which has no meters,
  // would make it 0.
  EXPECT_EQ(One("SELECT COUNT(*) FROM tariff WHERE portal = 'other'"), "1");
  EXPECT_EQ(One("SELECT description FROM tarifffixed WHERE uniq = 3"), "Theirs");
  // root of portal "*" and the system user act in any portal.
  EXPECT_EQ(As("root", "GET", "/tariff/current/get?portal=other&tariff=OTH").status, 200);
  EXPECT_EQ(As("system", "GET", "/tariff/current/get?portal=other&tariff=OTH").status, 200);

  // The shared "*" rows reach every portal: a user of one portal cannot
  // change them, root and the system user can.
  const Json shared = {{"id", 2}, {"portal", "demo"}, {"tariff", "RES"}, {"desc", "Shared"}, {"amount", 6}};
  // The body names portal demo, where alice may act, so the portal check passes. The refusal comes
  // from the portal stored with row 2.
  auto refused = Env(As("alice", "POST", "/tariff/fixed/update", shared.dump()));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.code, 300);
  EXPECT_EQ(refused.msg, "fixed charge 2 is shared by every portal and can only be changed by the system user or "
                         "a user of portal \"*\"");
  auto kvaRefused = Env(As("alice", "POST", "/tariff/kva-fixed/update",
                           R"({"id":8,"portal":"demo","tariff":"RES","voltage":240})"));
  EXPECT_EQ(kvaRefused.status, 400);
  // Each table gives one row by its uniq, so the join without a condition yields a single row and
  // shows both charges at once, here unchanged.
  EXPECT_EQ(One("SELECT CONCAT(f.amount, '/', k.voltage) FROM tarifffixed f, kvafixed k WHERE f.uniq = 2 AND k.uniq = 8"),
            "5.0000/120");
  // Exactly the body alice was refused with, so only the user decides the outcome.
  EXPECT_EQ(As("root", "POST", "/tariff/fixed/update", shared.dump()).status, 200);
  // All three levies are sent although only the voltage changes, since those left out would be
  // emptied.
  EXPECT_EQ(As("system", "POST", "/tariff/kva-fixed/update",
               R"({"id":8,"portal":"demo","tariff":"RES","voltage":240,"phases":1,"levy":[{"desc":"Levy 1"},)"
               R"({"desc":"Levy 2"},{"desc":"Levy 3"}]})")
                .status,
            200);
  EXPECT_EQ(One("SELECT CONCAT(f.amount, '/', k.voltage) FROM tarifffixed f, kvafixed k WHERE f.uniq = 2 AND k.uniq = 8"),
            "6.0000/240");
}

TEST_F(TariffHttpTest, RatePlanAndFuelChargeRequestsAreCheckedInOrder) {
  struct Case {
    std::string what, method, target, body;
    int status;
    std::string reply;
  };
  // Builds the exact reply text, with the keys in this order and no data key. The message goes in
  // unescaped, so it must not hold a quote or a backslash.
  auto refusal = [](int code, const std::string& msg) {
    return R"({"error":)" + std::to_string(code) + R"(,"error_message":")" + msg + R"("})";
  };
  const std::string unreadable = refusal(300, "failed to read POST body");
  const std::string badPortal = refusal(201, "invalid portal given");
  // A piece of JSON without outer braces or commas, spliced into the bodies below; the text around
  // it has to supply both.
  const std::string plan = R"("service":"Electricity","tier":"1","rate":0.8,"units":"kWh")";
  // 2099 lies far beyond the fixture's plans, so a case that uses it can't be refused for
  // overlapping one of them.
  const std::string start = R"("start_date":"2099-01-01T00:00:00Z")";
  // Eighteen months from now is inside the fixture's future plan, which runs from month 12 to
  // month 24.
  const std::string inFuture =
      One("SELECT DATE_FORMAT(NOW() + INTERVAL 18 MONTH, '%Y-%m-%dT%H:%i:%sZ')");
  // Many rows hold more than one error, and the reply shows which is found first: the "nope" body
  // has no start either, but the portal is answered. 9223372036854775808 is 2^63, one more than a
  // signed 64-bit integer holds. "%2B" decodes to "+", and a signed id is accepted as a number, so
  // that row gets as far as the lookup and answers 500 instead of 400.
  const Case cases[] = {
      {"an empty body", "POST", "/tariff/future/create", "", 400, unreadable},
      {"a date without a time", "POST", "/tariff/future/create",
       R"({"portal":"demo","tariff":"RES","start_date":"2024-03-10"})", 400, unreadable},
      {"a rate as text", "POST", "/tariff/current/update", R"({"portal":"demo","rate":"1"})", 400, unreadable},
      {"an unknown portal", "POST", "/tariff/future/create", R"({"portal":"nope","tariff":"RES"})", 400, badPortal},
      {"no tariff", "POST", "/tariff/current/update", R"({"portal":"demo",)" + start + "}", 400,
       refusal(201, "no tariff specified")},
      {"no start", "POST", "/tariff/future/create",
       R"({"portal":"demo","tariff":"RES","end_date":"2099-02-01T00:00:00Z"})", 400,
       refusal(201, "no start time specified")},
      {"a time-of-use tier", "POST", "/tariff/future/create",
       R"({"portal":"demo","tariff":"RES",)" + start + R"(,"service":"Electricity","tier":"T1"})", 400,
       refusal(300, "failed creating rate plans")},
      {"no service", "POST", "/tariff/future/create", R"({"portal":"demo","tariff":"RES",)" + start + R"(,"tier":"1"})",
       400, refusal(300, "failed creating rate plans")},
      {"an end equal to the start", "POST", "/tariff/future/create",
       R"({"portal":"demo","tariff":"RES",)" + start + R"(,"end_date":"2099-01-01T00:00:00Z",)" + plan + "}", 400,
       refusal(300, "failed creating rate plans")},
      {"a tariff the portal lacks", "POST", "/tariff/future/create",
       R"({"portal":"demo","tariff":"OTH",)" + start + "," + plan + "}", 400,
       refusal(300, "failed creating rate plans")},
      // RES has a future "1" plan from a year on to two years on.
      {"a window over the future plan", "POST", "/tariff/future/create",
       R"({"portal":"demo","tariff":"RES","start_date":")" + inFuture + R"(",)" + plan + "}", 400,
       refusal(300, "failed creating rate plans")},
      {"a plan that is not current", "POST", "/tariff/current/update",
       R"({"id":999,"portal":"demo","tariff":"RES",)" + start + "," + plan + "}", 400,
       refusal(300, "failed updating rate plan")},
      {"a removal without a portal", "DELETE", "/tariff/historical/delete?tariff=RES&rateplan=1", "", 400, badPortal},
      {"a plan id of letters", "DELETE", "/tariff/historical/delete?portal=demo&tariff=RES&rateplan=abc", "", 400,
       refusal(201, "invalid rateplan ID given")},
      {"no plan id", "DELETE", "/tariff/historical/delete?portal=demo&tariff=RES", "", 400,
       refusal(201, "invalid rateplan ID given")},
      {"a plan id with a fraction", "DELETE", "/tariff/historical/delete?portal=demo&tariff=RES&rateplan=1.5", "",
       400, refusal(201, "invalid rateplan ID given")},
      {"a plan id beyond 64 bits", "DELETE",
       "/tariff/historical/delete?portal=demo&tariff=RES&rateplan=9223372036854775808", "", 400,
       refusal(201, "invalid rateplan ID given")},
      {"a plan id no plan has", "DELETE", "/tariff/historical/delete?portal=demo&tariff=RES&rateplan=%2B999999", "",
       500,
       refusal(300, "failed to delete rateplan: failed to get rate plan matching the given ID: query failed: sql: no "
                    "rows in result set")},
      {"future plans of a tariff the portal lacks", "DELETE", "/tariff/future/delete?portal=demo&tariff=OTH", "",
       400, refusal(300, "failed to delete future rates: failed to get tariff information: no tariff found")},
      {"an average without fuel charges", "GET", "/tariff/fuel-charge/all-tariffs-avg?portal=demo", "", 400,
       refusal(300, "failed to fetch fuel charge for tariff")},
      {"an average for no portal", "GET", "/tariff/fuel-charge/all-tariffs-avg", "", 400, badPortal},
      {"a change type in another case", "POST", "/tariff/fuel-charge/update-all-tariffs",
       R"({"portal":"demo","type":"SetPrice","amt":1})", 400, refusal(201, "invalid adjustemnt type given")},
      {"an amount as text", "POST", "/tariff/fuel-charge/update-all-tariffs",
       R"({"portal":"demo","type":"setprice","amt":"1"})", 400, unreadable},
      {"a change for no portal", "POST", "/tariff/fuel-charge/update-all-tariffs", R"({"type":"setprice"})", 400,
       badPortal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Taken anew for each case, so a change is blamed on the request that made it and not on every
    // case after it.
    const auto before = testing::SnapshotTables(srv_->db());
    auto r = As("alice", c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    // Compares the raw text, not parsed JSON, so the key order and the absence of a data key are
    // checked too.
    EXPECT_EQ(r.body, c.reply);
    EXPECT_EQ(testing::ChangedTables(before, testing::SnapshotTables(srv_->db())), std::vector<std::string>{});
  }
  // The first entry is spelled out as a std::pair to give the list its element type; the plain
  // braces after it convert to that type.
  for (const auto& [method, path] : {std::pair{"GET", "/tariff/future/create"}, {"GET", "/tariff/current/update"},
                                     {"POST", "/tariff/historical/delete"}, {"GET", "/tariff/future/delete"},
                                     {"POST", "/tariff/fuel-charge/all-tariffs-avg"},
                                     {"GET", "/tariff/fuel-charge/update-all-tariffs"}}) {
    auto r = As("alice", method, path);
    EXPECT_EQ(r.status, 405) << method << " " << path;
    // 7 is the length of "Method " with its blank, so for GET the first 10 characters must read
    // "Method GET".
    EXPECT_EQ(r.body.substr(0, 7 + std::string(method).size()), std::string("Method ") + method) << path;
  }
}

TEST_F(TariffHttpTest, ScheduleChangeAndRemovePlans) {
  // A fuel charge from a past start without an end: twenty years on at the
  // start's offset, and the note names the user, not the body's login.
  auto made = Env(As("alice", "POST", "/tariff/future/create",
                     R"({"portal":"demo","tariff":"RES","login":"mallory","start_date":"2024-03-10T08:00:00+02:00",)"
                     R"("service":"Electricity","tier":"A","rate":1.5,"units":"kWh"})"));
  // The plan made here is the only tier A one in portal demo, and the average and the price
  // changes below rely on that.
  ASSERT_EQ(made.status, 200) << made.msg;
  ASSERT_TRUE(made.data.is_array() && made.data.size() == 1) << made.data;
  EXPECT_GT(made.data[0].value("id", 0), 0);
  // Times are answered in UTC: 08:00 at +02:00 is 06:00Z. The end keeps the same hour, twenty
  // years later.
  EXPECT_EQ(made.data[0]["start_date"], "2024-03-10T06:00:00Z");
  EXPECT_EQ(made.data[0]["end_date"], "2044-03-10T06:00:00Z");
  EXPECT_EQ(One("SELECT CONCAT(login, '/', account) FROM life"), "alice/alice");

  // The average carries only the rate.
  auto avg = Env(As("alice", "GET", "/tariff/fuel-charge/all-tariffs-avg?portal=demo"));
  ASSERT_EQ(avg.status, 200);
  // The mean of a single fuel charge is its own rate, 1.5; the tier 1 plans at 0.5 and 0.9 don't
  // enter into it. The other fields hold their unset values, the dates as year 1.
  EXPECT_EQ(avg.data, Json::parse(R"({"rate":1.5,"start_date":"0001-01-01T00:00:00Z","end_date":)"
                                  R"("0001-01-01T00:00:00Z","last_mod":"0001-01-01T00:00:00Z","usage_base_start":0})"));
  // "setprice" without an amount (absent or null) is refused and changes
  // nothing; an explicit 0 sets 0.
  for (const char* body : {R"({"portal":"demo","type":"setprice"})", R"({"portal":"demo","type":"setprice","amt":null})"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(As("alice", "POST", "/tariff/fuel-charge/update-all-tariffs", body).body,
              R"({"error":201,"error_message":"no fuel charge amount (amt) given to set"})");
    // Still the rate it was created with: a missing amount must not be taken for 0, which would
    // wipe out the price.
    EXPECT_EQ(One("SELECT rate FROM rateplan WHERE tier = 'A'"), "1.500000");
  }
  // The key is written "AMT" and still read as the amount, so key names match in any case. The
  // value of type does not: "SetPrice" is refused in the test above.
  auto set = Env(As("alice", "POST", "/tariff/fuel-charge/update-all-tariffs",
                    R"({"portal":"demo","type":"setprice","AMT":0})"));
  EXPECT_EQ(set.status, 200);
  EXPECT_FALSE(set.hasData);
  EXPECT_EQ(One("SELECT rate FROM rateplan WHERE tier = 'A'"), "0.000000");

  // The current plan sent back as stored changes nothing.
  const std::string id = One("SELECT uniq FROM rateplan WHERE tariff = 'RES' AND tier = '1' AND startdate < NOW()");
  // The end was computed from NOW() by the fixture, so it has to be read back; a guessed value
  // would count as a change.
  const std::string end = One("SELECT DATE_FORMAT(enddate, '%Y-%m-%dT%H:%i:%sZ') FROM rateplan WHERE uniq = " + id);
  const std::string lifeRows = One("SELECT COUNT(*) FROM life");
  // Every field repeats what is stored, and the id is put in without quotes because it is a JSON
  // number.
  auto same = Env(As("alice", "POST", "/tariff/current/update",
                     R"({"id":)" + id + R"(,"portal":"demo","tariff":"RES","start_date":"2020-01-01T00:00:00Z",)"
                     R"("end_date":")" + end + R"(","service":"Electricity","tier":"1","rate":0.5,"units":"kWh"})"));
  ASSERT_EQ(same.status, 200) << same.msg;
  EXPECT_EQ(same.data["id"], std::stoll(id));
  EXPECT_EQ(same.data["end_date"], end);
  // The note count is the same as before the request, so an update without a difference leaves no
  // note. Earlier steps already wrote notes, hence the comparison with a saved count and not with
  // 0.
  EXPECT_EQ(One("SELECT COUNT(*) FROM life"), lifeRows);

  // A current plan is not removed; the future plans are, all together.
  auto current = As("alice", "DELETE", "/tariff/historical/delete?portal=demo&tariff=RES&rateplan=" + id);
  // The request is well formed and the plan exists, so this gets 500, whereas a malformed plan id
  // gets 400.
  EXPECT_EQ(current.status, 500);
  EXPECT_EQ(current.body,
            R"({"error":300,"error_message":"failed to delete rateplan: can not remove current or future rate plans"})");
  EXPECT_EQ(As("alice", "DELETE", "/tariff/future/delete?portal=demo&tariff=RES").body, R"({"error":0})");
  // Removes the fixture's plan at 0.7. The tier A plan made above has a past start and is not
  // among those counted here.
  EXPECT_EQ(One("SELECT COUNT(*) FROM rateplan WHERE tariff = 'RES' AND startdate > NOW()"), "0");
  // COM has no future plans, and removing none is still a success.
  EXPECT_EQ(As("alice", "DELETE", "/tariff/future/delete?portal=demo&tariff=COM").body, R"({"error":0})");
}

}  // namespace
}  // namespace vorla
