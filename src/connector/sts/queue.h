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
#include "database/stsmq.h"

namespace vorla::connector::sts {

// The queue request is a record of the table's data access (database/stsmq.h).
using database::STSToken;

// GetRecentSTSTrans counts the meter's queue rows (any portal, any status)
// requested within the last 10 minutes of the database's clock; a failed
// count gives 0.
int64_t GetRecentSTSTrans(const Context& ctx, database::Database& db, const STSToken& t);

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

// InsertTokenToTransactions records the tokens of t in a transactions row:
// type and substatus as given, status "APPROVED", source "web", currency
// "FREE", amounts 0, wh from t.KWH, ststoken token1 or "token1-token2". The
// statement's error comes unwrapped.
Status InsertTokenToTransactions(const Context& ctx, database::Database& db, const std::string& account,
                                 const std::string& login, const std::string& locid, const STSToken& t,
                                 const std::string& type, const std::string& substatus);

}  // namespace vorla::connector::sts
