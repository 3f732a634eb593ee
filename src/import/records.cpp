/*
 * Numbers new locations and customers from the key counters, stores them and links them to each
 * other and to meters. An insert draws its key through NextKey, rewrites the link cells of the
 * caller's row into stored keys or "unassigned", inserts the record and only then makes the links.
 * The rewritten row is shared state: LinkCustomer and importLocationRow read those cells
 * afterwards, so they rely on the rewriting having run. The update functions at the end pass a
 * record on to the database layer, for meters and customers after filling in derived fields.
 */
#include "import/records.h"

#include <sstream>

#include "database/imports.h"
#include "database/lookups.h"
#include "database/trinity.h"

namespace vorla::import {

namespace {

using database::kUnassigned;

// Columns of the locations and customers layouts (engine.cpp).
enum LocCol : size_t {
  // The values index the cells of a Record, so their order must match the column order of the
  // file; a name inserted or moved shifts the cells read by those after it.
  kLocName, kLocAddr1, kLocAddr2, kLocCity, kLocState, kLocZip, kLocLat, kLocLong, kLocInstalled, kLocContract,
  kLocSerial
};
enum CustCol : size_t {
  kCustContract, kCustName, kCustPhone1, kCustPhone2, kCustSms1, kCustSms2, kCustEmail, kCustAddress1,
  kCustAddress2, kCustCity, kCustState, kCustPostal, kCustLocName, kCustSerial
};

// The cells as a bracketed list separated by spaces.
std::string cellList(const Record& row) {
  std::string out = "[";
  for (size_t i = 0; i < row.size(); ++i) {
    if (i) out += ' ';
    out += row[i];
  }
  return out + "]";
}

}  // namespace

std::string FormatKey(const std::string& pre, int64_t num, int64_t len) {
  std::string digits = std::to_string(num);
  // With len 6, 42 becomes "000042" and 1234567 stays whole; a len of 0 or less pads nothing.
  if (len > 0 && static_cast<int64_t>(digits.size()) < len)
    digits.insert(0, static_cast<size_t>(len) - digits.size(), '0');
  return pre + digits;
}

Result<std::string> NextKey(const Context& ctx, database::Database& db, const std::string& tbl,
                            std::string_view readPrefix, KeyBlock* block) {
  // A block that is used up keeps drawn set, so later calls skip the reservation below and number
  // one key at a time.
  if (block && block->drawn && block->next <= block->last) return FormatKey(block->pre, block->next++, block->len);
  if (block && !block->drawn && block->size > 1) {
    // The counter is raised before it is read, so the number read is the last of the reserved
    // range. From 100 with a size of 5 it becomes 105: last is 105, next starts at 101, and the
    // block yields 101 to 105.
    if (auto st = database::AddToKeyCounter(ctx, db, tbl, block->size); !st) return std::unexpected(st.error());
    auto k = database::GetKeyCounter(ctx, db, tbl);
    if (!k) return Fail(k.error(), readPrefix);
    // Set only after both statements succeeded, so a failed reservation leaves the block undrawn.
    block->drawn = true;
    block->pre = k->Pre;
    block->len = k->Len;
    block->last = k->Num;
    block->next = k->Num - block->size + 1;
    return FormatKey(block->pre, block->next++, block->len);
  }
  if (auto st = database::IncrementKeyCounter(ctx, db, tbl); !st) return std::unexpected(st.error());
  auto k = database::GetKeyCounter(ctx, db, tbl);
  if (!k) return Fail(k.error(), readPrefix);
  return FormatKey(k->Pre, k->Num, k->Len);
}

std::pair<std::string, std::string> SplitName(const std::string& name) {
  std::istringstream in(name);
  std::vector<std::string> words;
  // Extraction splits at whitespace, so leading, trailing and repeated blanks disappear.
  for (std::string w; in >> w;) words.push_back(std::move(w));
  if (words.empty()) return {"", ""};
  std::string first;
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (i) first += ' ';
    first += words[i];
  }
  // The last name comes first in the pair, the order in which callers tie it: "Ana Maria Silva"
  // gives "Silva", then "Ana Maria".
  return {words.back(), first};
}

Result<std::pair<int64_t, std::string>> InsertLocation(const Context& ctx, database::Database& db,
                                                       const std::string& portal, Record& row, KeyBlock* keys) {
  auto locid = NextKey(ctx, db, "locations", "failed to insert new location record: ", keys);
  if (!locid) return std::unexpected(locid.error());

  // "unassigned" asks for no customer: nothing to look up.
  if (row[kLocContract] != kUnassigned) {
    auto account = database::lookupByContract(ctx, db, portal, row[kLocContract]);
    // A retryable failure goes up to the caller, because it does not show that the customer is
    // missing. Any other failure turns the cell into "unassigned", and the location is still
    // inserted.
    if (!account && database::IsRetryable(account.error())) return std::unexpected(account.error());
    row[kLocContract] = account ? *account : std::string(kUnassigned);
  }
  // Later checks compare this cell with "unassigned" only, so a blank left here would pass for a
  // meter to link.
  if (row[kLocSerial].empty()) row[kLocSerial] = kUnassigned;

  database::Location l;
  l.Portal = portal;
  l.LocID = *locid;
  l.SerialNumber = row[kLocSerial];
  l.Account = row[kLocContract];
  l.LocName = row[kLocName];
  l.LocAddress1 = row[kLocAddr1];
  l.LocAddress2 = row[kLocAddr2];
  l.LocCity = row[kLocCity];
  l.LocState = row[kLocState];
  l.LocZip = row[kLocZip];
  l.LocLat = row[kLocLat];
  l.LocLong = row[kLocLong];
  // A blank installation date is stored as none (a strict server refuses
  // an empty DATETIME); any other text goes to the column as it is.
  std::optional<std::string> installed;
  if (!row[kLocInstalled].empty()) installed = row[kLocInstalled];
  auto n = database::InsertImportedLocation(ctx, db, l, installed);
  if (!n) {
    const Error cause = n.error().Wrap("failed to insert new location record: ");
    // The cells are listed as rewritten above: the contract position shows the account or
    // "unassigned", not the text of the file.
    return Fail(cause, "insert location " + cellList(row) + " with locid of " + *locid + " failed: ");
  }
  // The location is already inserted here, so after a failure only a rollback of db's transaction
  // removes it.
  if (auto st = database::createTrinity(ctx, db, portal, l.Account, l.LocID, l.SerialNumber); !st)
    return Fail(st.error(), "trinity creation failed: ");
  return std::pair{*n, *locid};
}

Result<database::Customer> NewCustomer(const Context& ctx, database::Database& db, const std::string& portal,
                                       Record& row, KeyBlock* keys, const KnownLinks* known) {
  auto account = NextKey(ctx, db, "customers", "failed to insert new customer information: ", keys);
  if (!account) return std::unexpected(account.error());

  // "unassigned" asks for no location: nothing to look up.
  if (row[kCustLocName] != kUnassigned && known) {
    // The locid found beforehand replaces the name without a query; it may itself be "unassigned".
    // A cell that already says "unassigned" skips both branches, whatever known holds.
    row[kCustLocName] = known->LocID;
  } else if (row[kCustLocName] != kUnassigned) {
    auto locid = database::lookupByLocname(ctx, db, portal, row[kCustLocName]);
    if (!locid && database::IsRetryable(locid.error())) return std::unexpected(locid.error());
    row[kCustLocName] = locid ? *locid : std::string(kUnassigned);
  }
  if (row[kCustSerial].empty()) row[kCustSerial] = kUnassigned;

  database::Customer c;
  c.Portal = portal;
  c.Contract = row[kCustContract];
  c.Account = *account;
  c.Name = row[kCustName];
  std::tie(c.LastName, c.FirstName) = SplitName(c.Name);
  c.Phone1 = row[kCustPhone1];
  c.Phone2 = row[kCustPhone2];
  c.Sms1 = row[kCustSms1];
  c.Sms2 = row[kCustSms2];
  c.Email1 = row[kCustEmail];
  c.Address1 = row[kCustAddress1];
  c.Address2 = row[kCustAddress2];
  c.City = row[kCustCity];
  c.State = row[kCustState];
  c.PostalCode = row[kCustPostal];
  return c;
}

Result<std::pair<int64_t, std::string>> InsertCustomer(const Context& ctx, database::Database& db,
                                                       const std::string& portal, Record& row, KeyBlock* keys,
                                                       StoredCustomer* stored, const KnownLinks* known) {
  auto made = NewCustomer(ctx, db, portal, row, keys, known);
  if (!made) return std::unexpected(made.error());
  const database::Customer& c = *made;
  auto n = database::InsertImportedCustomer(ctx, db, c);
  if (!n) return Fail(n.error(), "failed to add new customer record: ");
  // This needs the row as NewCustomer left it, with a locid in the locname cell instead of a name.
  auto meter = LinkCustomer(ctx, db, portal, row, c, known);
  if (!meter) return std::unexpected(meter.error());
  // Copied before the move below, because c refers to the customer inside made and its account
  // would be moved away with it.
  std::string account = c.Account;
  if (stored) *stored = StoredCustomer{std::move(*made), std::move(*meter)};
  return std::pair{*n, std::move(account)};
}

Result<database::MeterTariff> LinkCustomer(const Context& ctx, database::Database& db, const std::string& portal,
                                           const Record& row, const database::Customer& c, const KnownLinks* known) {
  // Only this branch returns a meter with data; if either cell is "unassigned", the links go
  // through createTrinity and an empty MeterTariff is returned.
  if (row[kCustLocName] != kUnassigned && row[kCustSerial] != kUnassigned) {
    // A location and a meter: one statement a side.
    if (known && !known->Meter)
      return Fail(std::string("failed to sync meter and location tariff information: failed to set tariff "
                              "information on meter: ") + database::kNoRows,
                  ErrorKind::NotFound);
    // A null last argument means that no lookup was made beforehand, as opposed to one that found
    // no meter, which has already failed above.
    return database::LinkImportedCustomer(ctx, db, portal, c.Account, row[kCustLocName], row[kCustSerial],
                                          known ? &*known->Meter : nullptr);
  }
  if (auto st = database::createTrinity(ctx, db, portal, c.Account, row[kCustLocName], row[kCustSerial]); !st)
    return std::unexpected(st.error());
  return database::MeterTariff{};
}

Result<int64_t> UpdateLocationImportTx(database::Tx& tx, const database::Location& l) {
  return database::UpdateLocationImportTx(tx, l);
}

Result<int64_t> UpdateMeterImportTx(database::Tx& tx, database::Meter& m) {
  // The caller's meter is changed too, so it carries the filled-in ID after the call.
  if (m.ID.empty()) m.ID = m.SerialNumber;
  return database::UpdateMeterImportTx(tx, m);
}

Result<int64_t> UpdateCustomerTx(database::Tx& tx, database::Customer& c) {
  // Both name parts are overwritten from Name, in the caller's customer as well; values set in
  // them beforehand are lost.
  std::tie(c.LastName, c.FirstName) = SplitName(c.Name);
  return database::UpdateCustomerImportTx(tx, c);
}

}  // namespace vorla::import
