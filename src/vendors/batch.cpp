/*
 * Reports a vendor's current batch and closes batches, either one user's on request or all due
 * ones of a portal. Both closing paths first try to sync vendor numbers, then run each close in
 * its own transaction and treat an empty result as nothing closed. CloseBatch answers that with a
 * refusal, while BatchProcessing moves on to the next vendor. BatchProcessing gets its candidates
 * from GetListofVendorsToClose, and a candidate may stop being due before its close runs.
 */
#include "vendors/batch.h"

#include <optional>

#include "clog/clog.h"
#include "database/portals.h"
#include "database/vendorbatches.h"

namespace vorla::vendors {

using database::Database;
using database::SystemUser;

nlohmann::ordered_json ToJSON(const BatchVendor& v) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // Leaves out the key when the text is empty, so readers must treat a missing key as "not filled
  // in". The batch number follows the same rule with 0.
  auto text = [&](const char* k, const std::string& s) {
    if (!s.empty()) j[k] = s;
  };
  text("vendor_login", v.VendorLogin);
  text("vendor_number", v.VendorNumber);
  text("vendor_name", v.Name);
  if (v.BatchNumber != 0) j["batch_number"] = v.BatchNumber;
  text("amount_collected", v.AmountCollected);
  return j;
}

nlohmann::ordered_json ToJSON(const BatchInfo& b) {
  // Without amounts, amount_by_type is null instead of an empty container. The batch keys are
  // written in every case, even for number 0.
  return {{"vendor", ToJSON(b.Vendor)},
          {"batch", {{"batch_number", b.Current.Num}, {"owed", b.Current.Owed}}},
          {"amount_by_type", b.AmountsByType.empty() ? nlohmann::ordered_json(nullptr)
                                                     : database::ToJSON(b.AmountsByType)}};
}

// Counts of zero are left out but the vendor list is kept, so a run that closed nothing gives
// {"vendor": []}.
nlohmann::ordered_json ToJSON(const BatchCloseData& d) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (d.ClosedCount != 0) j["closed_count"] = d.ClosedCount;
  if (d.ErrorCount != 0) j["error_count"] = d.ErrorCount;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& v : d.Vendors) list.push_back(ToJSON(v));
  j["vendor"] = std::move(list);
  return j;
}

// Fills info step by step and does not undo it: after a failure the fields set earlier keep their
// new values, so info is complete only when the status is a success.
Status GetBatchForVendor(const Context& ctx, Database& db, const SystemUser& user, BatchInfo& info) {
  auto log = clog::Get(&ctx);
  log.Info("fetching current batch information for vendor", {{"user", LogObject(user)}});
  auto v = getVendor(ctx, db, user.Portal, user.VendorNumber);
  if (!v) {
    log.Error("failed looking up vendor information for user", {{"vendor", user.VendorNumber}, {"error", v.error().msg}});
    return Fail(v.error(), "failed looking up vendor information for user: ");
  }
  info.Vendor.VendorLogin = user.Login;
  info.Vendor.VendorNumber = v->Number;
  info.Vendor.Name = v->Name;
  // The number is read once and used for both queries below, so the amount owed and the amounts by
  // type refer to the same batch.
  auto n = GetUserBatchNum(ctx, db, user);
  if (!n) {
    log.Error("failed to get current batch number for user", {{"error", n.error().msg}});
    return Fail(n.error(), "failed to get current batch number for user: ");
  }
  info.Current.Num = *n;
  auto owed = database::GetTransactionsForBatch(ctx, db, user, *n);
  if (!owed) {
    log.Error("failed to get amount owed for the batch", {{"error", owed.error().msg}});
    return Fail(owed.error(), "failed to get amount owed for the batch: ");
  }
  info.Current.Owed = owed->Display();
  auto byType = database::TransactionBatchAmtByType(ctx, db, user, *n);
  if (!byType) {
    log.Error("failed to get amount owed by transaction type", {{"error", byType.error().msg}});
    return Fail(byType.error(), "failed to get amount owed by transaction type: ");
  }
  info.AmountsByType = std::move(*byType);
  return {};
}

Result<BatchCloseData> CloseBatch(const Context& ctx, Database& db, const SystemUser& user) {
  auto log = clog::Get(&ctx);
  log.Info("closing current batch for vendor", {{"user", LogObject(user)}});
  // A failed sync is only logged. The close continues, because the group lookup and the close
  // itself work from the values in user.
  if (auto st = database::SyncUserVendorNumber(ctx, db, user.Portal, user.Login, user.VendorNumber); !st)
    log.Error("could not sync vendor number with system user", {{"error", st.error().msg}});

  // Only a Credit cashier has a batch of his own: a PrePaid cashier's batch
  // is his group's, and a group of another vend mode keeps none.
  auto v = getVendor(ctx, db, user.Portal, user.VendorNumber);
  if (!v) {
    log.Error("failed to get current batch number for user", {{"user", LogObject(user)}, {"error", v.error().msg}});
    return Fail(v.error(), "failed to get current batch number for user: ");
  }
  if (v->VendMode != kVendModeCredit) {
    // The vend mode only chooses the wording here; both branches end in the same refusal, before
    // any transaction is opened.
    const std::string why = v->VendMode == kVendModePrePaid
                                ? "the cashiers of PrePaid vendor group " + v->Number + " share the group's batch"
                                : "vendor group " + v->Number + " has vend mode \"" + v->VendMode +
                                      "\", which keeps no batches";
    log.Error("batch close refused", {{"user", LogObject(user)}, {"reason", why}});
    return Fail("cannot close the batch of user " + user.Login + ": " + why, ErrorKind::InvalidInput);
  }

  // Declared outside the lambda because WithTx hands back only a status. The lambda assigns it on
  // each successful run, so if the transaction is retried the last attempt's value replaces an
  // earlier one.
  std::optional<int64_t> closed;
  auto st = database::WithTx(ctx, db, [&](database::Tx& tx) -> Status {
    auto n = database::CloseCreditBatch(ctx, tx, user.Portal, user.Login);
    if (!n) return std::unexpected(n.error());
    closed = *n;
    return {};
  });
  if (!st) {
    log.Error("failed updating batch number for vendor", {{"user", LogObject(user)}, {"error", st.error().msg}});
    return Fail(st.error(), "failed updating closing current batch: ");
  }
  // The transaction succeeded but found no row to close. This is reported as invalid input, unlike
  // the database failure handled above.
  if (!closed) {
    log.Error("batch close refused", {{"user", LogObject(user)}, {"reason", "no vendor balance record"}});
    return Fail("cannot close the batch of user " + user.Login + ": the user has no vendor balance record",
                ErrorKind::InvalidInput);
  }
  BatchCloseData d;
  d.ClosedCount = 1;
  // The vendor name and the amount collected are not looked up here; as empty texts they are
  // dropped by ToJSON, leaving login, vendor number and batch number.
  d.Vendors.push_back({user.Login, user.VendorNumber, "", *closed, ""});
  return d;
}

// Narrows the portal's cash sellers to those with no recent sale and a due balance row. With A
// having 2 recent sales, B none and a due row, and C none and no due row, only B is returned. Only
// a failure to list the sellers ends the call; other read failures skip the seller concerned.
Result<std::vector<VendorBalance>> GetListofVendorsToClose(const Context& ctx, Database& db,
                                                           const std::string& portal) {
  auto log = clog::Get(&ctx);
  auto sellers = database::CashSellers(ctx, db, portal);
  if (!sellers) return Fail(sellers.error(), "failed to get list of users that have transactions: ");

  std::vector<VendorBalance> due;
  std::optional<std::string> currency;
  for (const auto& login : *sellers) {
    // Still selling: the batch stays open. A count that cannot be read
    // leaves it open too.
    auto recent = database::RecentCashSales(ctx, db, portal, login);
    if (!recent || *recent > 0) continue;
    // The portal's currency is read once, and only when a seller without recent sales needs it.
    // After a failed read it stays empty, so the next such seller tries again.
    if (!currency) {
      auto p = database::GetPortal(ctx, db, portal);
      if (!p) {
        log.Warn("failed to read portal for vendor batch close", {{"portal", portal}, {"error", p.error().msg}});
        continue;
      }
      currency = p->Currency.MnyTxt;
    }
    auto row = database::DueBalanceRow(ctx, db, portal, login, *currency);
    if (!row) {
      log.Warn("failed to read vendor balance for batch close", {{"login", login}, {"error", row.error().msg}});
      continue;
    }
    // The outer value is the result of the read and the inner one is the optional row. An empty
    // row means nothing is due, so both must be checked before the double dereference.
    if (*row) due.push_back(std::move(**row));
  }
  return due;
}

Result<BatchCloseData> BatchProcessing(const Context& ctx, Database& db, const std::string& portal) {
  auto log = clog::Get(&ctx);
  log.Info("running batch processes for vendors", {{"portal", portal}});
  // Runs before the list is built. If it fails, the run goes on with the vendor numbers as they
  // are stored.
  if (auto st = database::SyncVendorNumbers(ctx, db, portal); !st)
    log.Error("could not sync vendor numbers with systemusers table", {{"error", st.error().msg}});

  auto due = GetListofVendorsToClose(ctx, db, portal);
  if (!due) {
    log.Error("failed getting list of vendors that need closed out", {{"error", due.error().msg}});
    return Fail(due.error(), "failed to get list of vendors that need to close their batch: ");
  }
  BatchCloseData d;
  for (const auto& b : *due) {
    log.Info("closing out vendor", {{"vendor", LogObject(b)}});
    // Declared inside the loop so that each vendor starts empty and cannot inherit the batch
    // number of the one before.
    std::optional<int64_t> closed;
    auto st = database::WithTx(ctx, db, [&](database::Tx& tx) -> Status {
      auto n = database::CloseDueBatch(ctx, tx, portal, b.Login, b.VendorNumber);
      if (!n) return std::unexpected(n.error());
      closed = *n;
      return {};
    });
    if (!st) {
      log.Error("failed updating batch number for vendor", {{"vendor", LogObject(b)}, {"error", st.error().msg}});
      // Stops the whole run. Vendors closed earlier in the loop stay closed, since each had its
      // own transaction, but the error reply does not list them.
      return Fail(st.error(), "failed to update vendor batch information: ");
    }
    // The list was read outside this transaction, so the row can have changed since. An empty
    // result is normal here and counts neither as closed nor as an error.
    if (!closed) {
      log.Info("vendor batch no longer due, left as it is", {{"vendor", LogObject(b)}});
      continue;
    }
    // Raised together with the list, so the count equals the number of vendors returned: three due
    // with one skipped gives a count of 2 and two entries.
    ++d.ClosedCount;
    d.Vendors.push_back({b.Login, b.VendorNumber, "", *closed, ""});
  }
  return d;
}

}  // namespace vorla::vendors
