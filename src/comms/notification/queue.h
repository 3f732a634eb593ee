// Queuing a formatted notice for a customer, as the customer has chosen: an
// SMS to each of its SMS numbers when SMS notices are on, and a push message
// when push notices are on. The rows are written through the caller's
// transaction, so the senders see them only once it commits.
#pragma once

#include <string>

#include "common/context.h"
#include "common/error.h"
#include "database/customers.h"
#include "database/database.h"

namespace vorla::notification {

// QueueCustomerNotice queues text for the customer: the SMS rows for
// smsPortal, the push message titled with englishTitle in the customer's
// language. A failed row is logged and the next one is still tried; the only
// error returned is one that has ended the transaction (a deadlock), so that
// the caller runs its whole unit again.
Status QueueCustomerNotice(const Context& ctx, database::Tx& tx, const std::string& smsPortal,
                           const database::Customer& cust, const std::string& text, const std::string& englishTitle);

// Aborted is the transaction's own error when it has ended; otherwise none.
inline Status Aborted(database::Tx& tx) {
  if (auto e = tx.Aborted()) return Fail(*e);
  return {};
}

}  // namespace vorla::notification
