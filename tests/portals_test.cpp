// Portals, the account/location/arrears look-ups and trinity linking against
// a real MariaDB server.
#include <gtest/gtest.h>

#include <sstream>

#include "common/timefmt.h"
#include "config/config.h"
#include "database/database.h"
#include "database/lookups.h"
#include "database/portals.h"
#include "database/trinity.h"
#include "support/testdb.h"

namespace {

namespace db = vorla::database;
using vorla::Context;

// The static is filled on the first call, so the tests in this program share one database and rows
// from an earlier test are still there for a later one. Portal names and serial numbers therefore
// have to differ between tests, as tp, fp and rp do below.
const vorla::config::Database& Entry() {
  static const vorla::config::Database e =
      vorla::testing::CreateTestDatabase(vorla::testing::UniqueDBName("portals"));
  return e;
}

// Takes a script, so one call may hold several statements separated by semicolons.
void SQL(const std::string& sql) { vorla::testing::RunSQL(Entry().Name, sql); }

// Keeps one pool per time zone for the life of the program. On a failed open it records a test
// failure and returns null, so a caller has to ASSERT the pointer before using it.
std::shared_ptr<db::Pool> Pool(const std::string& zone = "UTC") {
  static std::map<std::string, std::shared_ptr<db::Pool>> pools;
  // For a new zone operator[] inserts a null entry, and the reference lets the code below fill it
  // in place. A failed open leaves it null, so the next call tries again.
  auto& p = pools[zone];
  if (!p) {
    // Works on a copy, because Entry() is shared and const. The zone alone changes, so pools of
    // different zones see the same rows.
    auto e = Entry();
    e.TimeZone = zone;
    auto opened = db::Pool::Open(e);
    // ASSERT_* returns from the function without a value and cannot be used in one that returns a
    // pointer, hence ADD_FAILURE.
    if (!opened) ADD_FAILURE() << opened.error().msg;
    else p = *opened;
  }
  return p;
}

// Puts a bound value into the form Recorder stores. Strings get quotes, so the text 'NULL' stays
// distinct from a real NULL and an empty string shows as ''. Integers are bare, and other types
// become a question mark.
std::string Text(const db::Value& v) {
  if (std::holds_alternative<std::nullptr_t>(v)) return "NULL";
  if (auto* s = std::get_if<std::string>(&v)) return "'" + *s + "'";
  if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  return "?";
}

// Records every statement on its way to the real handle, and can fail the
// n-th one.
class Recorder : public db::Database {
 public:
  // The handle is borrowed and must outlive the recorder. With a null handle, statements are still
  // recorded but answered with an empty success, which lets a test check that nothing was sent.
  explicit Recorder(db::Database* inner) : inner_(inner) {}
  std::vector<std::string> calls;
  // Zero-based index into calls. The default -1 matches no index, so nothing fails. The count runs
  // over the recorder's whole life and does not restart when failAt is changed.
  int failAt = -1;

  vorla::Result<db::ExecResult> ExecArgs(const Context& ctx, std::string_view sql,
                                         const std::vector<db::Value>& args) override {
    // Recording comes first, so a statement made to fail is in calls too although it never reaches
    // the real handle.
    if (Record(sql, args)) return vorla::Fail("injected");
    if (!inner_) return db::ExecResult{};
    return inner_->ExecArgs(ctx, sql, args);
  }
  vorla::Result<db::Rows> QueryArgs(const Context& ctx, std::string_view sql,
                                    const std::vector<db::Value>& args) override {
    if (Record(sql, args)) return vorla::Fail("injected");
    if (!inner_) return db::Rows{};
    return inner_->QueryArgs(ctx, sql, args);
  }
  // Answers false even when inner_ is a transaction, as in the Trinity tests, so code that asks is
  // told it runs outside one.
  bool InTx() const override { return false; }
  // With no handle there is no commit to wait for, so the callback runs at once.
  void AfterCommit(std::function<void()> fn) override {
    if (inner_) inner_->AfterCommit(std::move(fn));
    else fn();
  }
  const date::time_zone* Zone() const override { return inner_ ? inner_->Zone() : nullptr; }

 private:
  // Appends the statement with its arguments, such as "SELECT ... | 'OWN-LOC'", and returns true
  // when it is the one to fail. The index is taken after the push: the first call gives size 1,
  // index 0, and so matches failAt 0.
  bool Record(std::string_view sql, const std::vector<db::Value>& args) {
    std::string c(sql);
    for (const auto& a : args) c += " | " + Text(a);
    calls.push_back(c);
    return static_cast<int>(calls.size()) - 1 == failAt;
  }
  db::Database* inner_;
};

// Gives the columns different values, so that two of them swapped in the read would show up.
// Groups 2, 4 and 5 and postmnysymbol are NULL to show how gaps come out.
const char* kFullPortal =
    "INSERT INTO portals (uniq, portal, portalname, header, subheader, footer, welcomepage, theme, "
    "group1name, group2name, group3name, group4name, group5name, group6name, color1a, color1b, color2a, color2b, "
    "vcname, created, lastmod, mnytext, mnysymbol, mnyplace, premnysymbol, postmnysymbol, contact, defaultsgc, "
    "stsmode, taxperc, payinfomodule, receiptmodule, receiptheader, dailyinterest, taxabbrev) VALUES "
    "(7, 'full', 'Full Portal', 'Head', 'Sub', 'Foot', 'welcome.html', 'dark', "
    "'North', NULL, 'South', NULL, NULL, 'West', '#1a', '#1b', '#2a', '#2b', "
    "'VendCard', '2023-06-01 10:00:00', '2024-01-15 07:00:00', 'JMD', '$', 'before', 'J', NULL, 'ops@example.com', "
    "'600727', 'sts', 16.5, 'payinfo', 'receipt', 'Thank you', 0.05, 'GCT')";

TEST(GetPortal, ReadsEveryColumn) {
  SQL(kFullPortal);
  // Jamaica is at UTC-5 all year, so the June and the January time both print with -05:00. The
  // stored 10:00:00 is taken as local time and keeps its clock reading.
  auto jam = Pool("America/Jamaica");
  ASSERT_TRUE(jam);
  auto p = db::GetPortal(Context{}, *jam, "full");
  ASSERT_TRUE(p) << p.error().msg;
  EXPECT_EQ(p->Portal, "full");
  EXPECT_EQ(p->Name, "Full Portal");
  // Groups counts from zero: group1name is Groups[0] and group6name is Groups[5]. A NULL name
  // keeps its place as nullopt, so the later groups do not move up.
  EXPECT_EQ(p->Groups[0], "North");
  EXPECT_EQ(p->Groups[1], std::nullopt);
  EXPECT_EQ(p->Groups[5], "West");
  // The colour arrays go by letter, not by number: ColorA holds color1a and color2a, ColorB holds
  // color1b and color2b.
  EXPECT_EQ(p->ColorA, (std::array<std::string, 2>{"#1a", "#2a"}));
  EXPECT_EQ(p->ColorB, (std::array<std::string, 2>{"#1b", "#2b"}));
  EXPECT_EQ(p->Currency.MnyTxt, "JMD");
  EXPECT_EQ(p->Currency.PostMnySymbol, std::nullopt);
  EXPECT_EQ(p->Contact, "ops@example.com");
  EXPECT_DOUBLE_EQ(p->TaxPerc, 16.5);
  EXPECT_DOUBLE_EQ(p->DailyInterest, 0.05);

  // Compares the exact text, so key names and key order are fixed too. NULL groups stay as null to
  // keep their positions, while the NULL postmnysymbol leaves its key out.
  EXPECT_EQ(db::ToJson(*p, jam->Zone()).dump(),
            R"({"portal":"full","name":"Full Portal","header":"Head","sub_header":"Sub","footer":"Foot",)"
            R"("welcome_page":"welcome.html","theme":"dark","groups":["North",null,"South",null,null,"West"],)"
            R"("color_a":["#1a","#2a"],"color_b":["#1b","#2b"],"vc_name":"VendCard",)"
            R"("created":"2023-06-01T10:00:00-05:00","last_mod":"2024-01-15T07:00:00-05:00",)"
            R"("currency":{"mny_txt":"JMD","mny_symbol":"$","mny_place":"before","pre_mny_symbol":"J"},)"
            R"("contact":"ops@example.com","default_sgc":"600727","sts_mode":"sts","tax_perc":16.5,)"
            R"("pay_info_module":"payinfo","receipt_module":"receipt","receipt_header":"Thank you",)"
            R"("daily_interest":0.05,"tax_abbrev":"GCT"})");

  // The log form differs from the JSON one in three ways: the key is subheader instead of
  // sub_header, the currency keys start with money_ instead of mny_, and NULL groups are dropped,
  // leaving three of six.
  EXPECT_EQ(db::LogObject(*p, jam->Zone()).dump(),
            R"({"portal":"full","name":"Full Portal","header":"Head","subheader":"Sub","footer":"Foot",)"
            R"("welcome_page":"welcome.html","theme":"dark","groups":["North","South","West"],)"
            R"("color_a":["#1a","#2a"],"color_b":["#1b","#2b"],"vc_name":"VendCard",)"
            R"("created":"2023-06-01T10:00:00-05:00","last_mod":"2024-01-15T07:00:00-05:00",)"
            R"("currency":{"money_text":"JMD","money_symbol":"$","money_place":"before","pre_money_symbol":"J"},)"
            R"("contact":"ops@example.com","default_sgc":"600727","sts_mode":"sts","tax_perc":16.5,)"
            R"("pay_info_module":"payinfo","receipt_module":"receipt","receipt_header":"Thank you",)"
            R"("daily_interest":0.05,"tax_abbrev":"GCT"})");
}

// Splits the columns into those whose NULL makes the read fail and those whose NULL reads as an
// empty value. Making a column nullable in the reader, or strict, has to move its case to the
// other group.
TEST(GetPortal, NullColumns) {
  // A row with every column at its default, then one column set to NULL.
  struct Case {
    std::string column;
    std::string wantErr;  // empty: the read succeeds
  };
  const Case cases[] = {
      {"portalname", "name \"portalname\": converting NULL to string is unsupported"},
      {"theme", "name \"theme\": converting NULL to string is unsupported"},
      {"color2b", "name \"color2b\": converting NULL to string is unsupported"},
      {"vcname", "name \"vcname\": converting NULL to string is unsupported"},
      {"mnytext", "name \"mnytext\": converting NULL to string is unsupported"},
      {"defaultsgc", "name \"defaultsgc\": converting NULL to string is unsupported"},
      {"taxperc", "name \"taxperc\": converting NULL to float64 is unsupported"},
      {"dailyinterest", "name \"dailyinterest\": converting NULL to float64 is unsupported"},
      {"taxabbrev", "name \"taxabbrev\": converting NULL to string is unsupported"},
      {"header", ""},
      {"subheader", ""},
      {"footer", ""},
      {"welcomepage", ""},
      {"receiptheader", ""},
      {"created", ""},
      {"contact", ""},
  };
  auto pool = Pool();
  ASSERT_TRUE(pool);
  for (const auto& c : cases) {
    const std::string key = "null_" + c.column;
    // The row is inserted first and the column set to NULL afterwards, so the other columns hold
    // their defaults and a failure can come from that one column.
    SQL("INSERT INTO portals (portal) VALUES ('" + key + "'); UPDATE portals SET " + c.column +
        " = NULL WHERE portal = '" + key + "'");
    auto p = db::GetPortal(Context{}, *pool, key);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(p) << c.column << ": " << p.error().msg;
      // Checked for each accepted column, not just the one set to NULL: a default row gives the
      // same empty header, zero time and missing contact as NULL does, so one expected JSON fits
      // these cases.
      EXPECT_EQ(p->Header, "");
      EXPECT_EQ(p->Created, db::ZeroTime());
      EXPECT_EQ(p->Contact, std::nullopt);
      // A sparse portal leaves out its empty texts and zero numbers.
      EXPECT_EQ(db::ToJson(*p, pool->Zone()).dump(),
                R"({"portal":")" + key +
                    R"(","groups":[null,null,null,null,null,null],"color_a":["",""],"color_b":["",""],)"
                    R"("created":"0001-01-01T00:00:00Z","last_mod":"0001-01-01T00:00:00Z","currency":{}})")
          << c.column;
    } else {
      ASSERT_FALSE(p) << c.column;
      // rfind with position 0 matches at the start only, which makes it a prefix test. The column
      // index that follows is left out, so reordering the select list does not break the test.
      EXPECT_EQ(p.error().msg.rfind("failed to parse portal information: sql: Scan error on column index ", 0), 0u)
          << p.error().msg;
      EXPECT_NE(p.error().msg.find(c.wantErr), std::string::npos) << p.error().msg;
    }
  }
  // An absent portal has the same message prefix as a bad column. The error kind NotFound is what
  // lets a caller tell them apart.
  auto missing = db::GetPortal(Context{}, *pool, "no-such-portal");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().msg, "failed to parse portal information: sql: no rows in result set");
  EXPECT_EQ(missing.error().kind, vorla::ErrorKind::NotFound);
}

TEST(Portals, ValidityUniqAndCurrency) {
  // By default MariaDB replaces a 0 inserted into an AUTO_INCREMENT column with the next number.
  // The UPDATE makes sure the row really has uniq 0, whichever way the column is declared.
  SQL("INSERT INTO portals (uniq, portal, mnytext) VALUES (0, 'zero', 'USD');"
      "UPDATE portals SET uniq = 0 WHERE portal = 'zero';"
      "INSERT INTO portals (uniq, portal, mnytext) VALUES (31, 'valid', 'JMD');"
      "INSERT INTO portals (uniq, portal, mnytext) VALUES (32, 'nullcur', NULL)");
  auto pool = Pool();
  ASSERT_TRUE(pool);
  struct Case {
    std::string portal;
    bool valid;
    // Holds the number as text when the look-up succeeds and the error message when it fails.
    std::string uniqOrErr, currency;
  };
  // The row 'zero' can be read and gives uniq 0, yet it is not a valid portal. 'nullcur' is valid
  // and its NULL currency reads as empty text. The currency look-up has no error to return, so an
  // absent portal and an empty name give "" as well.
  const Case cases[] = {
      {"valid", true, "31", "JMD"},
      {"zero", false, "0", "USD"},
      {"nullcur", true, "32", ""},
      {"absent", false, "failed to get portal ID: sql: no rows in result set", ""},
      {"", false, "bad portal name", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(db::IsValidPortal(*pool, c.portal), c.valid) << c.portal;
    auto uniq = db::GetPortalUniq(*pool, c.portal);
    EXPECT_EQ(uniq ? std::to_string(*uniq) : uniq.error().msg, c.uniqOrErr) << c.portal;
    EXPECT_EQ(db::getPortalCurrencyText(Context{}, *pool, c.portal), c.currency) << c.portal;
  }

  // An empty key never reaches the database.
  Recorder untouched(nullptr);
  // A query sent through the null handle would come back as empty rows and could pass for a
  // missing portal, so the test also looks at calls.
  EXPECT_FALSE(db::GetPortalUniq(untouched, ""));
  EXPECT_TRUE(untouched.calls.empty());

  // An unreachable database is no valid portal.
  auto e = Entry();
  e.Host = "/nonexistent/mysqld.sock";
  auto down = db::Pool::Open(e);
  // Opening succeeds although nothing listens at that path. The failure appears in the look-ups,
  // which turn it into false, an empty text and an error.
  ASSERT_TRUE(down);
  EXPECT_FALSE(db::IsValidPortal(**down, "valid"));
  EXPECT_EQ(db::getPortalCurrencyText(Context{}, **down, "valid"), "");
  EXPECT_FALSE(db::GetPortalUniq(**down, "valid"));
}

TEST(Lookups, ByContractLocnameAndArrearsType) {
  // The customers cover an account of another portal, an empty account and a missing contract. The
  // arrears type with portal '%' stands for every portal.
  SQL("INSERT INTO customers (portal, account, contract) VALUES "
      "('pa', 'A-1', 'C-100'), ('pb', 'B-1', 'C-200'), ('pa', '', 'C-300'), ('pa', 'A-2', NULL);"
      "INSERT INTO locations (portal, locid, locname) VALUES ('pa', 'L-1', 'Main Street'), ('pb', 'L-9', 'Far');"
      "INSERT INTO arrearstype (portal, coa, arrearstype) VALUES ('%', '9100', 'CIStransfer'), "
      "('pa', '5000', 'penalty'), ('pb', '6000', 'other')");
  auto pool = Pool();
  ASSERT_TRUE(pool);
  Context ctx;
  struct Case {
    // number is the key searched for: an account or contract, a locid or location name, or a coa,
    // depending on the table of cases.
    std::string portal, number, want;
  };
  // The key may be the account itself or its contract, within the given portal. C-200 belongs to
  // pb, so pa gets "unassigned". C-300 is found but its account is empty, which also gives
  // "unassigned". a-2 matches regardless of case and returns the stored spelling A-2.
  const Case contracts[] = {
      {"pa", "A-1", "A-1"},     {"pa", "C-100", "A-1"},      {"pa", "C-200", "unassigned"},
      {"pb", "C-200", "B-1"},   {"pa", "C-300", "unassigned"}, {"pa", "nothing", "unassigned"},
      {"pa", "a-2", "A-2"},
  };
  for (const auto& c : contracts) {
    auto r = db::lookupByContract(ctx, *pool, c.portal, c.number);
    ASSERT_TRUE(r) << c.number << ": " << r.error().msg;
    EXPECT_EQ(*r, c.want) << c.portal << " " << c.number;
  }
  const Case locations[] = {
      {"pa", "L-1", "L-1"}, {"pa", "Main Street", "L-1"}, {"pa", "Far", "unassigned"}, {"pb", "Far", "L-9"},
  };
  for (const auto& c : locations) {
    auto r = db::lookupByLocname(ctx, *pool, c.portal, c.number);
    ASSERT_TRUE(r) << c.number << ": " << r.error().msg;
    EXPECT_EQ(*r, c.want) << c.portal << " " << c.number;
  }
  // 9100 is found from a portal that has no rows of its own, through the '%' row. 6000 belongs to
  // pb and gives "" for pa. A '%' given as the coa is no wildcard and finds nothing.
  const Case arrears[] = {
      {"pa", "9100", "CIStransfer"}, {"anyportal", "9100", "CIStransfer"}, {"pa", "5000", "penalty"},
      {"pa", "6000", ""},            {"pa", "%", ""},
  };
  for (const auto& c : arrears) EXPECT_EQ(db::arrearsTypeLookup(ctx, *pool, c.portal, c.number), c.want);

  // Failures other than a missing row are reported.
  Recorder failing(pool.get());
  failing.failAt = 0;
  auto a = db::lookupByContract(ctx, failing, "pa", "A-1");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().msg, "failed to lookup account number: injected");
  // The recorder keeps counting: the contract look-up stopped after its failed statement, index 0,
  // so the first statement of the location look-up is index 1.
  failing.failAt = 1;
  auto l = db::lookupByLocname(ctx, failing, "pa", "L-1");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().msg, "failed to get locid for location: injected");
}

TEST(Lookups, PortalOfRecords) {
  SQL("INSERT INTO customers (portal, account) VALUES ('owner1', 'OWN-ACC');"
      "INSERT INTO locations (portal, locid) VALUES ('owner2', 'OWN-LOC');"
      "INSERT INTO meters (portal, serialnumber) VALUES ('owner3', 'OWN-MTR')");
  auto pool = Pool();
  ASSERT_TRUE(pool);
  struct Case {
    std::string account, locid, serial, want;
  };
  // With several keys given, the serial number wins over the location and the location over the
  // account. A later key that finds nothing does not wipe out an earlier find: OWN-ACC with two
  // missing keys still gives owner1.
  const Case cases[] = {
      {"OWN-ACC", "", "", "owner1"},       {"OWN-ACC", "OWN-LOC", "", "owner2"},
      {"OWN-ACC", "OWN-LOC", "OWN-MTR", "owner3"}, {"OWN-ACC", "missing", "missing", "owner1"},
      {"", "", "", ""},                    {"missing", "", "", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(db::getPortal(*pool, c.account, c.locid, c.serial), c.want) << c.account << c.locid << c.serial;
  Recorder rec(pool.get());
  db::getPortal(rec, "", "OWN-LOC", "");
  // Empty keys send no statement, so the location query is the only one recorded.
  EXPECT_EQ(rec.calls, std::vector<std::string>{"SELECT portal FROM locations WHERE locid = ? | 'OWN-LOC'"});
}

// These six texts are compared character by character with what createTrinity sends, so even the
// spacing around the equals signs has to agree with it.
constexpr const char* kMeterAccount = "UPDATE meters SET account=? WHERE portal = ? AND serialnumber = ?";
constexpr const char* kLocAccount = "UPDATE locations SET account=? WHERE portal = ? AND locid = ?";
constexpr const char* kLocSerial = "UPDATE locations SET serialnumber=? WHERE portal = ? AND locid = ?";
constexpr const char* kMeterLocid = "UPDATE meters SET locid=? WHERE portal = ? AND serialnumber = ?";
constexpr const char* kReadTariff = "SELECT tariff, subtariff FROM meters WHERE portal=? AND serialnumber=?";
constexpr const char* kLocTariff = "UPDATE locations SET tariff=?, subtariff=? WHERE portal=? AND locid=?";

// Builds an expected entry in the same form as Recorder::Record, quotes and separator included. A
// change to one has to be made in the other.
std::string Call(const char* sql, std::initializer_list<std::string> args) {
  std::string c = sql;
  for (const auto& a : args) c += " | '" + a + "'";
  return c;
}

TEST(Trinity, StatementsRunForEachAssignedLink) {
  // Both rows have to exist, since the last step reads T1 and S1 from the meter and writes them to
  // the location.
  SQL("INSERT INTO meters (portal, serialnumber, tariff, subtariff) VALUES ('tp', 'M1', 'T1', 'S1');"
      "INSERT INTO locations (portal, locid) VALUES ('tp', 'L1')");
  auto pool = Pool();
  ASSERT_TRUE(pool);
  const std::string U(db::kUnassigned);
  struct Case {
    std::string account, locid, serial;
    std::vector<std::string> want;
  };
  // Account updates need the account and the target both assigned. The serial is written when it
  // is assigned, even with the location 'unassigned' in the WHERE clause, and the locid likewise
  // towards the meter. The tariff is read and copied when locid and serial are both assigned. So
  // A1 with L1 and no meter gives two statements, and all three assigned give six.
  const Case cases[] = {
      {"A1", "L1", "M1",
       {Call(kMeterAccount, {"A1", "tp", "M1"}), Call(kLocAccount, {"A1", "tp", "L1"}),
        Call(kLocSerial, {"M1", "tp", "L1"}), Call(kMeterLocid, {"L1", "tp", "M1"}), Call(kReadTariff, {"tp", "M1"}),
        Call(kLocTariff, {"T1", "S1", "tp", "L1"})}},
      {"A1", "L1", U, {Call(kLocAccount, {"A1", "tp", "L1"}), Call(kMeterLocid, {"L1", "tp", U})}},
      {"A1", U, "M1", {Call(kMeterAccount, {"A1", "tp", "M1"}), Call(kLocSerial, {"M1", "tp", U})}},
      {"A1", U, U, {}},
      {U, U, U, {}},
      {U, "L1", "M1",
       {Call(kLocSerial, {"M1", "tp", "L1"}), Call(kMeterLocid, {"L1", "tp", "M1"}), Call(kReadTariff, {"tp", "M1"}),
        Call(kLocTariff, {"T1", "S1", "tp", "L1"})}},
      // Empty counts as assigned; only the exact lower-case word is skipped.
      {"", U, "M1", {Call(kMeterAccount, {"", "tp", "M1"}), Call(kLocSerial, {"M1", "tp", U})}},
      {"UNASSIGNED", U, U, {}},
      {"A1", "UNASSIGNED", U,
       {Call(kLocAccount, {"A1", "tp", "UNASSIGNED"}), Call(kMeterLocid, {"UNASSIGNED", "tp", U})}},
  };
  for (const auto& c : cases) {
    // Each case runs in its own transaction and is rolled back, so it starts from the same rows
    // whatever the case before it wrote.
    auto tx = db::Begin(Context{}, *pool);
    ASSERT_TRUE(tx);
    Recorder inTx(tx->get());
    auto st = db::createTrinity(Context{}, inTx, "tp", c.account, c.locid, c.serial);
    ASSERT_TRUE(st) << st.error().msg;
    EXPECT_EQ(inTx.calls, c.want) << c.account << "/" << c.locid << "/" << c.serial;
    ASSERT_TRUE((*tx)->Rollback());
  }
}

TEST(Trinity, FailuresAreWrappedByStep) {
  SQL("INSERT INTO meters (portal, serialnumber, tariff, subtariff) VALUES ('fp', 'FM', 'T', 'S');"
      "INSERT INTO locations (portal, locid) VALUES ('fp', 'FL')");
  auto pool = Pool();
  ASSERT_TRUE(pool);
  // want[i] is the error when statement i fails. The first two are alike because the account step
  // sends two updates, one to the meter and one to the location.
  const std::string want[] = {
      "trinity creation from account failed: failed to run query: injected",
      "trinity creation from account failed: failed to run query: injected",
      "trinity creation from meter failed: failed to run query: injected",
      "trinity creation from location failed: failed to run query: injected",
      "failed to sync meter and location tariff information: failed to set tariff information on meter: injected",
      "failed to sync meter and location tariff information: failed to set tariff information on location: failed to "
      "run query: injected",
  };
  // Account, location and meter are all assigned, so the full run has six statements and i reaches
  // each of them.
  for (int i = 0; i < 6; ++i) {
    auto tx = db::Begin(Context{}, *pool);
    ASSERT_TRUE(tx);
    Recorder rec(tx->get());
    rec.failAt = i;
    auto st = db::createTrinity(Context{}, rec, "fp", "FA", "FL", "FM");
    ASSERT_FALSE(st) << i;
    EXPECT_EQ(st.error().msg, want[i]);
    // The failing statement is recorded as well, so i + 1 entries mean that nothing was sent after
    // it.
    EXPECT_EQ(static_cast<int>(rec.calls.size()), i + 1) << "statements ran after a failure";
  }
  // A meter that does not exist cannot give its tariff.
  auto st = db::createTrinity(Context{}, *pool, "fp", "FA", "FL", "NO-METER");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg,
            "failed to sync meter and location tariff information: failed to set tariff information on meter: "
            "sql: no rows in result set");
}

TEST(Trinity, RowsAfterLinking) {
  // The location RL exists in two portals to show that linking one leaves the other alone. RN has
  // a NULL tariff and an empty subtariff.
  SQL("INSERT INTO customers (portal, account) VALUES ('rp', 'RA');"
      "INSERT INTO meters (portal, serialnumber, tariff, subtariff) VALUES ('rp', 'RM', 'Residential', 'R1'), "
      "('rp', 'RN', NULL, ''), ('other', 'OM', 'X', 'Y');"
      "INSERT INTO locations (portal, locid, serialnumber, tariff, subtariff) VALUES "
      "('rp', 'RL', 'OLD', 'old', 'old'), ('rp', 'RK', 'OLD', 'old', 'old'), ('other', 'RL', 'OLD', 'old', 'old')");
  auto pool = Pool();
  ASSERT_TRUE(pool);
  Context ctx;
  // The rows are read back through the pool further down, so the transaction has to have committed
  // by then.
  ASSERT_TRUE(db::WithTx(ctx, *pool, [&](db::Tx& tx) { return db::createTrinity(ctx, tx, "rp", "RA", "RL", "RM"); }));
  ASSERT_TRUE(db::WithTx(ctx, *pool, [&](db::Tx& tx) { return db::createTrinity(ctx, tx, "rp", "RA", "RK", "RN"); }));
  // A serial "unassigned" sets no serial number on the location.
  ASSERT_TRUE(db::createTrinity(ctx, *pool, "other", "OA", "RL", std::string(db::kUnassigned)));

  auto rows = pool->Query(ctx,
                          "SELECT portal, locid, account, serialnumber, tariff, subtariff FROM locations "
                          "WHERE locid IN (?, ?) ORDER BY portal, locid",
                          "RL", "RK");
  ASSERT_TRUE(rows) << rows.error().msg;
  std::vector<std::string> got;
  for (const auto& r : *rows) {
    std::ostringstream line;
    // NULL is spelled out, so it cannot be mistaken for an empty text in the joined line.
    for (size_t i = 0; i < r.size(); ++i) line << (i ? "," : "") << (r.IsNull(i) ? "NULL" : r.Str(i));
    got.push_back(line.str());
  }
  // RK ends in two empty fields: the old tariff was overwritten, and the meter's NULL became an
  // empty text. In portal other the account alone changed, because without a serial neither the
  // serial number nor the tariff is copied.
  EXPECT_EQ(got, (std::vector<std::string>{"other,RL,OA,OLD,old,old", "rp,RK,RA,RN,,", "rp,RL,RA,RM,Residential,R1"}));

  auto meters = pool->Query(ctx, "SELECT serialnumber, account, locid FROM meters WHERE portal = ? ORDER BY 1", "rp");
  ASSERT_TRUE(meters);
  ASSERT_EQ(meters->size(), 2u);
  EXPECT_EQ(meters->rows[0].Str(1) + "," + meters->rows[0].Str(2), "RA,RL");
  EXPECT_EQ(meters->rows[1].Str(1) + "," + meters->rows[1].Str(2), "RA,RK");
  // OM shares the portal of the last link but was not named in it, so it still has its default
  // account and locid.
  auto om = pool->QueryRow(ctx, "SELECT account, locid FROM meters WHERE serialnumber = ?", "OM");
  ASSERT_TRUE(om);
  EXPECT_EQ(om->Str(0) + "," + om->Str(1), "unassigned,unassigned");
}

}  // namespace
