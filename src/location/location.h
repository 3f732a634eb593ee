// Linking customers and meters to locations. A location holds the account of
// the customer supplied there and the serial number of the meter installed; a
// meter holds its location and account; "unassigned" links to nothing.
//
// Every link change reads its rows inside its own transaction under row locks
// (the location first, then the meters in a fixed order), checks the link
// rules on what it read, writes, and commits; only then do the prepayment
// commands leave for the connector. Overlapping changes of one location or
// meter therefore run one after the other, and a change that rolls back sends
// nothing. The operations that open a transaction need the pool itself.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "database/database.h"
#include "database/locations.h"
#include "database/meters.h"
#include "systemusers/systemuser.h"

namespace vorla::location {

using database::Location;

// What a link change does; the number is the mode's stored value.
enum class LinkMode { MoveOut = 0, MoveIn = 1, Remove = 2, Add = 3 };

// GetLocation reads the portal's location, logging the look-up. Error:
// "failed looking up location: ...".
Result<Location> GetLocation(const Context& ctx, database::Database& db, const std::string& portal,
                             const std::string& locid);

// MoveIn puts the customer named by account (account or contract number) on
// the location and its meter; user's login goes into the life note ("in").
// A prepayment meter is enrolled after the commit.
Status MoveIn(const Context& ctx, const std::shared_ptr<database::Pool>& pool, const std::string& portal,
              const std::string& account, const systemusers::SystemUser& user, const std::string& locid);

// MoveOut takes whoever is on the location off it and its meter; two life
// notes ("out"). A prepayment meter is withdrawn after the commit.
Status MoveOut(const Context& ctx, const std::shared_ptr<database::Pool>& pool, const std::string& portal,
               const std::string& locid, const systemusers::SystemUser& user);

// The meter-change request of the add, remove and swap endpoints.
struct Meter {
  std::string Portal;        // portal
  std::string LocID;         // loc_id
  std::string SerialNumber;  // serial_number: the meter to add or remove, the new meter of a swap
  std::string Seal;          // seal: stored as the location's security seal on remove and swap
  std::string InstalledBy;   // installed_by: named in the "seal" note
  std::string LifeNote;      // life_note: text of the "install" and "remove" notes
};
nlohmann::ordered_json ToJSON(const Meter& m);

// AddMeter installs the meter on the location: it takes the location's
// account and locid, the location its serial number ("install" note, and a
// "seal" note when seal and installed_by are both given).
Status AddMeter(const Context& ctx, const std::shared_ptr<database::Pool>& pool, const systemusers::SystemUser& user,
                const Meter& req);

// RemoveMeter takes the named meter off the location; the customer stays.
Status RemoveMeter(const Context& ctx, const std::shared_ptr<database::Pool>& pool,
                   const systemusers::SystemUser& user, const Meter& req);

// SwapMeter replaces the location's meter by the named one, which takes over
// the old meter's tariff and the location's subtariff. A location without a
// meter cannot swap: "location %s has no meter to swap, add one instead".
Status SwapMeter(const Context& ctx, const std::shared_ptr<database::Pool>& pool, const systemusers::SystemUser& user,
                 const Meter& req);

// The link rules each change checks before writing; no side effects.
Status verifyLocMeter(LinkMode mode, const Location& loc, const database::Meter& meter);
// A meter must have an AMI wallet, a server and a created date to be linked
// (the placeholder passes).
Status checkForStubMeter(const database::Meter& meter);

}  // namespace vorla::location
