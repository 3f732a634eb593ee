/*
 * Turns vendor payment requests into calls of the payment library and answers with its results as
 * JSON. Receiving first looks the group up in the acting user's own portal, because the group
 * decides which of two body forms is decoded. Returning takes portal and group from the body, so
 * its authorization is split: vendorReturnPermitted asks before the body is read whether the user
 * holds either permission at all, and returnVendorPayment asks through mayChangeGroup once the
 * group is known. Both refuse through refuseReturn, so the client sees the same reply from either
 * check.
 */
#include "handlers/vendormgmt.h"

#include <string>

#include "database/systemusers.h"
#include "handlers/common.h"
#include "systemusers/perms.h"
#include "systemusers/systemuser.h"
#include "systemusers/tenancy.h"
#include "vendors/payment/intake.h"
#include "vendors/payment/returns.h"
#include "vendors/vendors.h"

namespace vorla::handlers {

namespace {

constexpr const char* kUnparsable = "failed to parse JSON from request body, possibly invalid JSON";

// A return changes the group's balances: a manager's "mgvendor", or a
// vendor administrator's "selfmgvend" in its own group.
bool mayChangeGroup(const Env& env, const Context& ctx, const std::string& portal, const std::string& number) {
  const auto& u = systemusers::Get(ctx);
  // A user without a login is refused before any permission is looked up.
  if (u.Login.empty()) return false;
  if (database::CheckUserPerms(ctx, *env.db, u, systemusers::perm::kMgVendor)) return true;
  // A user of portal p1 and group 7 holding just the second permission passes for p1 and 7, but
  // not for p1 and 8 or p2 and 7. The empty test keeps a user who has no group from matching a
  // body that names none.
  return u.Portal == portal && !number.empty() && u.VendorNumber == number &&
         database::CheckUserPerms(ctx, *env.db, u, systemusers::perm::kSelfMgVend);
}

void refuseReturn(const Context& ctx, const Answer& answer) {
  answer.Fail(401, http::kFailed, "not authorized to do this",
              "attempt to use /vendormgmt/payment/return by unauthorized user", {{"offender", UserLogForm(ctx)}});
}

}  // namespace

bool vendorReturnPermitted(const Env& env, http::ResponseWriter& w, http::Request& r) {
  // Whichever group the body names, a user holding neither permission is
  // refused; the handler checks the group (marks false).
  auto either = [&](const Context& ctx) {
    const auto& u = systemusers::Get(ctx);
    return !u.Login.empty() && (database::CheckUserPerms(ctx, *env.db, u, systemusers::perm::kMgVendor) ||
                                database::CheckUserPerms(ctx, *env.db, u, systemusers::perm::kSelfMgVend));
  };
  return permitBeforeBody(env, w, r, false, either, LogRequest, refuseReturn);
}

void receiveVendorPayment(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  const Answer answer{ctx, log, w, r};
  const auto& user = systemusers::Get(ctx);
  const std::string number = r.query.Get("vendor_number");
  if (number.empty()) {
    return answer.Fail(400, http::kInvalidInput, "no vendor_number provided in API call", "no vendor number provided");
  }
  // The portal is the acting user's and is not read from the request, so the query can choose a
  // group but not a portal.
  auto v = vendors::getVendor(ctx, *env.db, user.Portal, number);
  if (!v) {
    return answer.Fail(400, http::kInvalidInput,
                       "failed to lookup vendor group information, possibly invalid vendor_number given",
                       "failed to lookup vendor group information",
                       {{"portal", user.Portal}, {"vendor_number", number}, {"error", v.error().msg}});
  }
  // A placeholder: both branches below either assign it or return, so this empty value never
  // reaches the success reply.
  Result<payment::ProcessedPayments> done = payment::ProcessedPayments{};
  // Group and portal pick the decoder; the body itself is not probed for its form. The client has
  // to send the form its group is set up for.
  if (payment::UsesExternalForm(ctx, *v, user.Portal)) {
    auto body = payment::DecodeExternalVendorPayment(r.body);
    if (!body) {
      return answer.Fail(400, http::kInvalidInput, kUnparsable, "failed to parse JSON from request body",
                         {{"error", body.error().msg}});
    }
    done = payment::ProcessExtVendorPayment(ctx, *env.db, *body, &*v);
  } else {
    auto body = payment::DecodeInternalVendorPayment(r.body);
    if (!body) {
      return answer.Fail(400, http::kInvalidInput, kUnparsable, "failed to parse JSON from request body",
                         {{"error", body.error().msg}});
    }
    done = payment::ProcessIntVendorPayment(ctx, *env.db, *body, &*v);
  }
  // The failure still carries data, an empty ProcessedPayments, so that it has the same type as on
  // success.
  if (!done) {
    return answer.Fail(400, http::kFailed, "failed to process vendor payment: " + done.error().msg,
                       "failed to process vendor payment", {{"error", done.error().msg}},
                       payment::ToJSON(payment::ProcessedPayments{}));
  }
  answer.OK(payment::ToJSON(*done));
}

void returnVendorPayment(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  const Answer answer{ctx, log, w, r};
  auto req = payment::DecodeVendorPaymentReturn(r.body);
  if (!req) {
    return answer.Fail(400, http::kInvalidInput, kUnparsable, "failed to parse JSON from request body",
                       {{"error", req.error().msg}});
  }
  // The amount is optional in the decoded request, so its presence is tested before its currency
  // is read.
  if (!req->Amount || req->Amount->Currency().empty()) {
    return answer.Fail(400, http::kInvalidInput, "no amount with its currency given for the return",
                       "no return amount given");
  }
  // Shared by the two failures below, so that a refused portal and a failed return carry the same
  // data.
  const auto empty = payment::ToJSON(payment::ReturnResult{});
  // Another portal's group is answered like one that does not exist.
  if (!systemusers::CanActInPortal(ctx, req->Portal)) {
    return answer.Fail(400, http::kFailed,
                       "failed to process vendor payment return: failed to get vendor information: failed to fetch "
                       "vendor information: " +
                           std::string(database::kNoRows),
                       "failed to process vendor payment return", {{"portal", req->Portal}}, empty);
  }
  // Needs the group named in the body, hence its place after decoding; it has to stay ahead of
  // Returns, which carries the return out.
  if (!mayChangeGroup(env, ctx, req->Portal, req->VendorNumber)) return refuseReturn(ctx, answer);
  // The request is moved away here, so nothing after this line may read it.
  auto done = payment::Returns(ctx, *env.db, std::move(*req));
  if (!done) {
    return answer.Fail(400, http::kFailed, "failed to process vendor payment return: " + done.error().msg,
                       "failed to process vendor payment return", {{"error", done.error().msg}}, empty);
  }
  answer.OK(payment::ToJSON(*done));
}

}  // namespace vorla::handlers
