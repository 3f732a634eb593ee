// The link columns of a trinity as the bulk importer rewrites them, and the
// look-ups of the records a file names, each within one portal. A meter whose
// portal is "unassigned" (claimed by no portal yet) counts as every portal's
// own; a record of another portal is never read or written here.
#pragma once

#include <cstdint>
#include <string>

#include "database/database.h"

namespace vorla::database {

// The location's account column. Returns the rows changed.
Result<int64_t> SetLocationAccount(const Context& ctx, Database& db, const std::string& portal,
                                   const std::string& locid, const std::string& account);
// The location's serialnumber column. Returns the rows changed.
Result<int64_t> SetLocationSerial(const Context& ctx, Database& db, const std::string& portal,
                                  const std::string& locid, const std::string& serial);
// The meter's account column. Returns the rows changed.
Result<int64_t> SetMeterAccount(const Context& ctx, Database& db, const std::string& portal,
                                const std::string& serial, const std::string& account);
// The meter's account and locid columns. Returns the rows changed.
Result<int64_t> SetMeterAccountLocID(const Context& ctx, Database& db, const std::string& portal,
                                     const std::string& serial, const std::string& account,
                                     const std::string& locid);

// A location found by its locid or its name.
struct LocationLink {
  std::string LocID;
  std::string Account;
};
// FindLocationLink reads the locid and account of the portal's location
// whose locid or name is key (the first the database gives). None: kNoRows
// (kind NotFound); the database's error is returned unwrapped.
Result<LocationLink> FindLocationLink(const Context& ctx, Database& db, const std::string& portal,
                                     const std::string& key);

// FindCustomerAccount reads the account of the portal's customer whose
// account or contract is key. None: kNoRows (kind NotFound).
Result<std::string> FindCustomerAccount(const Context& ctx, Database& db, const std::string& portal,
                                        const std::string& key);

// FindMeterCom reads the com type of the meter with the serial number that is
// the portal's or unassigned. None: kNoRows (kind NotFound).
Result<std::string> FindMeterCom(const Context& ctx, Database& db, const std::string& portal,
                                 const std::string& serial);

}  // namespace vorla::database
