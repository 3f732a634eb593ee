// The rows of a locations file: an import creates a new location per row
// with a numbered locid and links it to the customer and meter the row
// names; an update rewrites the address, coordinates and installation date of
// the portal's location the row names and re-links it when the row names
// another customer or meter.
#include <chrono>

#include "clog/clog.h"
#include "common/timefmt.h"
#include "database/imports.h"
#include "database/locations.h"
#include "database/trinitylinks.h"
#include "import/records.h"
#include "import/rows.h"
#include "import/sync.h"

namespace vorla::import {

namespace {

using database::kUnassigned;

enum Col : size_t {
  kName, kAddr1, kAddr2, kCity, kState, kZip, kLat, kLong, kInstalled, kContract, kSerial
};

std::string lineText(int line) { return std::to_string(line); }

nlohmann::ordered_json rowJSON(const Record& row) { return nlohmann::ordered_json(row); }

// The installation date of an update: YYYY-MM-DD as midnight in the
// database's zone. None: no calendar date.
std::optional<timefmt::Time> installDate(const std::string& cell, const date::time_zone* zone) {
  if (cell.size() != 10 || cell[4] != '-' || cell[7] != '-') return std::nullopt;
  auto t = timefmt::ParseDBTime(cell, zone);
  if (!t || timefmt::IsZero(*t)) return std::nullopt;
  return t;
}

}  // namespace

Error refuseLocationRow(Mode mode, const Error& check, int line) {
  if (mode == Mode::Import)
    return Error("row failed data validation on line " + lineText(line), ErrorKind::InvalidInput);
  return onLine(check, line).Wrap("failed to validate file: ");
}

Status importLocationRow(FileRun& run, Record& row, int line) {
  auto log = clog::Get(&run.ctx);
  log.Info("importing row into locations", {{"line", line}, {"row", rowJSON(row)}});

  // The name must be new in every portal: neither a name nor a locid in use.
  auto dups = database::CountLocationsKeyed(run.ctx, run.tx, row[kName]);
  if (!dups || *dups > 0) {
    log.Error("possible duplicate location found in import file",
              {{"line", line},
               {"locname", row[kName]},
               {"count", dups ? *dups : 0},
               {"error", dups ? std::string() : dups.error().msg}});
    return Fail("failed to create location: possible duplicate location found on line " + lineText(line) +
                    ", locname: " + row[kName],
                ErrorKind::InvalidInput);
  }

  auto inserted = InsertLocation(run.ctx, run.tx, run.portal, row, &run.cache.keys);
  if (!inserted) {
    log.Error("failed creating new location entity", {{"line", line}, {"error", inserted.error().msg}});
    return Fail("failed to create location: failed creating new location on line " + lineText(line) +
                    refusalWords(inserted.error(), {{"meterinstalled", "meterinstalldate"},
                                                    {"locaddress1", "locaddr1"},
                                                    {"locaddress2", "locaddr2"}}),
                ErrorKind::InvalidInput);
  }
  const auto& [count, locid] = *inserted;

  // InsertLocation rewrote the link cells: the account the contract names,
  // "unassigned" for none.
  if (row[kContract] != kUnassigned || row[kSerial] != kUnassigned) {
    auto loc = database::GetLocationByID(run.tx, run.portal, locid);
    if (!loc) {
      log.Error("failed fetching newly created location information for trinity",
                {{"line", line}, {"error", loc.error().msg}});
      return Fail("failed to get location: failed fetching newly created location on line " + lineText(line),
                  ErrorKind::Internal);
    }
    TrinityDetails d{nullptr, &*loc, nullptr, {{"account", row[kContract]}, {"sn", row[kSerial]}}};
    if (auto st = trinityFromLocation(run.ctx, run.tx, run.links, d); !st) {
      log.Error("failed updating meter entity", {{"line", line}, {"error", st.error().msg}});
      return Fail("failed to create trinity: failed updating meter entity on line " + lineText(line),
                  ErrorKind::InvalidInput);
    }
  }

  if (auto st = noteRow(run, NoteFail{line, "failed to record life note: ", false}, run.portal, row[kContract], locid,
                        row[kSerial], "create", "Location " + locid + " created via trinity importer");
      !st)
    return st;

  run.data.Imported += count;
  run.data.Key.push_back(KeyMap{locid, row[kName]});
  return {};
}

Status updateLocationRow(FileRun& run, Record& row, int line) {
  auto log = clog::Get(&run.ctx);
  log.Info("updating row in locations", {{"line", line}, {"row", rowJSON(row)}});

  // A blank date leaves the stored one; a date that is no calendar date
  // gives the current time.
  std::optional<timefmt::Time> installed;
  if (!row[kInstalled].empty()) {
    installed = installDate(row[kInstalled], run.tx.Zone());
    if (!installed) {
      log.Warn("provided meter install date seems invalid, falling back to current date",
               {{"meterinstalldate", row[kInstalled]}});
      installed = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    }
  }

  auto found = database::FindLocationLink(run.ctx, run.tx, run.portal, row[kName]);
  if (!found) {
    log.Error("failed looking up location information", {{"name", row[kName]}, {"error", found.error().msg}});
    return Fail(onLine(found.error(), line), "failed to get location: ");
  }
  auto loc = database::GetLocationByID(run.tx, run.portal, found->LocID);
  if (!loc) {
    log.Error("failed looking up location information", {{"name", row[kName]}, {"error", loc.error().msg}});
    return Fail(onLine(loc.error(), line), "failed to get location: ");
  }

  const std::string accountBefore = loc->Account.empty() ? std::string(kUnassigned) : loc->Account;
  loc->LocAddress1 = row[kAddr1];
  loc->LocAddress2 = row[kAddr2];
  loc->LocCity = row[kCity];
  loc->LocState = row[kState];
  loc->LocZip = row[kZip];
  loc->LocLat = row[kLat];
  loc->LocLong = row[kLong];
  if (installed) loc->MeterInstalled = *installed;

  if (log.Enabled(clog::Level::Debug))
    log.Debug("updating location information via trinity importer",
              {{"location", database::LogObject(*loc)}, {"contract", row[kContract]}, {"serialnum", row[kSerial]}});
  auto changed = import::UpdateLocationImportTx(run.tx, *loc);
  if (!changed) {
    log.Error("failed updating location entity", {{"row", rowJSON(row)}, {"error", changed.error().msg}});
    return Fail(onLine(changed.error(), line), "failed uptading location: ");
  }
  int64_t count = *changed;
  log.Debug("updated location records", {{"count", count}});

  if (loc->Account != row[kContract] || loc->SerialNumber != row[kSerial]) {
    // The synchroniser looks up the file's meter; with "unassigned" it finds
    // the meter now at the location and takes it off.
    if (row[kSerial] != kUnassigned) loc->SerialNumber = row[kSerial];
    TrinityDetails d{nullptr, &*loc, nullptr, {{"account", row[kContract]}, {"sn", row[kSerial]}}};
    if (auto st = trinityFromLocation(run.ctx, run.tx, run.links, d); !st) {
      log.Error("failed updating meter entity", {{"line", line}, {"error", st.error().msg}});
      return Fail(onLine(st.error(), line), "failed to update meter: ");
    }
    if (count == 0) count = 1;
  }
  if (loc->SerialNumber != row[kSerial] && row[kSerial] != kUnassigned) loc->SerialNumber = row[kSerial];

  const std::string description = "Location " + loc->LocID + " updated via trinity importer";
  if (auto st = recordRowNote(run, loc->Portal, loc->Account, loc->LocID, loc->SerialNumber, "update", description);
      !st)
    return Fail(st.error(), "failed to record life note: ");
  if (row[kContract] == kUnassigned) {
    // The customer who lived there before.
    if (auto st = recordRowNote(run, loc->Portal, accountBefore, std::string(kUnassigned), std::string(kUnassigned),
                                "update", description);
        !st)
      return Fail(st.error(), "failed to record life note: ");
  }

  run.data.Updated += count;
  run.data.Key.push_back(KeyMap{loc->LocID, row[kName]});
  return {};
}

}  // namespace vorla::import
