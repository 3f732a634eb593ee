// The rows of a customers file: an import creates a new customer per row with
// a numbered account and links it to the location and meter the row names; an
// update rewrites the name, numbers, e-mail and address of the portal's
// customer the row names and re-links it when the row names another location
// or meter.
#include <algorithm>

#include "clog/clog.h"
#include "database/customers.h"
#include "database/imports.h"
#include "database/trinitylinks.h"
#include "import/records.h"
#include "import/rows.h"
#include "import/sync.h"

namespace vorla::import {

namespace {

using database::kUnassigned;

enum Col : size_t {
  kContract, kName, kPhone1, kPhone2, kSms1, kSms2, kEmail, kAddress1, kAddress2, kCity, kState, kPostal,
  kLocName, kSerial
};

std::string lineText(int line) { return std::to_string(line); }

nlohmann::ordered_json rowJSON(const Record& row) { return nlohmann::ordered_json(row); }

// The link wishes of a customer row: the customer's account, and the meter
// when the row names a location; both cells "unassigned" take the customer
// off its location and meter.
TrinityMap customerKeys(const std::string& account, const std::string& locCell, const std::string& snCell) {
  TrinityMap keys{{"account", account}};
  if (locCell != kUnassigned) keys["sn"] = snCell;
  if (locCell == kUnassigned && snCell == kUnassigned) keys["account"] = std::string(kUnassigned);
  return keys;
}

// The words of a value the database refused for a customer row.
std::string customerRefusal(const Error& e) {
  return refusalWords(e, {{"email1", "email"},
                          {"lastname", "name (its last word)"},
                          {"firstname", "name (the words before its last)"}});
}

bool ascii(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0x80) == 0; });
}

// ASCII text as the database's case-insensitive, space-padded comparison
// sees it: upper case, trailing spaces dropped.
std::string folded(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

constexpr size_t kKeyBlock = 500;

// taken tells whether the contract is some customer's account or contract in
// any portal, or one the file took before it: by the block's one look-up, or
// (a block with a key that is not ASCII) a count of its own after the
// deferred rows are stored. Errors: the look-up's, or a deferred row's.
Result<bool> taken(FileRun& run, const std::string& contract, int line) {
  auto& k = run.cache.keyCheck;
  const size_t at = static_cast<size_t>(line) - 1;
  if (run.file && at >= k.end) {
    // The rows before the block are stored first, so that the look-up sees them.
    if (auto st = flushCustomers(run); !st) return std::unexpected(st.error());
    k = {};
    k.end = std::min(run.file->size(), at + kKeyBlock);
    std::vector<std::string> keys;
    k.batched = true;
    for (size_t i = at; i < k.end; ++i) {
      if (run.file->Width(i) <= kContract) continue;  // refused by its row check
      std::string key(run.file->Cell(i, kContract));
      if (!ascii(key)) k.batched = false;
      if (!folded(key).empty()) keys.push_back(std::move(key));  // a blank contract is refused by its row check
    }
    if (k.batched) {
      auto found = database::CustomerKeysMatching(run.ctx, run.tx, keys);
      if (!found) {
        k.end = 0;
        return std::unexpected(found.error());
      }
      // A stored key that is not ASCII may equal an ASCII one in the
      // database's comparison: such a block is checked row by row.
      for (const auto& v : *found) {
        if (!ascii(v)) k.batched = false;
        k.taken.insert(folded(v));
      }
    }
  }
  if (k.batched) return k.taken.contains(folded(contract)) || k.seen.contains(folded(contract));
  if (auto st = flushCustomers(run); !st) return std::unexpected(st.error());
  auto n = database::CountCustomersKeyed(run.ctx, run.tx, contract);
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

// The links the row asks for as its block's look-ups found them (made when
// the row is the block's first); none when the block is looked up row by
// row. Errors: the look-ups'.
Result<std::optional<KnownLinks>> knownLinks(FileRun& run, const Record& row, int line) {
  auto& k = run.cache.linkCheck;
  const size_t at = static_cast<size_t>(line) - 1;
  if (run.file && at >= k.end) {
    k = {};
    k.end = std::min(run.file->size(), at + kKeyBlock);
    k.batched = true;
    std::vector<std::string> locs, serials;
    for (size_t i = at; i < k.end && k.batched; ++i) {
      if (run.file->Width(i) <= kSerial) continue;  // refused by its row check
      const std::string loc(run.file->Cell(i, kLocName)), sn(run.file->Cell(i, kSerial));
      if (loc == kUnassigned || loc.empty()) continue;  // no location is looked up
      if (!ascii(loc) || !ascii(sn)) k.batched = false;
      locs.push_back(loc);
      if (!sn.empty() && sn != kUnassigned) serials.push_back(sn);
    }
    // A lost transaction ends the file; any other failure of a look-up
    // leaves the block to the rows' own look-ups.
    auto lookedUp = [&](const auto& found) -> Status {
      if (found) return {};
      if (run.tx.Aborted()) return std::unexpected(found.error());
      k.batched = false;
      return {};
    };
    if (k.batched) {
      auto found = database::LocationsNamed(run.ctx, run.tx, run.portal, locs);
      if (auto st = lookedUp(found); !st) return std::unexpected(st.error());
      // A row's look-up gives the first location whose locid or name is its key.
      if (found) {
        for (const auto& [locid, name] : *found) {
          if (!ascii(locid) || !ascii(name)) k.batched = false;
          k.locids.emplace(folded(locid), locid);
          k.locids.emplace(folded(name), locid);
        }
      }
    }
    if (k.batched) {
      auto found = database::MetersNamed(run.ctx, run.tx, run.portal, serials);
      if (auto st = lookedUp(found); !st) return std::unexpected(st.error());
      if (found) {
        for (auto& m : *found) {
          if (!ascii(m.Serial)) k.batched = false;
          k.meters.emplace(folded(m.Serial), std::move(m));
        }
      }
    }
  }
  if (!k.batched) return std::nullopt;
  KnownLinks out;
  auto loc = k.locids.find(folded(row[kLocName]));
  out.LocID = loc == k.locids.end() ? std::string(kUnassigned) : loc->second;
  if (auto m = k.meters.find(folded(row[kSerial])); m != k.meters.end()) out.Meter = m->second;
  return out;
}

// The keys a row of the file took.
void took(FileRun& run, const std::string& contract, const std::string& account) {
  auto& k = run.cache.keyCheck;
  if (!k.batched) return;
  k.seen.insert(folded(contract));
  k.seen.insert(folded(account));
}

}  // namespace

Status storeCustomers(FileRun& run, int& line) {
  auto& d = run.cache.deferred;
  if (d.customers.empty()) return {};
  auto n = database::InsertImportedCustomers(run.ctx, run.tx, d.customers);
  if (n) {
    run.data.Imported += *n;
  } else {
    if (auto aborted = run.tx.Aborted()) return Fail(*aborted);
    // The row the database refused, found one by one.
    for (size_t i = 0; i < d.customers.size(); ++i) {
      auto one = database::InsertImportedCustomer(run.ctx, run.tx, d.customers[i]);
      if (!one) {
        const Error err = one.error().Wrap("failed to add new customer record: ");
        clog::Get(&run.ctx).Error("failed creating new customer entity",
                                  {{"line", d.customerLines[i]}, {"error", err.msg}});
        if (auto aborted = run.tx.Aborted()) return Fail(*aborted);
        line = d.customerLines[i];
        return Fail("failed creating new customer on line " + lineText(line) + customerRefusal(err),
                    ErrorKind::InvalidInput);
      }
      run.data.Imported += *one;
    }
  }
  d.customers.clear();
  d.customerLines.clear();
  return {};
}

Status flushCustomers(FileRun& run) {
  auto& d = run.cache.deferred;
  if (d.failed) return std::unexpected(*d.failed);
  int line = 0;
  auto st = storeCustomers(run, line);
  if (!st && line > 0) d.failed = st.error();
  return st;
}

Error refuseCustomerRow(Mode mode, const Error& check, int line) {
  if (mode == Mode::Import)
    return Error("row failed data validation on line " + lineText(line), ErrorKind::InvalidInput);
  return onLine(check, line);
}

Status importCustomerRow(FileRun& run, Record& row, int line) {
  auto log = clog::Get(&run.ctx);
  log.Info("importing row into customers", {{"line", line}, {"row", rowJSON(row)}});

  // The contract must be new in every portal: neither a contract nor an
  // account number in use.
  auto dup = taken(run, row[kContract], line);
  if (!dup || *dup) {
    if (!dup && run.tx.Aborted()) return std::unexpected(dup.error());
    // A deferred row before this one that fails is the file's error.
    if (auto st = flushCustomers(run); !st) return st;
    log.Error("possible duplicate customer found in import file",
              {{"line", line}, {"contract", row[kContract]}, {"error", dup ? std::string() : dup.error().msg}});
    return Fail("possible duplicate customer found on line " + lineText(line) + ", contract: " + row[kContract],
                ErrorKind::InvalidInput);
  }

  // A customer that links nothing is inserted with the rows around it, in
  // one statement; one that links is inserted so too and linked now.
  if (row[kLocName] == kUnassigned && (row[kSerial] == kUnassigned || row[kSerial].empty())) {
    auto c = NewCustomer(run.ctx, run.tx, run.portal, row, &run.cache.keys);
    if (!c) {
      if (auto st = flushCustomers(run); !st) return st;
      log.Error("failed creating new customer entity", {{"line", line}, {"error", c.error().msg}});
      return Fail("failed creating new customer on line " + lineText(line), ErrorKind::InvalidInput);
    }
    took(run, row[kContract], c->Account);
    run.data.Key.push_back(KeyMap{c->Account, row[kContract]});
    run.cache.deferred.customers.push_back(std::move(*c));
    run.cache.deferred.customerLines.push_back(line);
    if (run.cache.deferred.customers.size() >= kDeferredRun) return flushCustomers(run);
    return {};
  }
  auto known = knownLinks(run, row, line);
  if (!known) return std::unexpected(known.error());
  const KnownLinks* kl = known->has_value() ? &**known : nullptr;
  auto refused = [&](const Error& e) -> Status {
    log.Error("failed creating new customer entity", {{"line", line}, {"error", e.msg}});
    return Fail("failed creating new customer on line " + lineText(line) + customerRefusal(e), ErrorKind::InvalidInput);
  };
  StoredCustomer stored;
  auto made = NewCustomer(run.ctx, run.tx, run.portal, row, &run.cache.keys, kl);
  if (!made) return refused(made.error());
  stored.Customer = std::move(*made);
  // NewCustomer rewrote the link cells: the locid the locname names,
  // "unassigned" for none. The customer's row joins the run of customers
  // unless its links are found by reading it (a meter without a location:
  // the link step looks the customer up by its account).
  int64_t count = 0;
  if (row[kLocName] == kUnassigned && row[kSerial] != kUnassigned) {
    if (auto st = flushCustomers(run); !st) return st;
    auto n = database::InsertImportedCustomer(run.ctx, run.tx, stored.Customer);
    if (!n) return refused(n.error().Wrap("failed to add new customer record: "));
    count = *n;
  } else {
    run.cache.deferred.customers.push_back(stored.Customer);
    run.cache.deferred.customerLines.push_back(line);
  }
  auto meter = LinkCustomer(run.ctx, run.tx, run.portal, row, stored.Customer, kl);
  if (!meter) return refused(meter.error());
  stored.Meter = std::move(*meter);
  const std::string account = stored.Customer.Account;
  took(run, row[kContract], account);

  // InsertCustomer rewrote the link cells: the locid the locname names,
  // "unassigned" for none. A customer linked to nothing gets no note.
  if (row[kLocName] != kUnassigned || row[kSerial] != kUnassigned) {
    const std::string linkFailed =
        "failed creating trinity on line " + lineText(line) + ", possible invalid location or meter information";
    database::Customer* customer = &stored.Customer;
    // A row that names a location of the portal: the insert linked the
    // customer to it, and to the meter the row names with it; the records
    // are as it stored them. Otherwise they are read as they stand.
    const bool linkedByInsert = row[kLocName] != kUnassigned;
    std::optional<MeterLoc> ml;
    if (linkedByInsert) {
      ml.emplace();
      ml->Loc.Portal = run.portal;
      ml->Loc.LocID = row[kLocName];
      ml->Loc.Account = account;
      ml->Loc.SerialNumber = row[kSerial];
      if (row[kSerial] == kUnassigned) {
        ml->Meter = database::PlaceholderMeter();
      } else {
        ml->Meter.Portal = run.portal;
        ml->Meter.SerialNumber = stored.Meter.Serial;
        ml->Meter.Account = account;
        ml->Meter.LocID = row[kLocName];
        ml->Meter.Com = stored.Meter.Com;
      }
    } else {
      auto got = getMeterLoc(run.ctx, run.tx, *customer);
      if (!got) return Fail(linkFailed, ErrorKind::Internal);
      ml = std::move(*got);
    }

    TrinityDetails d{customer, &ml->Loc, &ml->Meter, customerKeys(account, row[kLocName], row[kSerial]),
                     linkedByInsert};
    log.Debug("trinity keys from file", {{"locname", row[kLocName]}, {"serialnum", row[kSerial]}});
    if (auto st = trinityFromCustomer(run.ctx, run.tx, run.links, d, {row[kLocName], row[kSerial]}); !st) {
      log.Error("failed updating meter entity", {{"line", line}, {"error", st.error().msg}});
      return Fail("failed updating meter information on line " + lineText(line), ErrorKind::InvalidInput);
    }
    if (auto st = noteRow(run, NoteFail{line, "failed to recorde life note: ", false}, run.portal, account,
                          ml->Loc.LocID, ml->Meter.SerialNumber, "create",
                          "Customer " + account + " created via trinity importer");
        !st)
      return st;
  }

  run.data.Imported += count;  // a customer in the run is counted when the run is stored
  run.data.Key.push_back(KeyMap{account, row[kContract]});
  if (run.cache.deferred.customers.size() >= kDeferredRun) return flushCustomers(run);
  return {};
}

Status updateCustomerRow(FileRun& run, Record& row, int line) {
  auto log = clog::Get(&run.ctx);
  log.Info("updating row in customers", {{"line", line}, {"row", rowJSON(row)}});

  const std::string lookupFailed = "failed to lookup account information on line " + lineText(line);
  auto account = database::FindCustomerAccount(run.ctx, run.tx, run.portal, row[kContract]);
  if (!account) {
    log.Error("failed to lookup account information", {{"contract", row[kContract]}, {"error", account.error().msg}});
    return Fail(lookupFailed, ErrorKind::InvalidInput);
  }
  auto customer = database::GetCustomer(run.ctx, run.tx, run.portal, *account);
  if (!customer) {
    log.Error("failed to lookup account information",
              {{"contract", row[kContract]}, {"error", customer.error().msg}});
    return Fail(lookupFailed, ErrorKind::InvalidInput);
  }

  customer->Name = row[kName];
  customer->Phone1 = row[kPhone1];
  customer->Phone2 = row[kPhone2];
  customer->Sms1 = row[kSms1];
  customer->Sms2 = row[kSms2];
  customer->Email1 = row[kEmail];
  customer->Address1 = row[kAddress1];
  customer->Address2 = row[kAddress2];
  customer->City = row[kCity];
  customer->State = row[kState];
  customer->PostalCode = row[kPostal];
  if (log.Enabled(clog::Level::Debug))
    log.Debug("updating customer information via trinity importer",
              {{"customer", database::LogObject(*customer)},
               {"locname", row[kLocName]},
               {"serialnum", row[kSerial]}});
  auto changed = import::UpdateCustomerTx(run.tx, *customer);
  if (!changed) {
    log.Error("failed updating customer entity", {{"line", line}, {"error", changed.error().msg}});
    return Fail("failed updating customer information on line " + lineText(line), ErrorKind::Internal);
  }
  int64_t count = *changed;
  log.Debug("rows updated", {{"count", count}});

  auto ml = getMeterLoc(run.ctx, run.tx, *customer);
  if (!ml)
    return Fail("failed to lookup meter and/or location information on line " + lineText(line), ErrorKind::Internal);
  if (log.Enabled(clog::Level::Debug))
    log.Debug("information returned from getMeterLoc",
              {{"meter", database::LogObject(ml->Meter)}, {"location", database::LogObject(ml->Loc)}});

  if (ml->Loc.LocID != row[kLocName] || ml->Meter.SerialNumber != row[kSerial]) {
    TrinityDetails d{&*customer, &ml->Loc, &ml->Meter, customerKeys(customer->Account, row[kLocName], row[kSerial])};
    if (auto st = trinityFromCustomer(run.ctx, run.tx, run.links, d, {row[kLocName], row[kSerial]}); !st) {
      log.Error("failed updating trinity information", {{"line", line}, {"error", st.error().msg}});
      return Fail("failed updating customer, location, meter trinity on line " + lineText(line),
                  ErrorKind::InvalidInput);
    }
    if (count == 0) count = 1;
  }
  if (ml->Meter.SerialNumber != row[kSerial] && row[kSerial] != kUnassigned) ml->Meter.SerialNumber = row[kSerial];

  if (auto st = recordRowNote(run, customer->Portal, customer->Account, ml->Loc.LocID, ml->Meter.SerialNumber,
                              "update", "Customer " + customer->Account + " updated via trinity importer");
      !st)
    return Fail(st.error(), "failed to record life note: ");

  run.data.Updated += count;
  run.data.Key.push_back(KeyMap{customer->Account, row[kContract]});
  return {};
}

}  // namespace vorla::import
