/*
 * Rewrites the links between customer, location and meter for one row at a time, and decides
 * prepayment commands once for the whole file. The trinityFrom functions fill in the missing
 * record and call UpdateAccountLoc, which runs the location side or else the meter side, and then
 * the customer side, on the same two records. The small helpers write the database first and the
 * record in memory second, so a later side works from what an earlier one left. Helpers that write
 * a meter also note it in the LinkSession. Flush must run after the rows and in the same
 * transaction, because it compares the account in tx with the committed one.
 */
#include "import/sync.h"

#include <algorithm>

#include "clog/clog.h"
#include "connector/connector.h"
#include "database/mq.h"
#include "database/trinitylinks.h"
#include "meter/coms.h"

namespace vorla::import {

namespace {

using database::kUnassigned;
using database::Location;
using database::Meter;

// Exact match: an empty string is not "unassigned", so code that may meet either has to test for
// both, as names does.
bool isUnassigned(const std::string& s) { return s == kUnassigned; }

// A key that names a row: link statements for "unassigned" (a placeholder)
// or an empty key would match nothing and are skipped.
bool names(const std::string& key) { return !key.empty() && !isUnassigned(key); }

bool inScope(const std::string& recordPortal, const std::string& portal) {
  return recordPortal == portal || isUnassigned(recordPortal);
}

// The location side's statements.
Status moveOutCustFromLoc(const Context& ctx, database::Tx& tx, LinkSession& links, Location& loc) {
  if (names(loc.LocID)) {
    auto r = database::SetLocationAccount(ctx, tx, links.Portal(), loc.LocID, std::string(kUnassigned));
    if (!r) return Fail(r.error(), "failed to update location information: ");
  }
  loc.Account = kUnassigned;
  // The call above passes just the account, but the record in memory drops its serial number too,
  // so whoever reads loc afterwards sees no meter on it.
  loc.SerialNumber = kUnassigned;
  return {};
}

// stored: the location already holds the account (nothing to write).
Status moveInCustToLoc(const Context& ctx, database::Tx& tx, LinkSession& links, Location& loc,
                       const std::string& account, bool stored) {
  if (names(loc.LocID) && !stored) {
    auto r = database::SetLocationAccount(ctx, tx, links.Portal(), loc.LocID, account);
    if (!r) return Fail(r.error(), "failed to update location information: ");
  }
  loc.Account = account;
  return {};
}

// Leaves the location's account alone; updateCustomer runs afterwards and settles it.
Status removeMeterFromLoc(const Context& ctx, database::Tx& tx, LinkSession& links, Location& loc) {
  if (names(loc.LocID)) {
    auto r = database::SetLocationSerial(ctx, tx, links.Portal(), loc.LocID, std::string(kUnassigned));
    if (!r) return Fail(r.error(), "failed to update location information: ");
  }
  loc.SerialNumber = kUnassigned;
  return {};
}

Status addMeterToLoc(const Context& ctx, database::Tx& tx, LinkSession& links, Location& loc,
                     const std::string& serial) {
  if (names(loc.LocID)) {
    auto r = database::SetLocationSerial(ctx, tx, links.Portal(), loc.LocID, serial);
    if (!r) return Fail(r.error(), "failed to update location information: ");
  }
  loc.SerialNumber = serial;
  return {};
}

// The meter side's statements. Each notes the meter in the session: whether
// a prepayment command follows is decided once the file is done.
Status moveOutCustFromMeter(const Context& ctx, database::Tx& tx, LinkSession& links, Meter& m) {
  if (names(m.SerialNumber)) {
    auto r = database::SetMeterAccount(ctx, tx, links.Portal(), m.SerialNumber, std::string(kUnassigned));
    if (!r) return Fail(r.error(), "failed to update meter information: ");
    // Noted after the write succeeded, with the com type this record holds; an empty type leaves
    // the question to Flush.
    links.Touched(m.SerialNumber, m.Com);
  }
  m.Account = kUnassigned;
  m.LocID = kUnassigned;
  return {};
}

// stored: the meter already holds the account (nothing to write).
Status moveInCustToMeter(const Context& ctx, database::Tx& tx, LinkSession& links, Meter& m,
                         const std::string& account, bool stored) {
  if (names(m.SerialNumber)) {
    if (!stored) {
      auto r = database::SetMeterAccount(ctx, tx, links.Portal(), m.SerialNumber, account);
      if (!r) return Fail(r.error(), "failed to update meter information: ");
    }
    // Outside the stored test on purpose: an account that the customer's insert already put on the
    // meter is still a change made by this file, and Flush must compare it.
    links.Touched(m.SerialNumber, m.Com);
  }
  m.Account = account;
  return {};
}

// Clears account and locid in one statement. If the row also names a customer, updateCustomer puts
// the account back on the meter afterwards.
Status removeLocFromMeter(const Context& ctx, database::Tx& tx, LinkSession& links, Meter& m) {
  if (names(m.SerialNumber)) {
    auto r = database::SetMeterAccountLocID(ctx, tx, links.Portal(), m.SerialNumber, std::string(kUnassigned),
                                            std::string(kUnassigned));
    if (!r) return Fail(r.error(), "failed to update meter information: ");
    links.Touched(m.SerialNumber, m.Com);
  }
  m.Account = kUnassigned;
  m.LocID = kUnassigned;
  return {};
}

Status addLocToMeter(const Context& ctx, database::Tx& tx, LinkSession& links, Meter& m, const std::string& account,
                     const std::string& locid) {
  if (names(m.SerialNumber)) {
    auto r = database::SetMeterAccountLocID(ctx, tx, links.Portal(), m.SerialNumber, account, locid);
    if (!r) return Fail(r.error(), "failed to add location to meter: ");
    links.Touched(m.SerialNumber, m.Com);
  }
  m.Account = account;
  m.LocID = locid;
  return {};
}

// The location side, asked for by a meter row. A meter already installed at
// another location keeps it; the location record then stays the meter's own
// (the one trinityFromMeter loaded), so the customer side never writes into
// the location the row named.
Status updateLocation(const Context& ctx, database::Tx& tx, LinkSession& links, Location& loc, Meter& meter,
                      const std::string& key) {
  auto log = clog::Get(&ctx);
  log.Debug("updateLocation called");
  if (isUnassigned(key)) {
    if (auto st = removeMeterFromLoc(ctx, tx, links, loc); !st)
      return Fail(st.error(), "failed to remove meter from location: ");
    if (auto st = removeLocFromMeter(ctx, tx, links, meter); !st)
      return Fail(st.error(), "failed to remove location from meter: ");
    return {};
  }
  // Matches when key is the locid itself. If the cell held the location's name, the look-up below
  // resolves it and the later comparison with found->LocID catches the unchanged link.
  if (key == loc.LocID && key == meter.LocID) return {};

  auto found = database::FindLocationLink(ctx, tx, links.Portal(), key);
  if (!found) {
    // A key that matches nothing is a mistake in the file, hence InvalidInput. Other errors pass
    // on unchanged, so their kind survives.
    if (found.error().kind == ErrorKind::NotFound)
      return Fail("failed to find location information for LocID or LocName: " + key, ErrorKind::InvalidInput);
    return std::unexpected(found.error());
  }
  if (isUnassigned(meter.LocID)) {
    // loc is pointed at the found location before the helpers run, because they write to the row
    // that loc.LocID names. Its other fields stay as the caller loaded them. The meter takes over
    // the location's present account here, and the customer side may replace it.
    loc.Account = found->Account;
    loc.LocID = found->LocID;
    if (auto st = addMeterToLoc(ctx, tx, links, loc, meter.SerialNumber); !st)
      return Fail(st.error(), "failed to add meter to location: ");
    if (auto st = addLocToMeter(ctx, tx, links, meter, loc.Account, loc.LocID); !st)
      return Fail(st.error(), "failed to add location to meter: ");
    return {};
  }
  if (meter.LocID == found->LocID) {
    // The key named the location where the meter already is, so the record in memory is refreshed
    // and nothing is written.
    loc.Account = found->Account;
    loc.LocID = found->LocID;
    return {};
  }
  // The meter sits at another location: it is not moved here, and the
  // location the row named is not the meter's, so it takes no customer.
  log.Warn("meter is installed at another location, location link left as it is",
           {{"serialnum", meter.SerialNumber}, {"locid", meter.LocID}, {"requested", key}});
  // This counts as success: the row goes on to updateCustomer with loc and meter unchanged.
  return {};
}

// The meter side, asked for by a location or customer row. A meter already
// installed at another location is not taken: skipMeter tells the customer
// side to leave it alone.
Status updateMeter(const Context& ctx, database::Tx& tx, LinkSession& links, Location& loc, Meter& meter,
                   const std::string& key, bool& skipMeter) {
  auto log = clog::Get(&ctx);
  log.Debug("updateMeter called");
  if (isUnassigned(key)) {
    if (auto st = removeMeterFromLoc(ctx, tx, links, loc); !st)
      return Fail(st.error(), "failed to remove meter from location: ");
    if (auto st = removeLocFromMeter(ctx, tx, links, meter); !st)
      return Fail(st.error(), "failed to remove location from meter: ");
    return {};
  }
  // An empty or "unassigned" locid means the meter is free. Past this test, a meter that has a
  // real locid is at loc.
  if (names(meter.LocID) && meter.LocID != loc.LocID) {
    log.Warn("meter is installed at another location, meter link left as it is",
             {{"serialnum", meter.SerialNumber}, {"locid", meter.LocID}, {"requested_by", loc.LocID}});
    skipMeter = true;
    return {};
  }
  // Both records are brought in step before it is known whether a write is needed, so the early
  // return below leaves them linked in memory as well.
  meter.Account = loc.Account;
  loc.SerialNumber = key;
  if (log.Enabled(clog::Level::Debug)) {
    log.Debug("meter record", {{"meter", database::LogObject(meter)}});
    log.Debug("location record", {{"location", database::LogObject(loc)}});
  }
  if (!isUnassigned(meter.LocID) && !meter.LocID.empty()) return {};  // already this location's

  if (auto st = addMeterToLoc(ctx, tx, links, loc, key); !st) return Fail(st.error(), "failed to add meter to location: ");
  // Gives Touched a known com type, and also finds a key that matches no meter. The location has
  // been written by then, so the failure relies on the file's transaction being rolled back.
  auto com = database::FindMeterCom(ctx, tx, links.Portal(), key);
  if (!com) {
    if (com.error().kind == ErrorKind::NotFound)
      return Fail("failed to look up com type for meter: " + key, ErrorKind::InvalidInput);
    return std::unexpected(com.error());
  }
  // The write goes through a separate record built from key, because meter may be the placeholder,
  // whose serial number the helpers skip. The caller's meter therefore keeps its old LocID in
  // memory.
  Meter linked;
  linked.Portal = meter.Portal;
  linked.SerialNumber = key;
  linked.Com = *com;
  if (auto st = addLocToMeter(ctx, tx, links, linked, loc.Account, loc.LocID); !st)
    return Fail(st.error(), "failed to add location to meter: ");
  return {};
}

// The customer side, always run. stored: key is the account itself, already
// on the location and meter (TrinityDetails::AccountStored).
Status updateCustomer(const Context& ctx, database::Tx& tx, LinkSession& links, Location& loc, Meter& meter,
                      const std::string& key, bool skipMeter, bool stored) {
  auto log = clog::Get(&ctx);
  if (log.Enabled(clog::Level::Debug))
    log.Debug("updateCustomer called",
              {{"location", database::LogObject(loc)}, {"meter", database::LogObject(meter)}});
  // An empty key is not "unassigned": a row without an account key goes on to the account look-up
  // with an empty string instead of moving the customer out.
  if (isUnassigned(key)) {
    if (auto st = moveOutCustFromLoc(ctx, tx, links, loc); !st)
      return Fail(st.error(), "failed to move customer out of current location: ");
    if (!skipMeter) {
      if (auto st = moveOutCustFromMeter(ctx, tx, links, meter); !st)
        return Fail(st.error(), "failed to move customer out of current meter: ");
    }
    return {};
  }
  // The look-up turns a contract number into the account number, which is what the link columns
  // hold. A stored key is the account already and needs no query.
  auto account = stored ? Result<std::string>(key) : database::FindCustomerAccount(ctx, tx, links.Portal(), key);
  if (!account) {
    if (account.error().kind == ErrorKind::NotFound)
      return Fail("failed to find customer account with matching account ID or contract: " + key,
                  ErrorKind::InvalidInput);
    return std::unexpected(account.error());
  }
  // Skips a blank record, with an empty LocID and the account "unassigned". A placeholder whose
  // LocID is "unassigned" does enter, but names stops the statement, so just its account in memory
  // changes.
  if (!(loc.LocID.empty() && isUnassigned(loc.Account))) {
    log.Debug("moving customer to location", {{"location", database::LogObject(loc)}});
    if (auto st = moveInCustToLoc(ctx, tx, links, loc, *account, stored); !st)
      return Fail(st.error(), "failed to move customer into new location: ");
  }
  // The same test for the meter. skipMeter comes first because a meter left at another location
  // must not receive this customer, even though its record is complete.
  if (!skipMeter && !(meter.SerialNumber.empty() && isUnassigned(meter.Account))) {
    log.Debug("moving customer to meter", {{"meter", database::LogObject(meter)}});
    if (auto st = moveInCustToMeter(ctx, tx, links, meter, *account, stored); !st)
      return Fail(st.error(), "failed to move customer into new meter: ");
  }
  return {};
}

std::string key(const TrinityMap& m, const std::string& k) {
  auto it = m.find(k);
  return it == m.end() ? std::string() : it->second;
}

}  // namespace

void LinkSession::Touched(const std::string& serial, const std::string& com) {
  // The first call for a meter decides; a com type given later is ignored. That costs at most one
  // extra read in Flush, which checks the stored type itself.
  if (!touchedSet_.insert(serial).second) return;
  touched_.push_back(serial);
  if (!com.empty() && com != meter::kComMLPP) notMLPP_.insert(serial);
}

Status LinkSession::Flush(const Context& ctx, database::Tx& tx) {
  auto log = clog::Get(&ctx);
  // Without a pool, before stays "unassigned", so a meter holding an account in tx counts as newly
  // gained, and no credit is scheduled.
  const auto pool = tx.OwnerPool();
  for (const auto& serial : touched_) {
    if (switched_.contains(serial) || notMLPP_.contains(serial)) continue;
    auto now = database::GetMeter(ctx, tx, serial, "");
    if (!now) {
      // A lost transaction ends the flush, since nothing more can be stored in it. Any other
      // look-up failure costs this meter its command and the loop goes on.
      if (tx.Aborted()) return std::unexpected(now.error());
      log.Error("failed looking up meter for prepayment command", {{"serialnum", serial}, {"error", now.error().msg}});
      continue;
    }
    // Repeated on the stored record, because the com type may have been unknown when the meter was
    // noted.
    if (!inScope(now->Portal, portal_) || now->Com != meter::kComMLPP) continue;

    // The account as committed before this file: the file's own changes are
    // not visible outside its transaction.
    std::string before(kUnassigned);
    if (pool) {
      auto was = database::GetMeter(ctx, *pool, serial, "");
      // A meter that the pool does not find, such as one created by this file, or one out of
      // scope, leaves before at "unassigned".
      if (was && inScope(was->Portal, portal_) && !was->Account.empty()) before = was->Account;
    }
    // Empty and "unassigned" are made equal, so a change from one to the other does not look like
    // a moved customer.
    const std::string after = now->Account.empty() ? std::string(kUnassigned) : now->Account;
    // Compares the two ends and not the steps between. A1 to A2 and back to A1 within one file
    // sends nothing; "unassigned" to A1, or A1 to A2, enrols; A1 to "unassigned" withdraws.
    if (after == before) continue;

    const bool enrol = !isUnassigned(after);
    auto req = connector::New();
    // A withdrawal names the meter as the link steps leave it: taken off its
    // customer, it is linked to no location either (the stored locid may
    // remain when only the customer moved out).
    Meter sent = *now;
    sent.Account = after;
    if (!enrol) sent.LocID = kUnassigned;
    req.AddMeter(sent);
    req.Cmd = std::string(enrol ? connector::kEnrollPPM : connector::kUnenrollPPM);
    if (auto st = database::AddToMQTx(ctx, tx, req, *now); !st) {
      if (tx.Aborted()) return st;
      log.Error("failed to write request to MQ table",
                {{"request", connector::LogObject(req)}, {"error", st.error().msg}});
      // Skips the commit hook and the credit as well, so a command without its queue row is not
      // sent.
      continue;
    }
    log.Debug(enrol ? "enrolling meter into meter level PrePaid" : "unenrolling meter from meter level PrePaid",
              {{"sn", serial}});
    // The command must not reach the line before the commit, as a rollback could not call it back.
    // The hook holds its own copies because req and now end with this pass of the loop.
    tx.AfterCommit([c = ctx.Detached(), req, com = now->Com] {
      // A failed write is logged by Send; the queue row times out.
      (void)req.Send(c, com);
    });
    if (enrol && pool) {
      // The unit is set on a copy, so now stays as read. Unlike a failed queue row, a failure to
      // schedule the credit is returned and ends the flush.
      Meter credited = *now;
      credited.Units = "kWh";
      // Stored with the file: the credit exists exactly when the file commits.
      if (auto st = meter::ScheduleSetCredit(ctx, tx, pool, portal_, credited); !st) return st;
    }
  }
  return {};
}

Result<Meter> getMeter(const Context& ctx, database::Database& db, const std::string& portal,
                       const std::string& serial) {
  auto m = database::GetMeter(ctx, db, serial, "");
  if (!m) return Fail(m.error(), "failed to get meter: ");
  // GetMeter is not given the portal, so the scope is checked on the result, and another portal's
  // meter is reported as NotFound like a missing one. The "unassigned" serial number is exempt,
  // since it asks for the placeholder.
  if (!isUnassigned(serial) && !inScope(m->Portal, portal))
    return Fail("failed to get meter: no meter found with serial number: " + serial + " or ID: ",
                ErrorKind::NotFound);
  return m;
}

Result<Location> getLocation(database::Database& db, const std::string& portal, const std::string& locid) {
  // The portal is part of this query, so no scope check follows as in getMeter.
  auto l = database::GetLocationByID(db, portal, locid);
  if (!l) return Fail(l.error(), "failed to get location: ");
  return l;
}

Result<MeterLoc> getMeterLoc(const Context& ctx, database::Database& db, const database::Customer& customer) {
  auto log = clog::Get(&ctx);
  // The portal comes from the customer record here, not from a LinkSession, so customer.Portal and
  // customer.Account must be filled in before the call.
  auto keys = database::GetCustomerMeterAndLocID(db, customer.Portal, customer.Account);
  if (!keys) {
    log.Error("failed looking up customer location and meter", {{"error", keys.error().msg}});
    return Fail(keys.error(), "failed to get customer: ");
  }
  MeterLoc out;
  auto m = getMeter(ctx, db, customer.Portal, keys->SerialNumber);
  if (!m) {
    log.Error("failed looking up existing meter", {{"serialnum", keys->SerialNumber}, {"error", m.error().msg}});
    return std::unexpected(m.error());
  }
  auto l = getLocation(db, customer.Portal, keys->LocID);
  if (!l) {
    log.Error("failed looking up location for meter",
              {{"loc_id", keys->LocID}, {"serialnum", keys->SerialNumber}, {"error", l.error().msg}});
    return std::unexpected(l.error());
  }
  out.Meter = std::move(*m);
  out.Loc = std::move(*l);
  return out;
}

Status UpdateAccountLoc(const Context& ctx, database::Tx& tx, LinkSession& links, TrinityDetails& d) {
  auto log = clog::Get(&ctx);
  const std::string account = key(d.Keys, "account"), locid = key(d.Keys, "locid"), sn = key(d.Keys, "sn");
  if (log.Enabled(clog::Level::Debug))
    log.Debug("location and meter info to update", {{"meter", database::LogObject(*d.Meter)},
                                                    {"location", database::LogObject(*d.Loc)},
                                                    {"new_account", account},
                                                    {"new_locid", locid},
                                                    {"new_s/n", sn}});
  // Only updateMeter can set this; on the location path the customer side handles the meter too.
  bool skipMeter = false;
  // locid wins over sn: with locid "L5" and sn "M7" only updateLocation runs and the serial number
  // is ignored. With neither key, the row changes just the customer.
  if (!locid.empty()) {
    if (auto st = updateLocation(ctx, tx, links, *d.Loc, *d.Meter, locid); !st) return st;
  } else if (!sn.empty()) {
    if (auto st = updateMeter(ctx, tx, links, *d.Loc, *d.Meter, sn, skipMeter); !st) return st;
  }
  return updateCustomer(ctx, tx, links, *d.Loc, *d.Meter, account, skipMeter, d.AccountStored);
}

Status trinityFromLocation(const Context& ctx, database::Tx& tx, LinkSession& links, TrinityDetails& d) {
  auto log = clog::Get(&ctx);
  auto m = getMeter(ctx, tx, links.Portal(), d.Loc->SerialNumber);
  if (!m) {
    log.Error("failed looking up existing meter", {{"serialnum", d.Loc->SerialNumber}, {"error", m.error().msg}});
    return std::unexpected(m.error());
  }
  // A copy, so the caller's d.Meter never points at m, which ends with this function. Loc is still
  // the caller's record and shows the changes; those made to the meter record in memory are lost
  // on return.
  TrinityDetails local = d;
  local.Meter = &*m;
  if (auto st = UpdateAccountLoc(ctx, tx, links, local); !st) return Fail(st.error(), "failed to update account: ");
  return {};
}

Status trinityFromMeter(const Context& ctx, database::Tx& tx, LinkSession& links, TrinityDetails& d) {
  auto log = clog::Get(&ctx);
  auto l = getLocation(tx, links.Portal(), d.Meter->LocID);
  if (!l) {
    log.Error("failed looking up location for meter",
              {{"loc_id", d.Meter->LocID}, {"serialnum", d.Meter->SerialNumber}, {"error", l.error().msg}});
    return std::unexpected(l.error());
  }
  // The mirror of trinityFromLocation: here the caller's Meter receives the changes, and the
  // location record is local.
  TrinityDetails local = d;
  local.Loc = &*l;
  if (auto st = UpdateAccountLoc(ctx, tx, links, local); !st) return Fail(st.error(), "failed to update account: ");
  return {};
}

Status trinityFromCustomer(const Context& ctx, database::Tx& tx, LinkSession& links, TrinityDetails& d,
                           const std::vector<std::string>& cells) {
  auto log = clog::Get(&ctx);
  const std::string locCell = cells.size() > 0 ? cells[0] : std::string();
  const std::string snCell = cells.size() > 1 ? cells[1] : std::string();
  TrinityDetails local = d;

  // Declared at function level because local.Meter points into it until UpdateAccountLoc has
  // returned; loadedLoc below is held for the same reason.
  std::optional<Meter> loadedMeter;
  if (isUnassigned(d.Meter->SerialNumber)) {
    auto m = getMeter(ctx, tx, links.Portal(), snCell);
    if (!m) {
      log.Error("failed looking up existing meter", {{"serialnum", snCell}, {"error", m.error().msg}});
      return std::unexpected(m.error());
    }
    loadedMeter = std::move(*m);
    local.Meter = &*loadedMeter;
    // A meter of the portal found here holds no account of the caller's.
    if (!isUnassigned(loadedMeter->SerialNumber)) local.AccountStored = false;
  }
  log.Debug("trinity keys from file", {{"locname", locCell}, {"serialnum", snCell}});

  std::optional<Location> loadedLoc;
  if (isUnassigned(d.Loc->LocID)) {
    auto found = database::FindLocationLink(ctx, tx, links.Portal(), locCell);
    if (!found) {
      log.Error("failed looking up location information", {{"locname", locCell}, {"error", found.error().msg}});
      if (found.error().kind != ErrorKind::NotFound) return std::unexpected(found.error());
      return Fail("failed to update location: failed to find location information for LocID or LocName: " + locCell,
                  ErrorKind::InvalidInput);
    }
    // Copied into the caller's record so that it learns the locid; the rest of the loaded location
    // stays local. The cell may hold a name, so the full record is then loaded by the resolved
    // locid.
    d.Loc->LocID = found->LocID;
    auto l = getLocation(tx, links.Portal(), found->LocID);
    if (!l) {
      log.Error("failed looking up location information", {{"locname", locCell}, {"error", l.error().msg}});
      return Fail(l.error(), "failed looking up location: ");
    }
    loadedLoc = std::move(*l);
    local.Loc = &*loadedLoc;
    // The loaded location does not hold the account yet, and a set flag would skip the write. The
    // flag covers both records, so the customer's own meter is then written again too.
    local.AccountStored = false;
  }
  if (auto st = UpdateAccountLoc(ctx, tx, links, local); !st) return Fail(st.error(), "failed to update account: ");
  return {};
}

}  // namespace vorla::import
