/*
 * Reads, locks and marks prepaid card rows with fixed SQL texts and turns each result row into a
 * VorlaCard or a serial number. A sale takes two steps in one transaction of the caller: a locking
 * read of the cards that may still be sold, then an UPDATE that tests activated=0 again and
 * reports a conflict when the count of changed rows is not as expected. The calls for many cards
 * widen the "uniq=?" of the single-card texts to an IN list, so both forms share one definition of
 * an eligible card.
 */
#include "database/vorlacards.h"

#include <algorithm>
#include <iterator>
#include <string_view>

#include "common/timefmt.h"
#include "database/money.h"

namespace vorla::database {

namespace {

constexpr const char* kSelectByBatch = "SELECT uniq FROM vorlacards WHERE portal = ? AND batch = ?";

constexpr const char* kSelectByRange = "SELECT uniq FROM vorlacards WHERE uniq BETWEEN ? AND ? AND portal = ?";

// A card that may be sold.
constexpr const char* kSelectEligible =
    "SELECT uniq, portal, batch, coupon, value, remainingvalue, created\n"
    "FROM vorlacards\n"
    "WHERE portal=? AND\n"
    "\tuniq=? AND\n"
    "\tactivated=0 AND\n"
    "\texpires > now() AND\n"
    "\tremainingvalue > 0";

// The same under the row's lock: a locking read sees the row as last
// committed, so a card another sale has just marked is no longer found.
const std::string kLockEligible = std::string(kSelectEligible) + "\nFOR UPDATE";

// Conditional: a card sold already stays as its sale left it.
constexpr const char* kMarkSold =
    "UPDATE vorlacards SET activatedby=?, soldto=?, activated=?, activatedate=?, lastmod=? "
    "WHERE portal=? AND uniq=? AND activated=0";

constexpr const char* kCountCoupon = "SELECT COUNT(uniq) FROM vorlacards WHERE coupon =?";

// Thirteen columns and thirteen marks, in the order InsertVorlaCards binds them; a new column
// needs its mark and its argument at the same position.
constexpr const char* kInsertCard =
    "INSERT INTO vorlacards (\n"
    "            portal, coupon, value, usedbyaccount, remainingvalue,\n"
    "            createdbylogin, created, expires, batch, soldto, activatedby, activated, lastmod\n"
    "        ) VALUES (\n"
    "            ?,?,?,?,?,?,\n"
    "            ?,?,?,?,?,?,?\n"
    "        )";

// Takes the query's result as it comes, so a failed statement and a bad row are both handled here,
// each under its own prefix. One unreadable serial number fails the whole list; a partial list is
// never returned.
Result<std::vector<int64_t>> ReadSerials(const Result<Rows>& rows, const char* queryPrefix,
                                         const char* parsePrefix) {
  if (!rows) return Fail(rows.error(), queryPrefix);
  std::vector<int64_t> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    auto id = row.StrictInt(0);
    if (!id) return Fail(id.error(), parsePrefix);
    out.push_back(*id);
  }
  return out;
}

// The columns of kSelectEligible. Strict (the sale's read) makes a NULL
// value fail the read, and names what failed: the statement or the row.
Result<VorlaCard> ReadEligible(const Result<Row>& row, const std::string& currency, bool strict) {
  if (!row) {
    // A card that is not found keeps its plain error even in the strict read, so callers can tell
    // it from a failed statement.
    if (!strict || row.error().kind == ErrorKind::NotFound) return std::unexpected(row.error());
    return Fail(row.error(), "failed to get list of VCs to activate: ");
  }
  auto parseFailed = [&](const Error& e) {
    return strict ? Fail(e, "failed to parse VC info: ") : Fail(e);
  };
  // Columns hands out the values one after the other, so these four reads must follow the first
  // four columns of kSelectEligible. The error is looked at once, after the last of them.
  Columns c(*row);
  VorlaCard card;
  card.SerialNumber = c.Int();
  card.Portal = c.Str();
  card.Batch = c.NullInt();
  card.Coupon = c.Str();
  if (c.err()) return parseFailed(*c.err());
  // Columns 4 and 5 are value and remainingvalue. They are read by index because money also needs
  // the currency; the pointers let one loop fill both fields.
  for (auto [col, money] : {std::pair{size_t{4}, &card.Value}, std::pair{size_t{5}, &card.RemainingValue}}) {
    if (strict) {
      auto m = StrictMoneyAt(*row, col, currency);
      if (!m) return parseFailed(m.error());
      *money = *m;
    } else {
      *money = MoneyAt(*row, col, currency);
    }
  }
  // Fields whose columns are not selected, such as Expires and SoldTo, keep their defaults.
  card.Created = row->TimeAt(6);
  return card;
}

// The statements of a block of serial numbers: the single statement's
// "uniq=?" as "uniq IN (?, ...)" with one of a few fixed widths (so that
// each connection prepares at most three texts of each), the block padded
// with its last serial number.
constexpr size_t kBlockWidths[] = {8, 64, kCardBlock};

// The widths ascend, so the first that fits is the smallest: 5 serial numbers give 8, 9 give 64
// and 65 give 512. eachBlock never asks for more than kCardBlock.
size_t blockWidth(size_t n) {
  for (size_t w : kBlockWidths)
    if (n <= w) return w;
  return kCardBlock;
}

// A width of 3 gives "uniq IN (?, ?, ?)". The first mark is written outright, so the width must be
// at least 1.
std::string inList(size_t width) {
  std::string s = "uniq IN (?";
  for (size_t i = 1; i < width; ++i) s += ", ?";
  return s + ")";
}

// The statement text of base (one of the single-card statements) for a
// block of width serial numbers, suffix appended.
std::string blockSQL(std::string_view base, size_t width, std::string_view suffix) {
  std::string sql(base);
  // The 6 is the length of "uniq=?". The base must hold exactly that text: without it find gives
  // npos and replace throws.
  sql.replace(sql.find("uniq=?"), 6, inList(width));
  return sql.append(suffix);
}

// Runs each block of serials: run(width, block, the block padded to its
// width as values).
template <class Run>
Status eachBlock(const std::vector<int64_t>& serials, Run run) {
  // With 530 serial numbers the first block holds 512 and the second 18, padded to 64. An empty
  // list runs no block and succeeds, so block.back() below always has an element.
  for (size_t start = 0; start < serials.size(); start += kCardBlock) {
    const size_t n = std::min(kCardBlock, serials.size() - start);
    const size_t width = blockWidth(n);
    std::vector<int64_t> block(serials.begin() + static_cast<std::ptrdiff_t>(start),
                               serials.begin() + static_cast<std::ptrdiff_t>(start + n));
    std::vector<Value> padded(block.begin(), block.end());
    // Repeating a serial number inside an IN list is harmless: its row still matches once.
    padded.resize(width, Value(block.back()));
    // The first failing block ends the run. What earlier blocks did stays done until the caller
    // rolls back.
    if (auto st = run(width, block, std::move(padded)); !st) return st;
  }
  return {};
}

}  // namespace

nlohmann::ordered_json LogObject(const VorlaCard& c, const date::time_zone* zone) {
  return {{"serial number", c.SerialNumber},
          {"portal", c.Portal},
          {"batch", c.Batch},
          {"value", c.Value.ToJSON()},
          {"activated by", c.ActivatedBy},
          {"sold to", c.SoldTo},
          {"used by account", c.UsedByAccount},
          {"remaining value", c.RemainingValue.ToJSON()},
          {"created", timefmt::FormatRFC3339(c.Created, zone)},
          {"activated", c.Activated},
          {"activated date", timefmt::FormatRFC3339(c.ActivatedDate, zone)},
          {"expires", timefmt::FormatRFC3339(c.Expires, zone)},
          {"last mod", timefmt::FormatRFC3339(c.LastMod, zone)},
          {"created by", c.CreatedBy}};
}

Result<std::vector<int64_t>> GetVorlaCardsByBatch(const Context& ctx, Database& db, const std::string& portal,
                                                  int64_t batch) {
  return ReadSerials(db.Query(ctx, kSelectByBatch, portal, batch), "failed to get list of VCs: ",
                     "failed to parse VC information: ");
}

Result<std::vector<int64_t>> GetVorlaCardsByRange(const Context& ctx, Database& db, const std::string& portal,
                                                  int64_t lower, int64_t upper) {
  // The bounds come before the portal, as the marks do in kSelectByRange. A lower bound above the
  // upper one matches nothing and gives an empty list.
  return ReadSerials(db.Query(ctx, kSelectByRange, lower, upper, portal), "failed to get list of VCs: ",
                     "failed to parse VC info: ");
}

// Takes no lock, so the card may be sold right after this read; a sale has to read it again with
// LockEligibleCard.
Result<VorlaCard> GetEligibleCard(const Context& ctx, Database& db, const std::string& portal, int64_t serial,
                                  const std::string& currency) {
  return ReadEligible(db.QueryRow(ctx, kSelectEligible, portal, serial), currency, false);
}

Result<VorlaCard> LockEligibleCard(const Context& ctx, Database& db, const std::string& portal, int64_t serial,
                                   const std::string& currency) {
  return ReadEligible(db.QueryRow(ctx, kLockEligible, portal, serial), currency, true);
}

Status MarkCardSold(const Context& ctx, Database& db, const std::string& portal, int64_t serial,
                    const std::string& seller, const std::string& buyer, Time now) {
  // now is bound twice, for activatedate and lastmod. The statement does not test expiry or
  // remaining value again; those rest on the locking read before it.
  auto r = db.Exec(ctx, kMarkSold, seller, buyer, 1, now, now, portal, serial);
  if (!r) return std::unexpected(r.error());
  if (r->affected == 0) return Fail("vorlacard " + std::to_string(serial) + " is sold already", ErrorKind::Conflict);
  return {};
}

Result<std::vector<Result<VorlaCard>>> GetEligibleCards(const Context& ctx, Database& db, const std::string& portal,
                                                        const std::vector<int64_t>& serials,
                                                        const std::string& currency) {
  // The database returns only eligible cards and in no promised order, so the rows are gathered by
  // serial number first and the answer is then built in the order of the request. A serial number
  // listed twice gets its card twice.
  std::map<int64_t, Result<VorlaCard>> found;
  auto st = eachBlock(serials, [&](size_t width, const std::vector<int64_t>&, std::vector<Value> args) -> Status {
    args.insert(args.begin(), Value(portal));
    auto rows = db.QueryArgs(ctx, blockSQL(kSelectEligible, width, ""), args);
    if (!rows) return std::unexpected(rows.error());
    // A row that cannot be read becomes the error of that one card and leaves the others usable.
    for (const Row& row : *rows) found.insert_or_assign(row.Int(0), ReadEligible(row, currency, false));
    return {};
  });
  if (!st) return std::unexpected(st.error());
  std::vector<Result<VorlaCard>> out;
  out.reserve(serials.size());
  for (int64_t serial : serials) {
    auto it = found.find(serial);
    if (it == found.end()) out.push_back(std::unexpected(Error(kNoRows, ErrorKind::NotFound)));
    else out.push_back(it->second);
  }
  return out;
}

Result<std::map<int64_t, VorlaCard>> LockEligibleCards(const Context& ctx, Database& db, const std::string& portal,
                                                       const std::vector<int64_t>& serials,
                                                       const std::string& currency) {
  std::map<int64_t, VorlaCard> out;
  auto st = eachBlock(serials, [&](size_t width, const std::vector<int64_t>&, std::vector<Value> args) -> Status {
    args.insert(args.begin(), Value(portal));
    // Built from kSelectEligible and not from kLockEligible, because ORDER BY has to stand before
    // FOR UPDATE.
    auto rows = db.QueryArgs(ctx, blockSQL(kSelectEligible, width, "\nORDER BY uniq\nFOR UPDATE"), args);
    if (!rows) return Fail(rows.error(), "failed to get list of VCs to activate: ");
    for (const Row& row : *rows) {
      auto card = ReadEligible(row, currency, true);
      // Unlike in GetEligibleCards, one unreadable row fails the whole call.
      if (!card) return std::unexpected(card.error());
      out.insert_or_assign(card->SerialNumber, std::move(*card));
    }
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

Status MarkCardsSold(const Context& ctx, Database& db, const std::string& portal, const std::vector<int64_t>& serials,
                     const std::string& seller, const std::string& buyer, Time now) {
  return eachBlock(serials, [&](size_t width, const std::vector<int64_t>& block, std::vector<Value> args) -> Status {
    // The six values in front of the IN list: the five of SET, then the portal.
    std::vector<Value> all{Value(seller), Value(buyer), Value(int64_t{1}), Value(now), Value(now), Value(portal)};
    all.insert(all.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    auto r = db.ExecArgs(ctx, blockSQL(kMarkSold, width, ""), all);
    if (!r) return std::unexpected(r.error());
    // Compared with the real block, not the padded width: 5 cards padded to 8 must change 5 rows.
    // A serial number listed twice would change one row but count as two, hence the need for
    // distinct ones. On a conflict, blocks already run are undone only by the caller's rollback.
    if (r->affected != block.size())
      return Fail("vorlacards of the sale are sold already", ErrorKind::Conflict);
    return {};
  });
}

Result<bool> CheckVorlaCardCoupon(const Context& ctx, Database& db, const std::string& coupon) {
  // COUNT gives a row even when nothing matches, so an unused number reads as 0 and not as
  // NotFound.
  auto row = db.QueryRow(ctx, kCountCoupon, coupon);
  if (!row) return std::unexpected(row.error());
  auto n = row->StrictInt(0);
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

Result<int64_t> InsertVorlaCards(const Context& ctx, Database& db, const VorlaCard& card) {
  auto r = db.Exec(ctx, kInsertCard, card.Portal, card.Coupon, card.Value.ToDecimalString(), card.UsedByAccount,
                   card.RemainingValue.ToDecimalString(), card.CreatedBy, card.Created, card.Expires, card.Batch,
                   card.SoldTo, card.ActivatedBy, card.Activated, card.LastMod);
  if (!r) {
    // The server's text of a refused duplicate quotes the number.
    if (r.error().dbCode == kCouponTaken) {
      Error e("card number already taken", ErrorKind::Conflict);
      e.dbCode = kCouponTaken;
      return Fail(e, "failed to insert VCs: ");
    }
    return Fail(r.error(), "failed to insert VCs: ");
  }
  // MySQL reports 0 when the statement generated no auto-increment value.
  if (r->lastInsertId == 0) return Fail(Error("no id given for the new row"), "failed to get uniq id: ");
  return static_cast<int64_t>(r->lastInsertId);
}

}  // namespace vorla::database
