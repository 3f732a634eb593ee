/*
 * Stores general-ledger postings in table gl, reads back those of one transaction and renders them
 * as JSON for output or for the log. The single and the multi-row insert share one column list,
 * and the select names the same 17 columns in the same order. That order is repeated by hand in
 * the row reader and in both argument lists, so a column added or moved has to change in all of
 * them together. Reading looks up the portal first, because its currency code is needed to turn
 * the amount columns into Money.
 */
#include "database/gl.h"

#include "common/timefmt.h"
#include "database/keylist.h"
#include "database/money.h"
#include "database/portals.h"

namespace vorla::database {

namespace {

// A macro, because literals are joined at compile time: both constants below get the same column
// list without building a string at run time.
#define INSERT_GL_HEAD                                                                                   \
  "INSERT INTO gl (portal, login, account, created, source, `transaction`, coa, debit, credit, description, " \
  "arrearid, batch, exported, expinvnum, artrans, vendortrans, vendornumber) VALUES "
constexpr const char* kInsertGL = INSERT_GL_HEAD "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// Stops after VALUES; AddGLEntries passes it on with the column count, and the groups of
// placeholders depend on the number of rows.
constexpr const char* kInsertGLHead = INSERT_GL_HEAD;
#undef INSERT_GL_HEAD

constexpr const char* kSelectTransactionGLs =
    "SELECT portal, login, account, created, source, `transaction`, coa, debit, credit, description, "
    "arrearid, batch, exported, expinvnum, artrans, vendortrans, vendornumber "
    "FROM gl WHERE `transaction` = ? AND account = ?";

// Two ways of reading run side by side: the Columns reader moves on one column per call, while row
// is read by fixed index (7 debit, 8 credit, 10 arrearid). Each column read by index still needs a
// discarded read on c. Without the two after credit, Description would receive the debit text.
Result<GL> scanGL(const Row& row, const std::string& code) {
  Columns c(row);
  GL g;
  g.Portal = c.Str();
  g.Login = c.Str();
  g.Account = c.Str();
  g.Created = c.NullTime();
  g.Source = c.Str();
  g.TransID = c.Str();
  g.COA = c.Str();
  g.Debit = MoneyAt(row, 7, code);
  g.Credit = MoneyAt(row, 8, code);
  c.NullStr();  // debit, read above
  c.NullStr();  // credit
  g.Description = c.NullStr();
  // Text that is not a whole number reads as 0.
  g.ArrearID = row.Int(10);
  c.NullStr();  // arrearid, read above
  g.Batch = c.Int();
  g.Exported = c.NullTime();
  g.ExpInvNum = c.NullStr();
  g.ARTrans = static_cast<int8_t>(c.Int());
  g.VendorTrans = static_cast<int8_t>(c.Int());
  g.VendorNumber = c.Str();
  // One check after the last read covers the reads made through c.
  if (c.err()) return std::unexpected(*c.err());
  return g;
}

// Keeps both amount keys in the log: an absent amount appears as a default Money, where ToJSON
// leaves the key out.
nlohmann::ordered_json MoneyJSON(const std::optional<Money>& m) { return m ? m->ToJSON() : Money().ToJSON(); }

}  // namespace

Status AddGLEntry(const Context& ctx, Database& db, const GL& g) {
  return RunQuery(ctx, db, kInsertGL, g.Portal, g.Login, g.Account, g.Created, g.Source, g.TransID, g.COA,
                  MoneyText(g.Debit), MoneyText(g.Credit), g.Description, g.ArrearID, g.Batch, g.Exported, g.ExpInvNum,
                  g.ARTrans, g.VendorTrans, g.VendorNumber);
}

// The callback appends the values of row i and must push exactly 17, the count given to
// InsertRows, in the order of the column list.
Status AddGLEntries(const Context& ctx, Database& db, const std::vector<GL>& gs) {
  return InsertRows(ctx, db, kInsertGLHead, "", 17, gs.size(), [&](size_t i, std::vector<Value>& args) {
    const GL& g = gs[i];
    // The elements of an initializer list are const, so v is a copy, which can then be moved into
    // args.
    for (Value v : {detail::ToValue(g.Portal), detail::ToValue(g.Login), detail::ToValue(g.Account),
                    detail::ToValue(g.Created), detail::ToValue(g.Source), detail::ToValue(g.TransID),
                    detail::ToValue(g.COA), detail::ToValue(MoneyText(g.Debit)), detail::ToValue(MoneyText(g.Credit)),
                    detail::ToValue(g.Description), detail::ToValue(g.ArrearID), detail::ToValue(g.Batch),
                    detail::ToValue(g.Exported), detail::ToValue(g.ExpInvNum), detail::ToValue(g.ARTrans),
                    detail::ToValue(g.VendorTrans), detail::ToValue(g.VendorNumber)})
      args.push_back(std::move(v));
  });
}

Result<GLs> GetTransactionGLs(const Context& ctx, Database& db, const Transaction& t) {
  auto portal = GetPortal(ctx, db, t.Portal);
  if (!portal) return Fail(portal.error(), "failed to look up portal for GL records, err: ");
  // The transaction's number is bound as decimal text, the form in which TransID is stored.
  auto rows = db.Query(ctx, kSelectTransactionGLs, std::to_string(t.Uniq), t.Account);
  if (!rows) return Fail(rows.error(), "failed to get GL info: ");
  GLs out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    // The first row that cannot be read ends the call with an error; the postings read before it
    // are dropped.
    auto g = scanGL(row, portal->Currency.MnyTxt);
    if (!g) return Fail(g.error(), "failed to parse GL info: ");
    out.push_back(std::move(*g));
  }
  return out;
}

nlohmann::ordered_json ToJSON(const GL& g, const date::time_zone* zone) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // The two helpers drop empty text and zero numbers, so a batch of 0 looks the same as no batch
  // at all.
  auto text = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  auto num = [&](const char* k, int64_t v) {
    if (v != 0) j[k] = v;
  };
  text("portal", g.Portal);
  text("login", g.Login);
  text("account", g.Account);
  j["created"] = timefmt::FormatRFC3339(g.Created, zone);
  text("source", g.Source);
  text("trans_id", g.TransID);
  text("coa", g.COA);
  // Tests presence, not value: a debit of zero that was read from the table still gets its key.
  if (g.Debit) j["debit"] = g.Debit->ToJSON();
  if (g.Credit) j["credit"] = g.Credit->ToJSON();
  text("description", g.Description);
  j["last_mod"] = timefmt::FormatRFC3339(g.LastMod, zone);
  num("arrear_id", g.ArrearID);
  num("batch", g.Batch);
  j["exported"] = timefmt::FormatRFC3339(g.Exported, zone);
  text("exp_inv_num", g.ExpInvNum);
  num("ar_trans", g.ARTrans);
  num("vendor_trans", g.VendorTrans);
  text("vendor_number", g.VendorNumber);
  return j;
}

nlohmann::ordered_json ToJSON(const GLs& gs, const date::time_zone* zone) {
  // Starting from array() makes an empty list come out as [] and not as null.
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& g : gs) a.push_back(ToJSON(g, zone));
  return a;
}

// Unlike ToJSON it writes all keys, empty ones too, and under other names, such as "transaction
// ID" for "trans_id".
nlohmann::ordered_json LogObject(const GL& g, const date::time_zone* zone) {
  return {{"portal", g.Portal},
          {"login", g.Login},
          {"account", g.Account},
          {"created", timefmt::FormatRFC3339(g.Created, zone)},
          {"source", g.Source},
          {"transaction ID", g.TransID},
          {"COA", g.COA},
          {"debit", MoneyJSON(g.Debit)},
          {"credit", MoneyJSON(g.Credit)},
          {"description", g.Description},
          {"lastmod", timefmt::FormatRFC3339(g.LastMod, zone)},
          {"arrears ID", g.ArrearID},
          {"batch", g.Batch},
          {"exported", timefmt::FormatRFC3339(g.Exported, zone)},
          {"exported invoice number", g.ExpInvNum},
          {"AR trans", g.ARTrans},
          {"vendor trans", g.VendorTrans},
          {"vendor number", g.VendorNumber}};
}

nlohmann::ordered_json LogObject(const GLs& gs, const date::time_zone* zone) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& g : gs) a.push_back(LogObject(g, zone));
  return a;
}

}  // namespace vorla::database
