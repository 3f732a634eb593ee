// Delayed unit credits, table setcredits: one row per SETCREDIT that a meter
// is owed some minutes after it joined meter-level prepayment. The row is
// written in the transaction that decided the credit, with its due time on
// the database's clock; a sender claims a due row by one conditional UPDATE
// that stamps the claim time (a claim older than the claim time-out, left by
// a stop or a crash, may be taken again), sends, and stamps the row sent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "database/database.h"

namespace vorla::database {

// PendingCredit is a credit still to send: the portal it is sent for and the
// meter fields the command and its queue row carry.
struct PendingCredit {
  int64_t Uniq = 0;
  std::string Portal;       // the portal the credit is sent for
  std::string MeterPortal;  // the meter record's own portal
  std::string Account;
  std::string LocID;
  std::string SerialNumber;
  std::string ID;
  std::string Server;
  std::string Com;
  std::string Units;
};

// AddPendingCredit stores c, due minutes from now, and returns its uniq.
Result<int64_t> AddPendingCredit(const Context& ctx, Database& db, const PendingCredit& c, int64_t minutes);

// DuePendingCredits lists up to limit credits that are due, unsent and not
// claimed within the last claimTimeoutSeconds, oldest first.
Result<std::vector<PendingCredit>> DuePendingCredits(const Context& ctx, Database& db, int64_t claimTimeoutSeconds,
                                                     int64_t limit);

// GetPendingCredit reads one credit by uniq (kind NotFound when absent).
Result<PendingCredit> GetPendingCredit(const Context& ctx, Database& db, int64_t uniq);

// ClaimPendingCredit takes the credit for this sender: true when this call
// stamped it, false when it is not due, already sent, or claimed by another
// sender within the claim time-out.
Result<bool> ClaimPendingCredit(const Context& ctx, Database& db, int64_t uniq, int64_t claimTimeoutSeconds);

// MarkPendingCreditSent stamps the claimed credit sent.
Status MarkPendingCreditSent(const Context& ctx, Database& db, int64_t uniq);

}  // namespace vorla::database
