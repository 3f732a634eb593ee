// The records a receipt shows beside its transaction: the customer, the
// tariff and the meter, read in one statement.
#pragma once

#include <optional>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "database/customers.h"
#include "database/database.h"
#include "database/meters.h"
#include "database/tariffs.h"

namespace vorla::database {

struct ReceiptRecords {
  Result<Customer> customer;            // GetCustomer(portal, account)
  std::optional<Result<Tariff>> tariff;  // GetTariff(tariffPortal, tariff); none for an empty name
  Result<Meter> meter;                  // GetMeter(serial, "")
};

// GetReceiptRecords reads the three records with the results the three
// reads named would give, in one statement when it can: a record that is
// not there, does not map or cannot be read in the one statement is read
// again by its own function, for its own result.
ReceiptRecords GetReceiptRecords(const Context& ctx, Database& db, const std::string& portal,
                                 const std::string& account, const std::string& tariffPortal,
                                 const std::string& tariff, const std::string& serial);

}  // namespace vorla::database
