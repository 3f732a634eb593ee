// The STS token queue: table stsmq, served by the token generator. The
// service inserts a request row with empty tokens and reads it until token1 is
// filled; the generator signals a refusal through token1 ("Error: " and
// digits). Also the transaction row that records the tokens of a command.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "database/database.h"

namespace vorla::connector::sts {

// One queue request in memory.
struct STSToken {
  std::string Portal;
  std::string Command;
  std::string SGC;
  std::string ID;   // meter serial number
  std::string KWH;  // "%8.1f"
  std::string NewSGC;
  std::string TI;
  int64_t Offset = 0;
  database::Time RequestDateTime = database::ZeroTime();
  std::vector<std::string> Token;  // token1, then token2 when not empty: credentials, never logged
};

// The STS data of a meter, read by serial number alone; Portal is the
// meter's own, for the tenancy check.
struct MeterSTSInfo {
  std::string SGC;
  std::string TI;
  std::string Portal;
};

// GetRecentSTSTrans counts the meter's queue rows (any portal, any status)
// requested within the last 10 minutes of the database's clock; a failed
// count gives 0.
int64_t GetRecentSTSTrans(const Context& ctx, database::Database& db, const STSToken& t);

// GetMeterSTSInfo reads sgc and ststi of the meter whose serial number is
// t.ID. The read's error (a missing row: kind NotFound) comes unwrapped.
Result<MeterSTSInfo> GetMeterSTSInfo(const Context& ctx, database::Database& db, const STSToken& t);

// MeterInPortal succeeds when portal has a meter with serial number id. The
// read's error (a missing row: kind NotFound) comes unwrapped.
Status MeterInPortal(const Context& ctx, database::Database& db, const std::string& portal, const std::string& id);

// InsertSTSMq inserts the request row with the given status and returns its
// uniq; the command "addcredit" is written as "issue". Error: "failed to add
// request to STS queue: ...".
Result<int64_t> InsertSTSMq(const Context& ctx, database::Database& db, const std::string& status,
                            const STSToken& t);

// How the poll paces its reads: the first pause, and the longest one it
// grows to.
struct PollPacing {
  std::chrono::milliseconds first{50};
  std::chrono::milliseconds max{250};
};

// CheckOmrixTokens reads the row until token1 is filled, pausing between
// reads, and appends token1 and a non-empty token2 to t.Token. It gives up
// when ctx is done (its deadline passes or it is cancelled) with "context
// deadline exceeded" or "context canceled". A missing row, a NULL token or a
// failed read ends the poll at once with that error.
Status CheckOmrixTokens(const Context& ctx, database::Database& db, int64_t uniq, STSToken& t,
                        PollPacing pacing = {});

// WriteFakeTokens serves the row itself: status "CREATED", both tokens and
// completedatetime now.
Status WriteFakeTokens(const Context& ctx, database::Database& db, int64_t uniq, const std::string& token1,
                       const std::string& token2);

// InsertTokenToTransactions records the tokens of t in a transactions row:
// type and substatus as given, status "APPROVED", source "web", currency
// "FREE", amounts 0, wh from t.KWH, ststoken token1 or "token1-token2". The
// statement's error comes unwrapped.
Status InsertTokenToTransactions(const Context& ctx, database::Database& db, const std::string& account,
                                 const std::string& login, const std::string& locid, const STSToken& t,
                                 const std::string& type, const std::string& substatus);

}  // namespace vorla::connector::sts
