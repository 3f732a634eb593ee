// The /vendormgmt/ routes of vendor payments: payments taken from vendor
// groups and payments handed back to them.
#pragma once

#include "env/env.h"
#include "http/http.h"

namespace vorla::handlers {

// POST /vendormgmt/payment/receive?vendor_number= with the external or the
// internal payment form; any authenticated user of the portal.
void receiveVendorPayment(const Env& env, http::ResponseWriter& w, http::Request& r);
// POST /vendormgmt/payment/return {portal, vendor_number, amount, fee_perc,
// fixed_fee, comment, from_ip}; permission "mgvendor", or "selfmgvend" for
// the acting user's own vendor group.
void returnVendorPayment(const Env& env, http::ResponseWriter& w, http::Request& r);
// The return's check before its body is read (the route table's
// PermittedBy): a user holding neither "mgvendor" nor "selfmgvend" is refused
// with the handler's reply (401, code 300, "not authorized to do this").
bool vendorReturnPermitted(const Env& env, http::ResponseWriter& w, http::Request& r);

}  // namespace vorla::handlers
