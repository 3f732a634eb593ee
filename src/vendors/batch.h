// Cashier batches: a cashier's sales are grouped by the batch number of his
// balance row in force when they were made; closing the batch advances the
// number by one and stamps the close time, so what he collects afterwards
// falls into the next batch. A batch is shown with what it owes, closed on
// request, or closed on schedule for every due cashier of a portal (an
// outside scheduler calls the route).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "database/database.h"
#include "database/systemusers.h"
#include "database/transactions.h"
#include "vendors/vendors.h"

namespace vorla::vendors {

// BatchVendor is one cashier's entry of a batch reply; every key is left
// out when empty or zero.
struct BatchVendor {
  std::string VendorLogin;
  std::string VendorNumber;
  std::string Name;             // the group's name (the batch query)
  int64_t BatchNumber = 0;      // the new number after a close
  std::string AmountCollected;  // never filled here
};

// Batch is the current batch: its number and the display text of its sum.
struct Batch {
  int64_t Num = 0;
  std::string Owed;
};

// BatchInfo is the reply of the batch query.
struct BatchInfo {
  BatchVendor Vendor;
  Batch Current;
  database::AmountsOwedByType AmountsByType;  // null in JSON when empty
};

// BatchCloseData is the reply of both closes.
struct BatchCloseData {
  int64_t ClosedCount = 0;
  int64_t ErrorCount = 0;
  std::vector<BatchVendor> Vendors;  // in the order closed
};

nlohmann::ordered_json ToJSON(const BatchVendor& v);
nlohmann::ordered_json ToJSON(const BatchInfo& b);
nlohmann::ordered_json ToJSON(const BatchCloseData& d);

// GetBatchForVendor fills info with the user's current batch, what it owes
// and the sums per transaction type (types VC, CC and MGMT left out).
// Errors: "failed looking up vendor information for user: ...", "failed to
// get current batch number for user: ...", "failed to get amount owed for
// the batch: ...", "failed to get amount owed by transaction type: ...".
Status GetBatchForVendor(const Context& ctx, database::Database& db, const database::SystemUser& user,
                         BatchInfo& info);

// CloseBatch closes the batch of a Credit cashier's own balance row: the
// number grows by exactly one in the database (so concurrent closes and
// payments never write back a number read earlier), the close time is
// today 00:00:00. A cashier of a PrePaid group (whose batch is the group's)
// or of a group of any other vend mode, and a cashier without a balance row,
// are refused (kind InvalidInput). Errors: "failed looking up vendor
// information for user: ...", "failed updating closing current batch: ...".
Result<BatchCloseData> CloseBatch(const Context& ctx, database::Database& db, const database::SystemUser& user);

// GetListofVendorsToClose lists the portal's balance rows due for the
// scheduled close: cashiers who made a positive cash sale between yesterday
// 00:00:00 and four hours ago and none since, whose balance is not zero and
// whose batch was last closed before yesterday (the database's clock).
// Failure: "failed to get list of users that have transactions: ...".
Result<std::vector<VendorBalance>> GetListofVendorsToClose(const Context& ctx, database::Database& db,
                                                           const std::string& portal);

// BatchProcessing is the scheduled close of a portal: the balance rows take
// their users' vendor numbers, then every due batch closes (number + 1, close
// time now), each in its own transaction; a row that stopped being due
// meanwhile (closed on request) is passed over. Failures: "failed to get list
// of vendors that need to close their batch: ...", "failed to update vendor
// batch information: ..." (the batches closed before stay closed).
Result<BatchCloseData> BatchProcessing(const Context& ctx, database::Database& db, const std::string& portal);

}  // namespace vorla::vendors
