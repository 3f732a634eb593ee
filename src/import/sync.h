// The trinity link synchroniser of the bulk import. A row of a file asks for
// links (a customer, a location, a meter); the synchroniser compares the wish
// with the records as they stand, rewrites the link columns of the location
// and the meter in the file's transaction, and keeps the records in memory in
// step with what it wrote (the row parsers read them for their life notes).
//
// Everything it reads or writes belongs to the import's portal; a meter whose
// portal is "unassigned" counts as the portal's own, a record of another
// portal as missing. A meter already installed at one location is never moved
// to another here, and a location or meter that a row does not link is never
// given the row's customer.
//
// Prepayment: a meter of com type "MultiSpeak_MLPP" that gains a customer is
// enrolled (ENROLLPPM, then SETCREDIT after the portal's MlppSetcreditDelay
// minutes), one that loses its customer withdrawn (UNENROLLPPM). The link
// steps only note the meters they touched; LinkSession::Flush decides, once
// per meter and file, from the meter's account before the file and after it,
// and the commands go out after the file's transaction commits. A file that
// rolls back sends nothing, and a row that leaves a link as it was sends
// nothing either.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "database/customers.h"
#include "database/database.h"
#include "database/locations.h"
#include "database/meters.h"

namespace vorla::import {

// The link wishes of one row: "account" (account or contract number),
// "locid" (locid or location name), "sn" (meter serial number); "unassigned"
// asks to unlink that side, a missing key reads as empty.
using TrinityMap = std::map<std::string, std::string>;

// What an entry point works on. Loc and Meter are shared with the caller and
// changed in memory as the links change.
struct TrinityDetails {
  database::Customer* Customer = nullptr;
  database::Location* Loc = nullptr;
  database::Meter* Meter = nullptr;
  TrinityMap Keys;
  // The "account" key is the customer's own account, already stored on the
  // location and meter that Loc and Meter hold as the customer's insert
  // linked them: the customer side takes it as it is and writes nothing
  // again (the records in memory, and the meters touched, as when it does).
  bool AccountStored = false;
};

// The link state of one file: its portal and the meters whose links it
// touched, in the order first touched.
class LinkSession {
 public:
  explicit LinkSession(std::string portal) : portal_(std::move(portal)) {}
  const std::string& Portal() const { return portal_; }

  // Touched notes that the file changed the customer link of the meter; com
  // is its com type as the row read it (empty: not known). A meter of
  // another com type than MultiSpeak_MLPP takes no prepayment command, so
  // Flush need not read it again.
  void Touched(const std::string& serial, const std::string& com = "");
  const std::vector<std::string>& TouchedMeters() const { return touched_; }
  // ComSwitched notes that the file switched the meter's com type: the switch
  // sends what it calls for itself, so Flush leaves the meter alone.
  void ComSwitched(const std::string& serial) { switched_.insert(serial); }

  // Flush decides the prepayment command of every touched MLPP meter: its
  // account as committed before the file (read on the pool) against its
  // account in tx. Gained or changed customer: ENROLLPPM and the delayed
  // SETCREDIT; lost customer: UNENROLLPPM; the same: nothing. Each command's
  // queue row is written in tx; the line and the credit task wait for tx's
  // commit. A queue row that cannot be written is logged and its command
  // dropped, unless the transaction itself is lost (returned).
  Status Flush(const Context& ctx, database::Tx& tx);

 private:
  std::string portal_;
  std::vector<std::string> touched_;
  std::set<std::string> touchedSet_;  // touched_ as a set, for a file of many meters
  std::set<std::string> notMLPP_;     // touched meters known to be of another com type
  std::set<std::string> switched_;
};

// The entry points, one per table. Each loads what the row's records lack and
// runs UpdateAccountLoc once.
// trinityFromLocation: Loc and Keys set; the meter is the location's
// SerialNumber. Failure: getMeter's, or "failed to update account: ...".
Status trinityFromLocation(const Context& ctx, database::Tx& tx, LinkSession& links, TrinityDetails& d);
// trinityFromMeter: Meter and Keys set; the location is the meter's LocID.
// Failure: getLocation's, or "failed to update account: ...".
Status trinityFromMeter(const Context& ctx, database::Tx& tx, LinkSession& links, TrinityDetails& d);
// trinityFromCustomer: Customer, Loc, Meter and Keys set; cells holds the
// row's locname and serialnum cells. A customer without a meter takes the
// serialnum cell's, one without a location the location the locname cell
// names (its locid is written into the caller's Loc). Failures: getMeter's,
// "failed to update location: ...", "failed looking up location: ...",
// "failed to update account: ...".
Status trinityFromCustomer(const Context& ctx, database::Tx& tx, LinkSession& links, TrinityDetails& d,
                           const std::vector<std::string>& cells);

// UpdateAccountLoc: the location side ("locid") or else the meter side
// ("sn"), then always the customer side ("account").
Status UpdateAccountLoc(const Context& ctx, database::Tx& tx, LinkSession& links, TrinityDetails& d);

// The look-ups, within the session's portal.
// getMeter: the meter with the serial number ("unassigned": the placeholder).
// Failure: "failed to get meter: ..." (another portal's meter: "no meter found
// with serial number: %s or ID: ").
Result<database::Meter> getMeter(const Context& ctx, database::Database& db, const std::string& portal,
                                 const std::string& serial);
// getLocation: the portal's location ("unassigned": the placeholder).
// Failure: "failed to get location: ...".
Result<database::Location> getLocation(database::Database& db, const std::string& portal, const std::string& locid);

// getMeterLoc: the meter and location of a customer ("unassigned" ones as
// placeholders). Failures: "failed to get customer: ...", "failed to get
// meter: ...", "failed to get location: ...".
struct MeterLoc {
  database::Meter Meter;
  database::Location Loc;
};
Result<MeterLoc> getMeterLoc(const Context& ctx, database::Database& db, const database::Customer& customer);

}  // namespace vorla::import
