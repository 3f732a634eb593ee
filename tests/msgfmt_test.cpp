// Message templates: the language a notice is written in (the customer's,
// even when empty; the portal's only without an account; English as the
// fallback), the template's placeholders and their number and token
// formats, and the tokens body.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "comms/msgfmt/msgfmt.h"
#include "common/timefmt.h"
#include "config/config.h"
#include "database/database.h"
#include "support/testdb.h"

namespace vorla {
namespace {

using msgfmt::Tokens;

// The database is created once for the suite, while gtest builds a new fixture object for every
// test, so only the rows are shared.
class MsgFmtTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dbName_ = testing::UniqueDBName("msgfmt");
    entry_ = testing::CreateTestDatabase(dbName_);
    // Each content row has its own text, so the result tells which row was chosen. There is no
    // French notice, which sends FR1 to English, and onlyfr has no row for NOLANG's empty language
    // or for English.
    testing::RunSQL(dbName_, R"SQL(
      INSERT INTO customers (portal, account, contract, name, defaultlang) VALUES
        ('demo', 'FR1', NULL, 'Fay', 'fr'), ('demo', 'NOLANG', NULL, 'Ned', ''),
        ('demo', 'ES1', 'C-ES1', 'Eva', 'es');
      INSERT INTO content (portal, contentid, lang, content) VALUES
        ('*', 'notice', 'en', 'EN [amount] for [account]'),
        ('*', 'notice', 'es', 'ES [amount]'),
        ('demo', 'notice', '', 'EMPTY-LANG'),
        ('demo', 'notice', 'es', 'ES-DEMO [amount]'),
        ('*', 'onlyfr', 'fr', 'FR only');
    )SQL");
  }
  void SetUp() override {
    auto pool = database::Pool::Open(entry_);
    ASSERT_TRUE(pool) << pool.error().msg;
    pool_ = *pool;
    // If the portal's es were used for NOLANG, the result would be ES-DEMO 5 instead of
    // EMPTY-LANG. The de of other matches no content row, which forces the English fallback.
    cfg_.Portals["demo"].Lang = "es";
    cfg_.Portals["other"].Lang = "de";
    ctx_.cfg = &cfg_;
  }
  static inline std::string dbName_;
  static inline config::Database entry_;
  std::shared_ptr<database::Pool> pool_;
  config::Config cfg_;
  Context ctx_;
};

TEST_F(MsgFmtTest, LanguageAndTemplateChoice) {
  struct Case {
    std::string what, portal, account, tmpl;
    bool ok;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"customer's language missing: English", "demo", "FR1", "notice", true, "EN 5 for FR1"},
      {"customer's empty language, not the portal's", "demo", "NOLANG", "notice", true, "EMPTY-LANG"},
      {"customer's language, portal row first", "demo", "ES1", "notice", true, "ES-DEMO 5"},
      {"contract number finds the customer", "demo", "C-ES1", "notice", true, "ES-DEMO 5"},
      {"no account, shared portal: English", "*", "", "notice", true, "EN 5 for "},
      {"no account: the portal's language", "demo", "", "notice", true, "ES-DEMO 5"},
      {"no account, portal language missing: English", "other", "", "notice", true, "EN 5 for "},
      {"unknown account: no fallback", "demo", "NOPE", "notice", false, ""},
      {"customer of another portal", "other", "FR1", "notice", false, ""},
      {"no template in the language nor English", "demo", "NOLANG", "onlyfr", false, ""},
      {"no such template", "*", "", "missing", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Tokens t;
    t.Portal = c.portal;
    t.Account = c.account;
    t.Amount = "5";
    auto m = msgfmt::FormatTokens(ctx_, *pool_, c.tmpl, t);
    // Stops the test on a mismatch, since the lines below dereference m.
    ASSERT_EQ(m.has_value(), c.ok) << (m ? m->SMS : m.error().msg);
    if (!c.ok) continue;
    EXPECT_EQ(m->SMS, c.want);
    EXPECT_EQ(m->Email, "");
  }
}

// Three placeholders have two sources: a currency text wins when set, otherwise a number is
// printed with two decimals. ToWallet, CurrencyAmt and AvgCurrUsage are still empty here, so
// [unit_amt] shows Units, [wallet] shows UnitAmt and [avg_usage] shows AvgUnitUsage.
TEST(MsgFmtPlaceholders, EveryPlaceholderFilled) {
  Tokens t;
  t.Portal = "demo";
  t.Account = "A1";
  t.SerialNumber = "M1";
  t.Amount = "$5.00";
  t.Units = 12.5;
  t.Unit = "kWh";
  t.UnitAmt = 0;
  t.ETADays = -3;
  t.EstCurrencyAmt = "$1.00";
  t.ArrearsBal = "$7.00";
  t.ToArrears = "$2.00";
  // The nearest binary value to 1.005 lies slightly below it, so two decimals give 1.00 and not
  // 1.01.
  t.AvgUnitUsage = 1.005;
  const auto data = msgfmt::parseMsgData(t, nullptr);
  struct Case {
    std::string text, want;
  };
  // Names match by exact case; an unknown name, a lone bracket or an unset start date leaves the
  // text as written. In [[portal]] only the inner pair is replaced.
  const std::vector<Case> cases = {
      {"[portal]/[account]/[serial_number]", "demo/A1/M1"},
      {"[amount] [amt]", "$5.00 $5.00"},
      {"[unit_amt] [units]", "12.50 kWh"},
      {"[wallet]", "0.00"},
      {"[eta_days]", "-3"},
      {"[curr_wallet] [arrears] [arrears_balance]", "$1.00 $2.00 $7.00"},
      {"[avg_usage]", "1.00"},
      {"[sts_token]", "    "},
      {"[start_date]", "[start_date]"},
      {"[Amount] [nothing] [", "[Amount] [nothing] ["},
      {"[[portal]]", "[demo]"},
  };
  for (const auto& c : cases) EXPECT_EQ(msgfmt::Format(c.text, data), c.want) << c.text;

  // The currency texts now take over: [unit_amt] goes from 12.50 to $3.00 although Units is still
  // 12.5.
  t.ToWallet = "$3.00";
  t.CurrencyAmt = "$9.00";
  t.AvgCurrUsage = "$0.50";
  t.StartDate = *timefmt::ParseRFC3339("2023-05-09T10:00:00Z");
  t.Portal = "[account]";  // a value is inserted as it stands
  const auto more = msgfmt::parseMsgData(t, nullptr);
  EXPECT_EQ(msgfmt::Format("[unit_amt] [wallet] [avg_usage] [start_date] [portal]", more),
            "$3.00 $9.00 $0.50 2023-05-09 [account]");
}

// A token is laid out as at least five groups of four joined by spaces, with missing groups left
// empty. So 123456 gives 1234, 56 and three trailing spaces, and an empty token gives four spaces.
// A dash between two tokens gets a space on each side.
TEST(MsgFmtPlaceholders, TokenGroups) {
  struct Case {
    std::string token, want;
  };
  const std::vector<Case> cases = {
      {"", "    "},
      {"12345678901234567890", "1234 5678 9012 3456 7890"},
      {"12345678901234567890-09876543210987654321", "1234 5678 9012 3456 7890 - 0987 6543 2109 8765 4321"},
      {"123456", "1234 56   "},
      {"1234567890123456789012345", "1234 5678 9012 3456 7890 1234 5"},  // longer: grouped further
  };
  for (const auto& c : cases) EXPECT_EQ(msgfmt::formatSTStoken(c.token), c.want) << c.token;
}

TEST(MsgFmtPlaceholders, TokensBody) {
  // The capital in Account is accepted, and the unknown key x is skipped.
  auto t = msgfmt::DecodeTokens(
      R"({"portal":"demo","Account":"A1","units":2,"eta_days":4,"start_date":"2023-05-09T00:00:00Z","sts_token":"1","x":[1]})");
  ASSERT_TRUE(t) << t.error().msg;
  EXPECT_EQ(t->Portal, "demo");
  EXPECT_EQ(t->Account, "A1");
  EXPECT_EQ(t->Units, 2);
  EXPECT_EQ(t->ETADays, 4);
  EXPECT_FALSE(database::IsZero(t->StartDate));
  // One bad field fails the whole body: text is not converted to a number, days must be whole, and
  // the top level must be an object.
  for (const char* bad : {R"({"units":"2"})", R"({"eta_days":1.5})", R"({"portal":3})",
                          R"({"start_date":"yesterday"})", "[1]", "not json"}) {
    EXPECT_FALSE(msgfmt::DecodeTokens(bad)) << bad;
  }
}

}  // namespace
}  // namespace vorla
