// The rows of a meters file: an import creates a new meter of the portal per
// row, links it to the customer and location the row names and stores the
// first register reading of a meter that is not an STS meter; an update
// rewrites the STS and head-end data of the meter with the row's serial
// number, switches its com type when the row names another one and re-links
// it when the row names another customer or location.
//
// A com type from a file becomes the name of a connector pipe: it must be a
// name of the com-type catalogue, byte for byte, before anything is stored.
#include <chrono>

#include "clog/clog.h"
#include "database/imports.h"
#include "database/meterreads.h"
#include "database/meters.h"
#include "import/records.h"
#include "import/rows.h"
#include "import/sync.h"
#include "meter/coms.h"

namespace vorla::import {

namespace {

using database::kUnassigned;
using database::Meter;

enum Col : size_t {
  kSerial, kDeviceID, kCom, kTariff, kSGC, kTI, kKeyRev, kKeyExp, kBaseDate, kVersion, kMaxPower, kActiveRead,
  kServer, kWallet, kContract, kLocName
};

// checkComType refuses a com type the catalogue lacks. The catalogue is read
// once per file.
Status checkComType(FileRun& run, const std::string& com, int line) {
  if (!run.cache.comTypes) {
    auto names = database::GetComTypeNames(run.ctx, run.tx);
    if (!names) return Fail(onLine(names.error(), line), "failed to read the com-type catalogue: ");
    run.cache.comTypes = std::move(*names);
  }
  if (!run.cache.comTypes->contains(com))
    return Fail(onLine(Error(com + " is not a valid com-type", ErrorKind::InvalidInput), line));
  return {};
}

// The STS and head-end fields of a row, as the import and the update set them.
void setMeterFields(Meter& m, const Record& row) {
  m.ID = row[kDeviceID];
  m.Tariff = row[kTariff];
  m.SGC = row[kSGC];
  m.STSTI = row[kTI];
  m.STSKeyRev = CellInt(row[kKeyRev]);
  m.STSExpNum = CellInt(row[kKeyExp]);
  // The base date keeps the low 16 bits, the version the low 8.
  m.STSBaseDate = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(CellInt(row[kBaseDate])) & 0xFFFF));
  m.STSVersion = static_cast<int8_t>(static_cast<uint8_t>(static_cast<uint64_t>(CellInt(row[kVersion])) & 0xFF));
  m.Server = row[kServer];
  m.AMIWallet = row[kWallet];
}

}  // namespace

database::MeterRead firstRead(const Context& ctx, const Meter& m, double kwh) {
  auto log = clog::Get(&ctx);
  log.Info("creating first read for meter", {{"meter", database::LogObject(m)}});
  database::MeterRead r;
  r.Portal = m.Portal;
  r.Account = m.Account;
  r.LocID = m.LocID;
  r.SerialNumber = m.SerialNumber;
  r.MeterName = m.Name;
  r.DeviceID = m.ID;
  r.BillingTimestamp = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  r.Multiplier = 1;
  r.SumForwardActive = kwh * 1000;
  r.Source = "initial";
  if (log.Enabled(clog::Level::Info)) log.Info("inserting meter read", {{"meterread", database::ToJSON(r, nullptr)}});
  return r;
}

Status addFirstRead(const Context& ctx, database::Database& db, const Meter& m, double kwh) {
  return database::InsertFirstRead(db, firstRead(ctx, m, kwh));
}

Status importMeterRow(FileRun& run, Record& row, int line) {
  auto log = clog::Get(&run.ctx);
  if (auto st = checkComType(run, row[kCom], line); !st) return st;

  Meter m;
  m.Portal = run.portal;
  m.SerialNumber = row[kSerial];
  m.Com = row[kCom];
  setMeterFields(m, row);
  // "unassigned" asks for no link: the insert stores it without looking
  // for a customer or location of that key.
  m.Account = row[kContract] == kUnassigned ? std::string() : row[kContract];
  m.LocID = row[kLocName] == kUnassigned ? std::string() : row[kLocName];

  // A meter linked to nothing writes its serial number into the portal's
  // location of locid "unassigned", if it has one; without one it links
  // nothing, and the row is inserted alone.
  bool link = true;
  if (row[kContract] == kUnassigned && row[kLocName] == kUnassigned) {
    if (!run.cache.unassignedLocation) {
      auto n = database::CountLocationsWithLocID(run.ctx, run.tx, run.portal, std::string(kUnassigned));
      if (!n && run.tx.Aborted()) return std::unexpected(n.error());
      if (n) run.cache.unassignedLocation = *n > 0;
    }
    link = run.cache.unassignedLocation.value_or(true);
  }
  auto inserted = database::InsertMeter(run.ctx, run.tx, m, true, link);
  if (!inserted) {
    log.Error("failed creating new meter entity", {{"error", inserted.error().msg}});
    return Fail(onLine(inserted.error(), line), "failed creating new meter: ");
  }

  m.Account = std::string(kUnassigned);
  m.LocID = std::string(kUnassigned);
  if (row[kContract] != kUnassigned || row[kLocName] != kUnassigned) {
    // The account and locid the insert resolved and stored.
    auto stored = database::GetAccountLocIDFromMeter(run.ctx, run.tx, m.SerialNumber);
    if (stored.Err) {
      log.Error("failed updating meter entity", {{"error", stored.Err->msg}});
      return Fail(onLine(*stored.Err, line), "failed to create trinity: ");
    }
    m.Account = stored.Account;
    m.LocID = stored.LocID;
    TrinityDetails d{nullptr, nullptr, &m, {{"account", row[kContract]}, {"locid", row[kLocName]}}};
    if (auto st = trinityFromMeter(run.ctx, run.tx, run.links, d); !st) {
      log.Error("failed updating meter entity", {{"error", st.error().msg}});
      return Fail(onLine(st.error(), line), "failed to create trinity: ");
    }
  }

  if (auto st = noteRow(run, NoteFail{line, "failed to record life note: ", true}, run.portal, m.Account, m.LocID,
                        m.SerialNumber, "create", "Meter " + m.SerialNumber + " created via trinity importer");
      !st)
    return st;

  if (m.Com != "STS" && !row[kActiveRead].empty()) {
    auto kwh = CellDecimal(row[kActiveRead]);
    if (!kwh)
      log.Warn("value given for addactiveread is invalid, falling back to 0",
               {{"addactiveread", row[kActiveRead]}, {"error", "not a decimal number"}});
    // Stored with the file's next run of first reads.
    run.cache.deferred.reads.push_back(firstRead(run.ctx, m, kwh.value_or(0)));
    run.cache.deferred.readLines.push_back(line);
    if (run.cache.deferred.reads.size() >= kDeferredRun) {
      if (auto st = FlushDeferred(run); !st) return st;
    }
  }

  run.data.Imported += *inserted;
  return {};
}

Status updateMeterRow(FileRun& run, Record& row, int line) {
  auto log = clog::Get(&run.ctx);
  const std::string& serial = row[kSerial];

  // Only a meter of the portal, or one no portal has claimed yet.
  auto found = database::GetMeter(run.ctx, run.tx, serial, "");
  if (found && found->Portal != run.portal && found->Portal != kUnassigned)
    found = Fail("no meter found with serial number: " + serial + " or ID: ", ErrorKind::NotFound);
  if (!found) {
    log.Error("failed looking up existing meter", {{"serialnum", serial}, {"error", found.error().msg}});
    return Fail(onLine(found.error(), line));
  }
  Meter& m = *found;
  const std::string accountBefore = m.Account;
  const std::string locidBefore = m.LocID;
  const bool switchCom = row[kCom] != m.Com;
  if (switchCom) {
    if (auto st = checkComType(run, row[kCom], line); !st) return st;
  }

  m.Portal = run.portal;
  setMeterFields(m, row);
  m.STSPowerMax = CellDecimal(row[kMaxPower]).value_or(0);
  auto changed = import::UpdateMeterImportTx(run.tx, m);
  if (!changed) {
    log.Error("failed updating meter entity", {{"error", changed.error().msg}});
    return Fail(onLine(changed.error(), line));
  }
  int64_t count = *changed;

  // The links first, so that the commands of a com-type switch carry the
  // customer and location the row leaves the meter with.
  if (row[kContract] != accountBefore || row[kLocName] != locidBefore) {
    TrinityDetails d{nullptr, nullptr, &m, {{"account", row[kContract]}, {"locid", row[kLocName]}}};
    if (auto st = trinityFromMeter(run.ctx, run.tx, run.links, d); !st) {
      log.Error("failed updating meter entity", {{"error", st.error().msg}});
      return Fail(onLine(st.error(), line));
    }
    if (count == 0) count = 1;
  }

  if (switchCom) {
    auto current = database::GetMeter(run.ctx, run.tx, serial, "");
    if (!current) {
      log.Error("failed updating meter entity", {{"error", current.error().msg}});
      return Fail(onLine(current.error(), line));
    }
    if (auto st = meter::TrinityUpdateCom(run.ctx, run.tx, row[kCom], *current); !st) {
      log.Error("failed updating meter entity", {{"error", st.error().msg}});
      return Fail(onLine(st.error(), line));
    }
    // The switch sends the prepayment commands it calls for.
    run.links.ComSwitched(serial);
    m.Com = row[kCom];
    if (count == 0) count = 1;
  }

  if (row[kLocName] != m.LocID && row[kLocName] != kUnassigned) m.LocID = row[kLocName];

  const std::string description = "Meter " + m.SerialNumber + " updated";
  if (auto st = recordRowNote(run, m.Portal, m.Account, m.LocID, m.SerialNumber, "update", description); !st)
    return Fail(st.error(), "failed to record life note: ");
  if (row[kContract] == kUnassigned) {
    // The customer the meter had before.
    if (auto st = recordRowNote(run, m.Portal, accountBefore, std::string(kUnassigned), std::string(kUnassigned),
                                "update", description);
        !st)
      return Fail(st.error(), "failed to record life note: ");
  }

  run.data.Updated += count;
  return {};
}

}  // namespace vorla::import
