// Locations: one service point of a portal, one row of table locations. Its
// serialnumber and account link the meter installed there and the customer
// supplied ("unassigned" when nothing is linked). New rows come from the bulk
// importer; the service reads and rewrites them here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "database/database.h"

namespace date { class time_zone; }

namespace vorla::database {

struct Location {
  int64_t Uniq = 0;
  std::string Portal;
  std::string LocID;
  std::string SerialNumber;
  std::string Account;
  std::string LocName;
  std::string LocAddress1;
  std::string LocAddress2;
  std::string LocCity;
  std::string LocState;
  std::string LocZip;
  std::string LocLat;
  std::string LocLong;
  std::string LocX;
  std::string LocY;
  std::string Substation;
  std::string Transformer;
  std::string Module;
  int64_t Socket = 0;
  std::string Route;
  std::string Correlative;
  std::string SvcBldgType;
  std::string SvcAddress1;
  std::string SvcAddress2;
  std::string SvcLat;
  std::string SvcLong;
  std::string SvcX;
  std::string SvcY;
  int64_t LandlordID = 0;
  Time MeterInstalled = ZeroTime();
  std::string SecuritySeal;
  std::string LastContract;
  std::string Comments;
  std::string BuildingConstruction;
  Time Created = ZeroTime();
  Time LastMod = ZeroTime();
  std::string Voltage;
  double KVA = 0;
  std::string Tariff;
  std::string Subtariff;
  std::string Type;
  std::string FormFactor;
  std::string Wiring;
  int64_t CurrentPerPhase = 0;
  std::string Feeder;
  std::string Unit;
  std::string DisplayID;
  std::string ControlGroup1;
  std::string ControlGroup2;
  std::string ControlGroup3;
  double ExpectedUsage = 0;
  std::string Book;
  std::string Cycle;
  std::string LocServiceCenter;
  std::string LocDistrict;
};

// JSON form: "portal" to "unit", every key always; times in RFC 3339 in zone
// (nullptr: UTC).
nlohmann::ordered_json ToJSON(const Location& l, const date::time_zone* zone);

// Log form: portal, locid, serial_number and account.
nlohmann::ordered_json LogObject(const Location& l);

// The location standing for "no location": portal as given, LocID, Account
// and SerialNumber "unassigned", Uniq 0. It is never stored.
Location PlaceholderLocation(const std::string& portal);

// GetLocationByID reads the portal's location with that ID; "unassigned"
// gives the placeholder without a query. Failure (a missing row, a NULL in
// uniq, portal, locid, account, locname, book, cycle, locservicecenter or
// locdistrict, or any query failure): "failed to lookup location information:
// ..." (kind NotFound for a missing row).
Result<Location> GetLocationByID(Database& db, const std::string& portal, const std::string& locid);

// GetLocationByIDForUpdate is GetLocationByID that also locks the row until
// the caller's transaction ends.
Result<Location> GetLocationByIDForUpdate(Tx& tx, const std::string& portal, const std::string& locid);

// UpdateLocation rewrites every changeable column of the row whose uniq is
// the record's, with lastmod the database's current time; portal, locid and
// created are never written, an unset installation date is written as NULL.
// A record that matches no row (the placeholder) changes nothing and is no
// error. The database's error is returned unwrapped.
Status UpdateLocation(Database& db, const Location& l);

// LockMeters locks the meters rows of the serial numbers until the caller's
// transaction ends, one after another in byte order of the serial number (the
// order every link change keeps, after its location); "unassigned", empty and
// repeated serial numbers are skipped, a serial number without a row locks
// nothing. The database's error is returned unwrapped.
Status LockMeters(Tx& tx, std::vector<std::string> serials);

}  // namespace vorla::database
