/*
 * These handlers export a portal's transactions, fetch one receipt, reverse a transaction and
 * apply a CSV of account adjustments. Each takes its context and logger from getLogger, then runs
 * its tests one by one and answers at the first that fails, so the transaction module is called
 * only with a checked portal and parsed input. Permissions can be settled before the body is read,
 * through transactionsPermitted, and the handlers that need one ask again through permitted, which
 * accepts the earlier result. The dump and the adjustment reply are streamed, while the other
 * replies are built whole.
 */
#include "handlers/transactions.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>
#include <string_view>

#include "common/jsonparse.h"
#include "common/strings.h"
#include "common/timefmt.h"
#include "database/systemusers.h"
#include "handlers/common.h"
#include "systemusers/perms.h"
#include "systemusers/tenancy.h"
#include "transaction/adjustment.h"
#include "transaction/dump.h"
#include "transaction/receipt.h"
#include "transaction/reverse.h"

namespace vorla::handlers {

namespace {

// The routes that ask for a permission, and which.
struct RoutePermission {
  // Compared whole with the request path, so a longer path or a trailing slash doesn't match.
  std::string_view path;
  const char* perm;
};
// Read only by the check that runs before the body. The handlers name the same permission again in
// their own call to permitted, so a change here has to be made there too, or the two checks would
// disagree.
constexpr RoutePermission kPermissions[] = {
    {"/transactions/dump", systemusers::perm::kTransDump},
    {"/transactions/reverse", systemusers::perm::kBulkAdj},
    {"/transactions/adjust", systemusers::perm::kBulkAdj},
};

// Both permission checks end here, so a refused client gets the same reply whether or not its body
// was read.
void refuse(const Context& ctx, const Answer& answer, std::string_view path) {
  answer.Fail(401, http::kFailed, "not authorized to do this",
              "attempt to use " + std::string(path) + " by unauthorized user", {{"offender", UserLogForm(ctx)}});
}

// The acting user holds perm (or was found to before the body was read);
// otherwise the refusal is answered (401, code 300) and false returned.
// Checked after the router's method check.
bool permitted(const Env& env, const Context& ctx, const Answer& answer, const http::Request& r, const char* perm,
               std::string_view path) {
  // The flag is tested first, which spares a second database lookup when the permission was
  // already settled. The user pointer is tested before it is dereferenced, so a request without a
  // user is refused.
  if (r.permissionChecked || (ctx.user && database::CheckUserPerms(ctx, *env.db, *ctx.user, perm))) return true;
  refuse(ctx, answer, path);
  return false;
}

// The reversal body: portal and life_note texts, id an integer; keys matched
// without regard to case, others ignored, a wrong type refuses the body.
Result<transaction::ReverseTrans> decodeReverseTrans(const std::string& body) {
  JSONOptions opts;
  // The filter ignores letter case just as the loop below does. A stricter test here would drop a
  // key such as "Portal" before the loop could match it.
  opts.keep = [](std::string_view key) {
    return EqualFold(key, "portal") || EqualFold(key, "id") || EqualFold(key, "life_note");
  };
  auto parsed = ParseJSON(body, opts);
  if (!parsed) return std::unexpected(parsed.error().AsError());
  transaction::ReverseTrans req;
  // A body of plain null counts as a request with no field set, and the handler's own tests then
  // decide on it.
  if (parsed->is_null()) return req;
  if (!parsed->is_object()) return Fail("body is not an object", ErrorKind::InvalidInput);
  // Exact keys win over other letter cases: walk the case-folded ones first.
  for (int exact = 0; exact < 2; ++exact) {
    // Pass 0 takes keys in other letter cases, pass 1 the exact ones, and the later write wins.
    // With {"id": 7, "ID": 9} pass 0 stores 9 and pass 1 overwrites it with 7, whichever key comes
    // first in the object.
    for (const auto& [key, value] : parsed->items()) {
      auto is = [&](const char* name) { return exact ? key == name : (key != name && EqualFold(key, name)); };
      // A null leaves the field as it stands, so {"ID": 9, "id": null} still yields 9.
      if (value.is_null()) continue;
      if (is("portal") || is("life_note")) {
        // Types are tested in both passes, so a badly typed "Portal" refuses the body even when a
        // good "portal" is also there.
        if (!value.is_string()) return Fail("text field of another type", ErrorKind::InvalidInput);
        (is("portal") ? req.Portal : req.LifeNote) = value.get<std::string>();
      } else if (is("id")) {
        // Unsigned has to be tested first, because is_number_integer is also true for unsigned
        // values and would skip the range test.
        if (value.is_number_unsigned()) {
          // 9223372036854775807 is the largest id accepted. One more would turn negative in the
          // cast below, so it is refused instead.
          if (value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return Fail("id out of range", ErrorKind::InvalidInput);
          req.ID = static_cast<int64_t>(value.get<uint64_t>());
        } else if (value.is_number_integer()) {
          // Negative ids arrive here and are stored as they are.
          req.ID = value.get<int64_t>();
        } else {
          // Fractions, quoted numbers and other types are refused rather than converted.
          return Fail("id is not an integer", ErrorKind::InvalidInput);
        }
      }
    }
  }
  return req;
}

}  // namespace

// Looks the path up in kPermissions and lets the request through when it has no entry. For a
// listed route the test is the one permitted makes: a user must be present and hold the route's
// permission.
bool transactionsPermitted(const Env& env, http::ResponseWriter& w, http::Request& r) {
  const auto* route = std::ranges::find(kPermissions, r.path, &RoutePermission::path);
  // The table is a plain array, so the search yields a pointer, and one past the last entry means
  // not found. It must not be dereferenced before this test.
  if (route == std::end(kPermissions)) return true;
  return permitBeforeBody(
      env, w, r, true,
      [&](const Context& ctx) { return ctx.user && database::CheckUserPerms(ctx, *env.db, *ctx.user, route->perm); },
      LogRequest, [&](const Context& ctx, const Answer& a) { refuse(ctx, a, route->path); });
}

void unknownTransactionsPath(const Env&, http::ResponseWriter& w, http::Request&) {
  http::Error(w, "404 page not found", 404);
}

// Streams the portal's exported transactions up to the given end as one JSON list. The tests that
// can answer 400 all come before the stream is opened.
void dumpTransactonDetails(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  const Answer answer{ctx, log, w, r};
  if (!permitted(env, ctx, answer, r, systemusers::perm::kTransDump, "/transactions/dump")) return;
  const std::string portal = r.query.Get("portal");
  if (!systemusers::CheckPortal(ctx, *env.db, portal)) {
    return answer.Fail(400, http::kInvalidInput, "invalid or missing portal", "invalid portal given",
                       {{"portal", portal}});
  }
  const std::string endDate = r.query.Get("end_date");
  // A missing date gets its own message, apart from one that is present but doesn't parse.
  if (endDate.empty()) {
    return answer.Fail(400, http::kInvalidInput, "no end datetime given for transaction dump",
                       "no end date given for transaction dump");
  }
  auto end = timefmt::ParseRFC3339(endDate);
  if (!end) {
    return answer.Fail(400, http::kInvalidInput, "invalid datetime value given", "invalid datetime value given",
                       {{"datetime", endDate}, {"error", "not an RFC 3339 date-time"}});
  }
  // A list written as it is read ([...], null for none); a failed read
  // answers null, as an empty dump.
  http::EnvelopeStream out(ctx, w, r);
  // Counts the rows begun and so picks the separator: the first row is preceded by "[" and later
  // ones by ",". Two rows give "[", row, ",", row, and the "]" follows after the loop.
  int64_t n = 0;
  // A failed write becomes a failed status from the callback, so a closed connection is reported
  // to the reader of the rows instead of being ignored.
  auto st = transaction::EachExported(ctx, *env.db, portal, *end, [&](const transaction::Tran& t) -> Status {
    if (!out.Write(n++ == 0 ? "[" : ",") || !out.WriteValue(transaction::ToJSON(t, env.db->Zone())))
      return Fail("failed writing response to client: connection closed");
    return {};
  });
  if (!st) return out.Fail(200, http::kOK, "", Json(nullptr));
  // With n still 0 the opening bracket was never written, so the whole value is null. Otherwise
  // the open list is closed, which must happen before Finish.
  out.Write(n == 0 ? "null" : "]");
  log.Info("writing response", {{"transactions", n}});
  out.Finish();
}

void transactionReceipt(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  const Answer answer{ctx, log, w, r};
  const std::string portal = r.query.Get("portal");
  if (!systemusers::CheckPortal(ctx, *env.db, portal)) {
    return answer.Fail(400, http::kInvalidInput, "invalid or missing portal", "invalid portal given",
                       {{"portal", portal}});
  }
  const std::string idText = r.query.Get("transaction_id");
  if (idText.empty()) {
    return answer.Fail(400, http::kInvalidInput, "invalid or missing transaction ID",
                       "invalid or no transaction ID given", {{"transaction_id", idText}});
  }
  int64_t id = 0;
  const char* end = idText.data() + idText.size();
  // The whole text must be a number that fits 64 bits. "12x" stops at the x, so p differs from
  // end; "99999999999999999999" sets ec; an empty text was refused above. A leading plus or space
  // fails too, while "-5" parses and goes on to the lookup.
  if (auto [p, ec] = std::from_chars(idText.data(), end, id); ec != std::errc() || p != end) {
    return answer.Fail(400, http::kInvalidInput, "invalid transaction ID given", "invalid transaction ID given",
                       {{"transaction_id", idText}});
  }
  // On failure an empty receipt is sent as the data, so the error reply keeps the receipt's
  // structure.
  auto receipt = transaction::GetTransactionReceipt(ctx, *env.db, portal, id);
  if (!receipt) {
    return answer.Fail(400, http::kFailed, "failed to get transaction receipt: " + receipt.error().msg,
                       "failed to get transaction receipt",
                       {{"transaction_id", idText}, {"error", receipt.error().msg}},
                       transaction::ToJSON(transaction::Receipt{}, env.db->Zone()));
  }
  // The receipt holds the STS token: the reply is not logged. Its text is
  // written from the record, without a tree.
  std::string data;
  transaction::AppendText(data, *receipt, env.db->Zone());
  http::writeEncodedResponse(ctx, w, r, 200, data, http::WriteOptions{.credential = true});
}

// Decodes the body only after the permission is settled, then wants a valid portal, a nonzero id
// and a reason before Reverse is called. Failures of Reverse come back as 400 with its message and
// an empty ReversedTran as data.
void transactionReversal(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  const Answer answer{ctx, log, w, r};
  // It moves money back: the bulk-adjustment permission is asked for.
  if (!permitted(env, ctx, answer, r, systemusers::perm::kBulkAdj, "/transactions/reverse")) return;
  auto req = decodeReverseTrans(r.body);
  if (!req) {
    return answer.Fail(400, http::kFailed, "failed to read POST body, possible malformatted JSON",
                       "failed to read POST body", {{"error", req.error().msg}});
  }
  // Logged ahead of the field tests, so a request they refuse still leaves its contents in the
  // log.
  log.Info("reversing transaction", {{"transaction", transaction::LogObject(*req)}});
  if (!systemusers::CheckPortal(ctx, *env.db, req->Portal)) {
    return answer.Fail(400, http::kInvalidInput, "invalid or missing portal", "invalid portal given",
                       {{"portal", req->Portal}});
  }
  // Zero is treated as no id at all; other values, negative ones included, are left to Reverse.
  if (req->ID == 0) {
    return answer.Fail(400, http::kInvalidInput, "no or invalid transaction ID given for reversal",
                       "no/invalid transaction ID given");
  }
  if (req->LifeNote.empty()) {
    return answer.Fail(400, http::kInvalidInput, "a reversal reason must be provided", "no reversal reason given");
  }
  auto done = transaction::Reverse(ctx, *env.db, *req);
  if (!done) {
    return answer.Fail(400, http::kFailed, "failed to reverse the given transaction: " + done.error().msg,
                       "failed to reverse the given transaction", {{"error", done.error().msg}},
                       transaction::ToJSON(transaction::ReversedTran{}, env.db->Zone()));
  }
  answer.OK(transaction::ToJSON(*done, env.db->Zone()));
}

// POST /transactions/adjust?portal=, the body a CSV file of account
// adjustments (header skipped): applied in one transaction, all or none.
void transactionAdj(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  const Answer answer{ctx, log, w, r};
  // It moves money: the bulk-adjustment permission is asked for.
  if (!permitted(env, ctx, answer, r, systemusers::perm::kBulkAdj, "/transactions/adjust")) return;
  const std::string portal = r.query.Get("portal");
  if (!systemusers::CheckPortal(ctx, *env.db, portal)) {
    return answer.Fail(400, http::kInvalidInput, "invalid or missing portal", "invalid portal given",
                       {{"portal", portal}});
  }
  // The file is held once from here on: its records take over the body.
  auto records = http::ReadCSVTable(std::move(r.body));
  if (!records) {
    return answer.Fail(400, http::kFailed, "failed to read POST body, possible malformatted CSV",
                       "failed to read CSV from post", {{"error", records.error().msg}});
  }
  if (log.Enabled(clog::Level::Debug)) log.Debug("request body", {{"records", records->size()}});
  // Checked whole, then read again record by record as it is applied.
  auto adjs = transaction::CheckAdjustments(*records);
  if (!adjs) {
    // A Short fault is answered as malformed CSV, like a failed read above. Other faults are
    // answered as processing errors, with the reason in the client's message.
    if (adjs.error().fault == transaction::ParseFault::Short)
      return answer.Fail(400, http::kFailed, "failed to read POST body, possible malformatted CSV",
                         "failed to read CSV from post", {{"error", adjs.error().err.msg}});
    return answer.Fail(400, http::kFailed, "failed processing account adjustment, " + adjs.error().err.msg,
                       "failed processing account adjustments", {{"error", adjs.error().err.msg}});
  }
  // The permission can have been settled earlier by the flag alone, so the user pointer is tested
  // again here. Without a user the login passed on is empty.
  const std::string login = ctx.user ? ctx.user->Login : std::string();
  // Works from the records themselves; the result of the check above serves only the error log
  // below.
  auto res = transaction::ProcessAdjustment(ctx, *env.db, login, portal, *records);
  // Tested before the stream is opened, so a failed run still gets an ordinary 400 reply.
  if (res.Err) {
    return answer.Fail(400, http::kFailed, "failed processing account adjustment, " + res.Err->msg,
                       "failed processing account adjustments",
                       {{"adjustment_data", *adjs}, {"error", res.Err->msg}});
  }
  // A line per record: written as it is made, never held whole.
  http::EnvelopeStream out(ctx, w, r);
  // The output is made from the result together with the records, so the records must stay alive
  // and unchanged until this returns.
  transaction::WriteJSON(res, *records, env.db->Zone(), [&out](std::string_view part) { return out.Write(part); });
  out.Finish();
}

}  // namespace vorla::handlers
