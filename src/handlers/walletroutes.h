// The /wallet/ routes, the wallet and unit views under /customers/, and the
// arrears reports under /arrears/ and /customers/arrears/.
#pragma once

#include "env/env.h"
#include "http/http.h"

namespace vorla::handlers {

// GET /wallet/apply-to-arrears?portal=: spends the portal's positive
// currency wallets on their accounts' outstanding arrears (permission
// "bulkadj").
void applyWalletToArrears(const Env& env, http::ResponseWriter& w, http::Request& r);
// GET /wallet/get-all-wallet-balances?portal=
void accountsWithPositiveWallet(const Env& env, http::ResponseWriter& w, http::Request& r);

// GET /customers/units?portal=&account=&limit= (permission "viewunit")
void customerUnitDetails(const Env& env, http::ResponseWriter& w, http::Request& r);
// GET /customers/wallet/get-value?portal=&account=&serialnumber=&end_date=
void customersGetWalletValue(const Env& env, http::ResponseWriter& w, http::Request& r);
// GET /customers/wallet/get-values?portal=&account=A|B|...&end_date=
void customersGetWalletValues(const Env& env, http::ResponseWriter& w, http::Request& r);
// GET /customers/get-accounts-with-positive-wallets?portal=
void customersWithPositiveCurrencyWall(const Env& env, http::ResponseWriter& w, http::Request& r);
// POST /customers/reconcile-unit-wallet (permission "viewunit"): answers at
// once; the reconciliation runs in a background task.
void unitWalletReconcile(const Env& env, http::ResponseWriter& w, http::Request& r);

// The permission checks of apply-to-arrears and reconcile-unit-wallet
// before a body is read (the route table's PermittedBy): false when refused,
// with the handler's reply.
bool applyWalletToArrearsPermitted(const Env& env, http::ResponseWriter& w, http::Request& r);
bool unitWalletReconcilePermitted(const Env& env, http::ResponseWriter& w, http::Request& r);

// GET /arrears/list-types?portal=
void listArrearsTypes(const Env& env, http::ResponseWriter& w, http::Request& r);
// GET /customers/arrears/all-owed-arrears?portal=
void customersArrearsHandler(const Env& env, http::ResponseWriter& w, http::Request& r);
// GET /customers/arrears/get-arrears/by-type?portal=&arrears_coa=&details=
void customersArrearsByType(const Env& env, http::ResponseWriter& w, http::Request& r);
// GET /customers/arrears/get-arrears/for-customer?portal=&account=&details=
void customersArrearsForCustomer(const Env& env, http::ResponseWriter& w, http::Request& r);

}  // namespace vorla::handlers
