// The reference tables against a real MariaDB: translations that add a
// missing phrase once and count every use, message templates where the
// newest of the portal's own and the shared rows wins, and the units list
// over HTTP.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "database/database.h"
#include "database/reference.h"
#include "support/testdb.h"
#include "support/testserver.h"

namespace vorla {
namespace {

using testing::TestServer;

// Runs the tests here against one server and one database, which are started once for the suite
// and shared through the static srv_. Each test seeds its table with direct SQL, then calls the
// database functions on the server's own pool or sends requests over HTTP, and compares results
// with rows worked out by hand. Rows stay behind between tests, so the tests keep apart by using
// different tables: babel, content and units.
class ReferenceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { srv_ = std::make_unique<TestServer>(testing::UniqueDBName("reference")); }
  static void TearDownTestSuite() { srv_.reset(); }

  // Dereferences srv_, so it is valid only between SetUpTestSuite and TearDownTestSuite.
  static database::Pool& db() { return srv_->db(); }
  // The babel rows of a phrase as "lang|display|counter", ordered by language.
  static std::vector<std::string> BabelRows(const std::string& english) {
    auto rows = db().Query(Context{}, "SELECT lang, display, counter FROM babel WHERE english = ? ORDER BY lang",
                           english);
    EXPECT_TRUE(rows) << rows.error().msg;
    std::vector<std::string> out;
    // A failed EXPECT does not leave the function, so this return keeps the loop from
    // dereferencing a failed result.
    if (!rows) return out;
    // A NULL display is spelled out as "NULL" so that it can be told from an empty string in the
    // comparison.
    for (const auto& r : *rows)
      out.push_back(r.Str(0) + "|" + (r.IsNull(1) ? "NULL" : r.Str(1)) + "|" + r.Str(2));
    return out;
  }
  // A pool whose every statement fails: its database does not exist.
  static std::shared_ptr<database::Pool> DownPool() {
    // Works on a copy of the configuration entry, so the changed name does not reach the server's
    // own settings.
    config::Database e = srv_->env().cfg.Databases["master"];
    e.Name = srv_->dbName() + "_missing";
    // Opening is expected to succeed even without the database; the failure must surface at the
    // first statement.
    auto pool = database::Pool::Open(e);
    EXPECT_TRUE(pool) << pool.error().msg;
    return pool ? *pool : nullptr;
  }

  static inline std::unique_ptr<TestServer> srv_;
};

TEST_F(ReferenceTest, BabelTransAddsAMissingPhraseOnceAndCountsEveryUse) {
  testing::RunSQL(srv_->dbName(), R"SQL(
    INSERT INTO babel (lang, english, display, counter) VALUES
      ('es', 'New arrears issued on account', 'Nuevos atrasos', 4),
      ('fr', 'New arrears issued on account', NULL, 0);
  )SQL");
  const std::string adjusted = "Account wallet balance adjusted";
  const std::string arrears = "New arrears issued on account";
  struct Case {
    const char* what;
    std::string english, lang, want;
    std::vector<std::string> wantRows;  // the phrase's rows afterwards
  };
  // The cases build on each other and must keep this order: the first leaves the "es" counter at
  // 1, the second raises it to 2, and the third adds a row for the empty language while "es" stays
  // at 2. The seeded counter of 4 becomes 5 in the fourth case and is still 5 in the last.
  const std::vector<Case> cases = {
      {"missing phrase: added with itself as the display text", adjusted, "es", adjusted,
       {"es|" + adjusted + "|1"}},
      {"the same phrase again: no second row", adjusted, "es", adjusted, {"es|" + adjusted + "|2"}},
      {"empty language code served the same way", adjusted, "", adjusted,
       {"|" + adjusted + "|1", "es|" + adjusted + "|2"}},
      {"translated phrase", arrears, "es", "Nuevos atrasos", {"es|Nuevos atrasos|5", "fr|NULL|0"}},
      {"NULL display reads as empty and is counted", arrears, "fr", "",
       {"es|Nuevos atrasos|5", "fr|NULL|1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = database::BabelTrans(db(), c.english, c.lang);
    ASSERT_TRUE(got) << got.error().msg;
    EXPECT_EQ(*got, c.want);
    // Compares the rows of every language, so a use counted on the wrong one would show.
    EXPECT_EQ(BabelRows(c.english), c.wantRows);
  }

  auto down = DownPool();
  ASSERT_TRUE(down);
  auto failed = database::BabelTrans(*down, adjusted, "es");
  ASSERT_FALSE(failed);
  // rfind with position 0 can match only at the start, which makes this a prefix test that leaves
  // the database's own wording open.
  EXPECT_EQ(failed.error().msg.rfind("failed to insert new entry to babel: ", 0), 0u) << failed.error().msg;
}

TEST_F(ReferenceTest, MessageTemplateNewestOfPortalAndSharedWins) {
  // The explicit uniq values set the age of the rows. For "bill", shared row 5 beats demo's row 3;
  // for the English "welcome", demo's row 2 beats shared row 1.
  testing::RunSQL(srv_->dbName(), R"SQL(
    INSERT INTO content (uniq, portal, contentid, lang, content, comments) VALUES
      (1, '*', 'welcome', 'en', 'shared welcome', 'c1'),
      (2, 'demo', 'welcome', 'en', 'demo welcome', 'c2'),
      (3, 'demo', 'bill', 'en', 'demo bill', 'c3'),
      (4, 'other', 'bill', 'en', 'other bill', 'c4'),
      (5, '*', 'bill', 'en', 'shared bill', 'c5'),
      (6, '*', 'welcome', 'fr', 'bienvenue', NULL),
      (7, 'demo', 'broken', 'en', NULL, ''),
      (8, '*', 'welcome', 'es', 'bienvenido', '');
  )SQL");
  struct Case {
    const char* what;
    std::string portal, id, lang;
    std::string wantContent, wantComments;  // empty content: the lookup fails
    // Separates a template with no matching row from a row that is found but cannot be read
    // because of a NULL.
    bool wantNotFound = false;
  };
  const std::vector<Case> cases = {
      {"the portal's own row, newer than the shared one", "demo", "welcome", "en", "demo welcome", "c2"},
      {"a portal without its own row gets the shared one", "other", "welcome", "en", "shared welcome", "c1"},
      {"a shared row newer than the portal's own wins", "demo", "bill", "en", "shared bill", "c5"},
      {"another portal's row is never used", "nobody", "bill", "en", "shared bill", "c5"},
      {"language matched exactly", "demo", "welcome", "es", "bienvenido", ""},
      {"template only in other languages", "demo", "welcome", "de", "", "", true},
      {"NULL comments fail the read", "demo", "welcome", "fr", "", "", false},
      {"NULL content fails the read", "demo", "broken", "en", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts from junk in each field, so a field left untouched is caught on success and on
    // failure alike.
    database::Content tmpl{"junk", "junk", "junk", "junk", "junk"};
    auto st = database::FetchMessageTemplate(db(), c.portal, c.id, c.lang, tmpl);
    if (c.wantContent.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().msg.rfind("failed to parse message template information: ", 0), 0u) << st.error().msg;
      EXPECT_EQ(st.error().kind == ErrorKind::NotFound, c.wantNotFound) << st.error().msg;
      EXPECT_EQ(tmpl.Portal + tmpl.ContentID + tmpl.Lang + tmpl.Content + tmpl.Comments, "");
      continue;
    }
    ASSERT_TRUE(st) << st.error().msg;
    // The portal reported is the one asked for, even when the shared row was used: "other" asking
    // for "welcome" gets row 1 but must not see "*".
    EXPECT_EQ(tmpl.Portal, c.portal);
    EXPECT_EQ(tmpl.ContentID, c.id);
    EXPECT_EQ(tmpl.Lang, c.lang);
    EXPECT_EQ(tmpl.Content, c.wantContent);
    EXPECT_EQ(tmpl.Comments, c.wantComments);
  }
}

TEST_F(ReferenceTest, UnitsList) {
  testing::RunSQL(srv_->dbName(), "DELETE FROM units;");
  auto empty = srv_->DoAsSystem("GET", "/units/list");
  EXPECT_EQ(empty.status, 200);
  // With no rows, data is null and not an empty array.
  EXPECT_EQ(empty.body, R"({"error":0,"data":null})");
  EXPECT_EQ(empty.Header("Content-Type"), "application/json; charset=utf-8");

  testing::RunSQL(srv_->dbName(), R"SQL(
    INSERT INTO units (uniq, units, description) VALUES
      (1, 'kWh', 'Kilowatt <hours>'), (2, 'm3', ''), (3, NULL, 'no unit'), (4, 'gal', NULL);
  )SQL");
  auto list = srv_->DoAsSystem("GET", "/units/list");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, R"({"error":0,"data":[{"unit":"kWh","desc":"Kilowatt \u003chours\u003e"},{"unit":"m3"}]})");

  for (const char* method : {"POST", "HEAD", "PUT"}) {
    SCOPED_TRACE(method);
    auto refused = srv_->DoAsSystem(method, "/units/list");
    EXPECT_EQ(refused.status, 405);
    // A reply to HEAD carries no body, so only its status is checked.
    if (std::string(method) != "HEAD") {
      EXPECT_EQ(refused.body, std::string("Method ") + method + " is not allowed\n");
    }
  }
  EXPECT_EQ(srv_->Do("GET", "/units/list").status, 401);

  // Taking the table away makes the query fail while the server keeps running. It is renamed back
  // before the checks, so the shared database is whole again whatever they find.
  testing::RunSQL(srv_->dbName(), "RENAME TABLE units TO units_gone;");
  auto failed = srv_->DoAsSystem("GET", "/units/list");
  testing::RunSQL(srv_->dbName(), "RENAME TABLE units_gone TO units;");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"error":300,"error_message":"failed getting list of supported units"})");
}

}  // namespace
}  // namespace vorla
