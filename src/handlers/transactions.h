// The /transactions/ routes: the dump, receipts and reversals.
#pragma once

#include "env/env.h"
#include "http/http.h"

namespace vorla::handlers {

// GET /transactions/dump?portal=&end_date= (permission "transdump")
void dumpTransactonDetails(const Env& env, http::ResponseWriter& w, http::Request& r);
// GET /transactions/receipt?portal=&transaction_id=
void transactionReceipt(const Env& env, http::ResponseWriter& w, http::Request& r);
// POST /transactions/reverse {portal, id, life_note} (permission "bulkadj")
void transactionReversal(const Env& env, http::ResponseWriter& w, http::Request& r);
// POST /transactions/adjust?portal=, a CSV body of account adjustments
// (permission "bulkadj")
void transactionAdj(const Env& env, http::ResponseWriter& w, http::Request& r);
// The permission of the route of r's path, checked before its body is read
// (the route table's PermittedBy): false when refused, with the handler's
// reply (401, code 300, "not authorized to do this").
bool transactionsPermitted(const Env& env, http::ResponseWriter& w, http::Request& r);
// Any other path under /transactions/: 404 "404 page not found".
void unknownTransactionsPath(const Env& env, http::ResponseWriter& w, http::Request& r);

}  // namespace vorla::handlers
