// The meter registry: the Meter record, one row of table meters, and the
// operations through which every part of the service reads, lists, inserts
// and updates meters. A serial number identifies a meter across all portals:
// lookups by serial number carry no portal condition, so callers acting for a
// user check the meter's portal before reading anything out of it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "database/database.h"

namespace date { class time_zone; }

namespace vorla::database {

struct Meter {
  int64_t Uniq = 0;
  std::string Portal;
  std::string LocID;
  std::string Account;
  std::string ID;
  std::string SerialNumber;
  std::string Name;
  std::string Com;
  std::string Tariff;  // NULL reads as ""
  std::string Subtariff;
  std::string TypeID;
  std::string StatusTypeID;
  std::string LastCommunication;
  int64_t ServiceStatus = 0;
  std::string GatewayID;
  std::string GatewayName;
  std::string GatewayStatus;
  std::string SGC;
  std::string Server;
  double InitKWH = 0;
  int64_t KVADemandRating = 0;
  int64_t Vendable = 0;
  std::string MeterLocation;
  std::string MiscData;  // NULL reads as ""
  std::string MeterState;
  int64_t Disconnect = 0;
  std::string Installer;
  std::string Units;
  double Factor = 0;
  int64_t Phases = 0;
  std::string STSTI;
  double STSPhaseUnbal = 0;
  double STSPowerMax = 0;
  int64_t STSKeyRev = 0;  // NULL reads as 0
  int64_t STSExpNum = 0;
  int16_t STSBaseDate = 0;  // written by the insert, never read back
  int8_t STSKeyType = 0;    // not stored
  int8_t STSVersion = 0;    // written by the insert, never read back
  std::string DiscoProfile;
  std::string LastComby;
  std::string ParentID;
  int64_t MinKWH = 0;  // NULL reads as 0
  int64_t DiscountKWH = 0;
  int64_t DiscountPerc = 0;
  std::string Breaker;   // NULL reads as ""
  std::string Comments;  // NULL reads as ""
  Time Created = ZeroTime();  // NULL reads as the zero time, as do all times below
  Time LastMod = ZeroTime();
  std::string Type;
  std::string FormFactor;
  std::string Wiring;
  int64_t CurrentPerPhase = 0;
  std::string Podisco;
  int64_t VoltagePerPhase = 0;
  int64_t Frequency = 0;
  int64_t ATT = 0;
  Time LastActived = ZeroTime();
  Time LastDeactived = ZeroTime();
  Time LastDeactivedNoFee = ZeroTime();
  Time LastRead = ZeroTime();
  int64_t SumForwardActive = 0;
  int64_t UsageDiff = 0;
  Time LastReadReq = ZeroTime();
  std::string MeterStatus;
  std::string AMIWallet;
};

// JSON form: 39 keys from "portal" to "ami_wallet", none left out; times in
// RFC 3339 with the offset of zone (the database's zone; null: UTC).
nlohmann::ordered_json ToJSON(const Meter& m, const date::time_zone* zone);

// Log form: the 25 keys from "uniq" to "units".
nlohmann::ordered_json LogObject(const Meter& m);

// The meter of the "unassigned" placeholder: only SerialNumber is set.
Meter PlaceholderMeter();

// The customer side of a meter lookup: the customer's portal and account.
struct CustomerRef {
  std::string Portal;
  std::string Account;
};

// The columns every meter reader selects, in the order of the record (and of
// ScanMeterFrom); the STS base date and version are written by the insert
// but not read back; each prefixed with a ("" or "m.").
#define VORLA_METER_COLUMNS(a)                                                                               \
  a "uniq, " a "portal, " a "locid, " a "account, " a "id, " a "serialnumber, " a "name, " a "com, "         \
  a "tariff, " a "subtariff, " a "typeid, " a "statustypeid, " a "lastcommunication, " a "servicestatus, "   \
  a "gatewayid, " a "gatewayname, " a "gatewaystatus, " a "sgc, " a "server, " a "initkwh, "                 \
  a "kvademandrating, " a "vendable, " a "meterlocation, " a "miscdata, " a "meterstate, " a "disconnect, "  \
  a "installer, " a "units, " a "factor, " a "phases, " a "ststi, " a "stsphaseunbal, " a "stspowermax, "    \
  a "stskeyrev, " a "stsexpnum, " a "discoprofile, " a "lastcomby, " a "parentid, " a "minkwh, "             \
  a "discountkwh, " a "discountperc, " a "breaker, " a "comments, " a "created, " a "lastmod, " a "type, "   \
  a "formfactor, " a "wiring, " a "currentperphase, " a "podisco, " a "voltageperphase, " a "frequency, "    \
  a "att, " a "lastactived, " a "lastdeactived, " a "lastdeactivednofee, " a "lastread, "                    \
  a "sumforwardactive, " a "usagediff, " a "lastreadreq, " a "meterstatus, " a "amiwallet"

// ScanMeterFrom maps the meter columns from column first of row on.
Result<Meter> ScanMeterFrom(const Row& row, size_t first);

// GetMeter reads the meter whose serial number equals serialNumber, or whose
// non-empty device identifier equals deviceID (an empty deviceID never
// matches); a serial-number match is preferred. The serial number
// "unassigned" gives the placeholder meter without a query. No row: "no meter
// found with serial number: %s or ID: %s" (kind NotFound).
Result<Meter> GetMeter(const Context& ctx, Database& db, const std::string& serialNumber,
                       const std::string& deviceID);

// GetCustomerMeter reads the customer's meter with that serial number.
Result<Meter> GetCustomerMeter(Database& db, const CustomerRef& customer, const std::string& serialNumber);

// One meter of GetMetersOfCustomers: its serial number and the record, or
// the record's read error.
struct CustomerMeter {
  std::string SerialNumber;
  Result<Meter> Record;
};

// GetMetersOfCustomers reads the meters of each customer of the list in one
// statement, each customer's in the order of their uniq (the order of
// GetAllMetersOnCustomer). The statement's error comes unwrapped; a row that
// does not read as a meter carries its error in its entry.
Result<std::vector<std::vector<CustomerMeter>>> GetMetersOfCustomers(const Context& ctx, Database& db,
                                                                     const std::vector<CustomerRef>& customers);

// GetMeterOfCustomer reads one meter of the customer (the first found). No
// meter: "failed to find meter record for given customer: <account>".
Result<Meter> GetMeterOfCustomer(const Context& ctx, Database& db, const CustomerRef& customer);

// The links of a meter; every missing or empty value is "unassigned".
struct MeterLinks {
  std::string Portal;
  std::string Account;
  std::string LocID;
  std::optional<Error> Err;  // the lookup's own error, unwrapped
};
MeterLinks GetAccountLocIDFromMeter(const Context& ctx, Database& db, const std::string& serialNumber);

// GetMeterComType reads the com type of the meter; the lookup's error (no
// row: kNoRows, kind NotFound) is returned unwrapped.
Result<std::string> GetMeterComType(Database& db, const std::string& serialNumber);

// Every meter of the portal.
Result<std::vector<Meter>> GetAllMetersForPortal(Database& db, const std::string& portal);
// The serial number and com type of every meter of the portal, in the
// order of the meters' rows, handed to fn as they are read (a portal of any
// size costs one meter at a time). Errors: "failed to get list of all
// meters for portal: ...", "failed to parse meter information: ...", or
// fn's own, unwrapped.
Status EachMeterCom(const Context& ctx, Database& db, const std::string& portal,
                    const std::function<Status(std::string serial, std::string com)>& fn);
// Every meter of the portal in the given AMI state.
Result<std::vector<Meter>> GetMetersByStateAndPortal(Database& db, const std::string& portal,
                                                     const std::string& state);

// The serial numbers of the customer's meters. On a row that cannot be read,
// Err is set and Serials holds those read before it.
struct CustomerSerials {
  std::vector<std::string> Serials;
  std::optional<Error> Err;
};
CustomerSerials GetAllMetersOnCustomer(Database& db, const CustomerRef& customer);

// InsertMeter adds a new meter (subtariff "PrePaid", created now, an empty ID
// taking the serial number, an empty account or location "unassigned") and
// links it to its account and location. With lookups, a non-empty account is
// resolved by account or contract number and a location by locid or name
// within the meter's portal ("unassigned" when nothing matches or the lookup
// fails). Returns the number of rows inserted (1), not the new row's number.
// A failed link leaves the row in place: pass a transaction for all or nothing.
// link false: the row alone, for a caller that knows its links change nothing.
Result<int64_t> InsertMeter(const Context& ctx, Database& db, Meter meter, bool lookups, bool link = true);

// UpdateMeter writes the record back over the row whose uniq is meter.Uniq:
// every updatable column, with lastmod set to the database's current time.
// It never writes portal, id, serialnumber or created. A Uniq that matches no
// row is no error; the statement's error is returned unwrapped.
Status UpdateMeter(Database& db, const Meter& meter);

// UpdateMeterState sets meterstate on every meter row with the serial number,
// of any portal. The statement's error comes unwrapped.
Status UpdateMeterState(const Context& ctx, Database& db, std::string_view serialNumber, std::string_view state);

// MoveMeterState sets meterstate to `to` on the meter rows with the serial
// number that are still in state `from`, and returns how many it changed. A
// row that has moved on meanwhile (say, a connector's call-back set it) is
// left as it is; 0 is no error. The statement's error comes unwrapped.
Result<uint64_t> MoveMeterState(const Context& ctx, Database& db, std::string_view serialNumber,
                                std::string_view from, std::string_view to);

// StampReadRequest sets lastreadreq to the database's now on the portal's
// meter. Error: "failed to run query: ...".
Status StampReadRequest(const Context& ctx, Database& db, std::string_view portal, std::string_view serialNumber);

// The STS data of a meter, read by serial number alone; Portal is the
// meter's own, for the tenancy check.
struct MeterSTSInfo {
  std::string SGC;
  std::string TI;
  std::string Portal;
};

// GetMeterSTSInfo reads sgc, ststi and portal of the meter. The read's error
// (a missing row: kind NotFound) comes unwrapped.
Result<MeterSTSInfo> GetMeterSTSInfo(const Context& ctx, Database& db, const std::string& serialNumber);

// MeterInPortal succeeds when portal has a meter with the serial number. The
// read's error (a missing row: kind NotFound) comes unwrapped.
Status MeterInPortal(const Context& ctx, Database& db, const std::string& portal, const std::string& serialNumber);

// The STS settings of the portal's meter; a meter the portal does not have
// changes nothing and is no error. Error: "failed to run query: ...".
Status SetMeterSTSTI(const Context& ctx, Database& db, const std::string& portal, const std::string& serialNumber,
                     const std::string& ti);
Status SetMeterSGC(const Context& ctx, Database& db, const std::string& portal, const std::string& serialNumber,
                   const std::string& sgc);
Status SetMeterKRN(const Context& ctx, Database& db, const std::string& portal, const std::string& serialNumber,
                   const std::string& krn);
// SetMeterPrePaid sets subtariff "PrePaid" (prepaid) or "Arrears" (not).
Status SetMeterPrePaid(const Context& ctx, Database& db, const std::string& portal, const std::string& serialNumber,
                       bool prepaid);

}  // namespace vorla::database
