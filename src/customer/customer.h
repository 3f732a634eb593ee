// Customer operations behind the /customers/ routes: reading a customer and
// changing its PIN, first e-mail address or Lumo5 flag, each change with its
// life note.
#pragma once

#include <string>

#include "common/context.h"
#include "common/error.h"
#include "database/customers.h"
#include "database/database.h"

namespace vorla::customer {

using database::Customer;

// Every function here acts for the user of ctx: a portal that user may not act
// in is answered exactly as a portal that holds no such customer.

// GetCustomer reads the portal's customer by account or contract number.
// Error: "failed to get customer: ...".
Result<Customer> GetCustomer(const Context& ctx, database::Database& db, const std::string& portal,
                             const std::string& account);

// The three changes read the customer and rewrite it in one transaction that
// holds the row, so that overlapping changes of one customer all survive; db
// must be the pool. The life note ("update") follows the commit; its failure,
// or a failed look-up of the customer's meter and location, is logged only.

// UpdateCustomerPin stores pin unchanged as the customer's PIN. Errors:
// "failed to lookup customer account, err: ...", "failed to update the
// customer's PIN, err: ...".
Status UpdateCustomerPin(const Context& ctx, database::Database& db, const std::string& portal,
                         const std::string& account, const std::string& pin);

// UpdateCustomerEmail sets the first e-mail address (empty clears it).
// Errors: "failed to lookup customer account, err: ...", "failed to update
// customer's email address, err: ...".
Status UpdateCustomerEmail(const Context& ctx, database::Database& db, const std::string& portal,
                           const std::string& account, const std::string& email);

// ToggleCustomerLumo5 flips the Lumo5 flag. Errors: "failed to lookup
// customer account, err: ...", "failed to update customer's lumo5, err: ...".
Status ToggleCustomerLumo5(const Context& ctx, database::Database& db, const std::string& portal,
                           const std::string& account);

}  // namespace vorla::customer
