/*
 * Ties an account, a meter and a location of one portal together by storing their keys in each
 * other's rows in meters and locations. createTrinity writes the account links first, then the
 * serial number and location links, and stops at the first error. When both meter and location are
 * given, it finishes by copying the meter's tariff to the location.
 */
#include "database/trinity.h"

namespace vorla::database {

namespace {

// Parameters bind by position: new values first, then portal, then the row's key. They are all
// strings, so the compiler cannot catch a swapped pair.
constexpr std::string_view kSetMeterAccount = "UPDATE meters SET account=? WHERE portal = ? AND serialnumber = ?";
constexpr std::string_view kSetLocationAccount = "UPDATE locations SET account=? WHERE portal = ? AND locid = ?";
constexpr std::string_view kSetLocationSerial = "UPDATE locations SET serialnumber=? WHERE portal = ? AND locid = ?";
constexpr std::string_view kSetMeterLocid = "UPDATE meters SET locid=? WHERE portal = ? AND serialnumber = ?";
constexpr std::string_view kSelectMeterTariff = "SELECT tariff, subtariff FROM meters WHERE portal=? AND serialnumber=?";
constexpr std::string_view kSetLocationTariff = "UPDATE locations SET tariff=?, subtariff=? WHERE portal=? AND locid=?";

bool Assigned(const std::string& v) { return v != kUnassigned; }

}  // namespace

// Does not test account itself; createTrinity calls it only with an assigned one, since
// kUnassigned would be written into the rows as is.
Status createTrinityFromAccount(const Context& ctx, Database& db, const std::string& portal,
                                const std::string& account, const std::string& locid, const std::string& serial) {
  if (Assigned(serial)) {
    if (auto st = RunQuery(ctx, db, kSetMeterAccount, account, portal, serial); !st) return st;
  }
  if (Assigned(locid)) {
    if (auto st = RunQuery(ctx, db, kSetLocationAccount, account, portal, locid); !st) return st;
  }
  return {};
}

// The meter is the source: its tariff and subtariff overwrite the location's, and the meter's row
// stays unchanged.
Status syncLocTariff(Database& db, const std::string& portal, const std::string& serial, const std::string& locid) {
  Context ctx;
  auto row = db.QueryRow(ctx, kSelectMeterTariff, portal, serial);
  if (!row) return Fail(row.error(), "failed to set tariff information on meter: ");
  std::string tariff = row->Str(0), subtariff = row->Str(1);
  if (auto st = RunQuery(ctx, db, kSetLocationTariff, tariff, subtariff, portal, locid); !st)
    return Fail(st.error(), "failed to set tariff information on location: ");
  return {};
}

Status createTrinity(const Context& ctx, Database& db, const std::string& portal, const std::string& account,
                     const std::string& locid, const std::string& serial) {
  if (Assigned(account)) {
    if (auto st = createTrinityFromAccount(ctx, db, portal, account, locid, serial); !st)
      return Fail(st.error(), "trinity creation from account failed: ");
  }
  if (Assigned(serial)) {
    if (auto st = RunQuery(ctx, db, kSetLocationSerial, serial, portal, locid); !st)
      return Fail(st.error(), "trinity creation from meter failed: ");
  }
  if (Assigned(locid)) {
    if (auto st = RunQuery(ctx, db, kSetMeterLocid, locid, portal, serial); !st)
      return Fail(st.error(), "trinity creation from location failed: ");
  }
  // The tariff copy needs serial to read and locid to write, so lacking either ends in success
  // here. With all three keys assigned, a full run makes five updates and one select.
  if (!Assigned(serial) || !Assigned(locid)) return {};
  if (auto st = syncLocTariff(db, portal, serial, locid); !st)
    return Fail(st.error(), "failed to sync meter and location tariff information: ");
  return {};
}

}  // namespace vorla::database
