// The /vendormgmt/ routes of cashier batches, the vend-mode change and the
// available balances, and the scheduled batch close /vendormgmt/batch-close.
#pragma once

#include "env/env.h"
#include "http/http.h"

namespace vorla::handlers {

// GET /vendormgmt/batch/get?portal=: the acting user's current batch.
void vendorBatchInfo(const Env& env, http::ResponseWriter& w, http::Request& r);
// GET /vendormgmt/batch/close[?portal=&user=]: closes the acting user's own
// batch, or that of the user named ("mgvendor", or "selfmgvend" within the
// acting vendor administrator's own group).
void closeVendorBatch(const Env& env, http::ResponseWriter& w, http::Request& r);
// GET /vendormgmt/batch-close?portal=: the scheduled close of every due
// batch of the portal ("mgvendor"). Checks its method itself.
void vendorBatchClose(const Env& env, http::ResponseWriter& w, http::Request& r);
// POST /vendormgmt/change-vend-mode {portal, vendor_number, new_vend_mode,
// balance} ("mgvendor").
void changeVendorVendMode(const Env& env, http::ResponseWriter& w, http::Request& r);

// Checked before the body is read (the route table's PermittedBy), each
// false when refused with its handler's reply (401, code 300, "not
// authorized to do this"): the batch close's portal and manager check, and
// the vend-mode change's "mgvendor" (the portal it names is checked by the
// handler, from the body).
bool vendorBatchClosePermitted(const Env& env, http::ResponseWriter& w, http::Request& r);
bool vendorManagerPermitted(const Env& env, http::ResponseWriter& w, http::Request& r);
// GET /vendormgmt/get-balances-vendors: each member of the acting user's
// group with his limit and what he may still vend.
void getBalancesForVendors(const Env& env, http::ResponseWriter& w, http::Request& r);
// GET /vendormgmt/get-balances: the same under its old path, with a warning
// and a notice on every call (before the method check, which it does itself).
void getBalancesDeprecated(const Env& env, http::ResponseWriter& w, http::Request& r);
// GET /vendormgmt/get-balances-group: the acting user's group's limit,
// outstanding and available amounts.
void getBalancesForVendorGroup(const Env& env, http::ResponseWriter& w, http::Request& r);

}  // namespace vorla::handlers
