// Data access on stsmq, the STS token queue the token generator serves: a
// request row goes in with empty tokens, and the generator fills token1 (and
// token2), or signals a refusal through token1 ("Error: " and digits).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "database/database.h"

namespace vorla::database {

// STSToken is one queue request in memory.
struct STSToken {
  std::string Portal;
  std::string Command;
  std::string SGC;
  std::string ID;   // meter serial number
  std::string KWH;  // "%8.1f"
  std::string NewSGC;
  std::string TI;
  int64_t Offset = 0;
  Time RequestDateTime = ZeroTime();
  std::vector<std::string> Token;  // token1, then token2 when not empty: credentials, never logged
};

// CountRecentSTSRequests counts the meter's queue rows (any portal, any
// status) requested within the last 10 minutes of the database's clock. The
// read's error comes unwrapped.
Result<int64_t> CountRecentSTSRequests(const Context& ctx, Database& db, const std::string& serialNumber);

// InsertSTSRequest inserts the request row of t with the given status and
// command word and returns its uniq. The insert's error comes unwrapped; a
// row without an id fails with "no row id returned".
Result<int64_t> InsertSTSRequest(const Context& ctx, Database& db, const std::string& status,
                                 const std::string& command, const STSToken& t);

// GetSTSTokens reads token1 and token2 of the row; a missing row (kind
// NotFound) or a NULL token fails with the read's error.
Result<std::pair<std::string, std::string>> GetSTSTokens(const Context& ctx, Database& db, int64_t uniq);

// WriteSTSTokens serves the row itself: status "CREATED", both tokens and
// completedatetime now. Error: "failed to run query: ...".
Status WriteSTSTokens(const Context& ctx, Database& db, int64_t uniq, const std::string& token1,
                      const std::string& token2);

}  // namespace vorla::database
