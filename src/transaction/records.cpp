/*
 * Prepares new transaction and ledger records in memory with their keys, times and source set;
 * storing them is left to the caller.
 */
#include "transaction/records.h"

#include <chrono>

namespace vorla::transaction {

namespace {
// Rounds down to whole seconds, so the result is never later than the clock.
database::Time Now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }
}  // namespace

database::Transaction NewTransaction(const std::string& portal, const std::string& login, const std::string& account,
                                     const std::string& locID, const std::string& serialNumber,
                                     const std::string& currencyCode) {
  database::Transaction t;
  t.Portal = portal;
  t.Login = login;
  t.Account = account;
  t.LocID = locID;
  t.SerialNumber = serialNumber;
  t.Created = Now();
  // A second reading of the clock, so it can be one second after Created.
  t.LastMod = Now();
  t.Source = "api";
  const currency::Money zero(0, currencyCode);
  for (auto& bt : t.BTs) bt = {0, zero};
  for (auto& l : t.Levy) l.Amt = zero;
  // A money field added to Transaction must join this list to start as zero in the given currency.
  for (currency::Money* m : {&t.Paid, &t.Amount, &t.Fixed, &t.Arrears, &t.Charges, &t.Services, &t.KVADemandCharge,
                             &t.Fuel, &t.VAT, &t.Cfw, &t.Cfng, &t.Other, &t.MgmtFee, &t.MgmtFeeTax,
                             &t.VendorAddTransFee, &t.Wallet})
    *m = zero;
  return t;
}

database::GL NewWallTransGL(const database::WallTran& w) {
  database::GL g;
  g.Portal = w.Portal;
  g.Login = w.Login;
  g.Account = w.Wallet;
  g.Created = Now();
  g.Source = "vorla-api";
  // The ledger keeps the transaction number as text.
  g.TransID = std::to_string(w.Transaction);
  return g;
}

}  // namespace vorla::transaction
