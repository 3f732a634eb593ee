// The unit-wallet views of one customer and the reconciliation of the unit
// balances that meters with their own credit (meter-level prepayment) report
// against the customer's unit wallet: the difference is sent to the meter as
// an "add-units" command, in a background task of its own.
//
// A reconciliation of a meter is refused while another of the same meter is
// in flight (the second would work out the same difference before the first
// credit shows, and send it again), and at most kMaxReconcileTasks run at
// once. The service's stop ends them at their next entry.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "database/database.h"
#include "database/wallets.h"

namespace vorla::customer {

// A unit balance reported for one meter.
struct UnitBalance {
  std::string Portal;  // "portal", may be empty
  std::string Account;  // "account", may be empty
  std::string SerialNumber;  // "serial_number"
  float Balance = 0;  // "balance"
  std::string Units;  // "units", not read by the reconciliation
};
using UnitBalances = std::vector<UnitBalance>;

nlohmann::ordered_json ToJSON(const UnitBalance& b);
// Log form: portal, account, serial_number, balance.
nlohmann::ordered_json LogObject(const UnitBalance& b);
nlohmann::ordered_json LogObject(const UnitBalances& bs);

// Compare is a's balance minus b's, to three decimals (half away from zero).
float Compare(const UnitBalance& a, const UnitBalance& b);

// DecodeUnitBalances reads the body as one JSON array of balances (null: an
// empty list); keys match exactly or else without regard to case, a value of
// the wrong type refuses the body.
Result<UnitBalances> DecodeUnitBalances(const std::string& body);

// GetUnitsTransTable reads the newest unit-wallet movements (at most limit)
// of the portal's customer named by account or contract number. Error:
// "failed to get customer: ..." or the journal read's.
Result<database::UnitWalletTransList> GetUnitsTransTable(const Context& ctx, database::Database& db,
                                                         const std::string& portal, const std::string& account,
                                                         uint64_t limit);

inline constexpr int kMaxReconcileTasks = 4;

// What StartReconcile did.
enum class ReconcileStart {
  Started,
  MeterBusy,  // a meter of the list is being reconciled already (Serial)
  TooMany,    // kMaxReconcileTasks run already
  Stopping,   // the service is stopping
};
struct ReconcileOutcome {
  ReconcileStart result = ReconcileStart::Started;
  std::string serial;
};

// StartReconcile claims every meter of the list and starts the background
// task that runs ReconcileBalance on pool, acting for the user of ctx; the
// claims go when the task ends. Nothing is claimed or started on a refusal.
ReconcileOutcome StartReconcile(const Context& ctx, std::shared_ptr<database::Database> pool, UnitBalances list);

// ReconcileBalance works through the list in order; every outcome is logged
// and a failed entry is skipped. An entry is reconciled only for a meter of
// meter-level prepayment that belongs to the entry's account and portal, in
// a portal the user of ctx may act in.
void ReconcileBalance(const Context& ctx, database::Database& db, const UnitBalances& list,
                      const std::stop_token& st = {});

}  // namespace vorla::customer
