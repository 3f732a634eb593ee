// Receipts: what a point of sale prints for one stored transaction (the
// portal's header, the customer, the meter, the amounts by component, the
// tariff blocks and levies, VAT, fees, the arrears paid and still owed, the
// STS token in groups of four). Read-only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "database/database.h"

namespace vorla::transaction {

struct ReceiptCustomer {
  std::string Account, Name, Address1, Address2;
};

struct ReceiptMeter {
  std::string SerialNumber, Units, SGC, STSTI;
  int64_t STSKeyRev = 0;
};

struct TariffBlock {
  std::string Service;
  std::string Desc;
  std::string Amt;  // display text
  double Rate = 0;
  double Units = 0;  // kWh; never set for a levy
};

struct ReceiptTariff {
  std::string Name;
  std::optional<std::vector<TariffBlock>> Blocks;
  std::optional<std::vector<TariffBlock>> Levy;
  std::string Fixed;
  std::string KVADemandCharge;
};

struct ArrearDetail {
  int64_t ID = 0;
  std::string OriginalBal, Paid, CurrentBal;
};

struct ReceiptArrears {
  std::string TotalPaid;
  std::string TotalBal;
  std::vector<ArrearDetail> Arrear;
};

struct ReceiptTrans {
  int64_t ID = 0;
  std::string Login;
  database::Time Created = database::ZeroTime();
  std::string Type;
  std::string CCNum, AuthCode, CCTrans;
  std::string SubStatus;
  double Units = 0;
  ReceiptTariff Tariff;
  std::string Charges, Services;
  ReceiptArrears Arrears;
  std::string Other, Fuel;
  std::string VATAbbr, VATTotal, VATRate;
  std::string Cfw, Cfng;
  std::string VendorTransFee, MgmtFee, MgmtFeeTax;
  std::string SubTotal, Total;
  std::string Currency;
  std::vector<std::string> Token;  // a credential: never logged
  std::string GovNum;
};

struct Receipt {
  std::string Header;  // HTML-escaped
  ReceiptCustomer Customer;
  ReceiptMeter Meter;
  ReceiptTrans Transaction;
};

// AppendText appends the JSON form's text as the reply envelope encodes it
// (common/jsontext.h), written from the record without a tree: customer,
// meter, transaction, their object members and created always written;
// every other key left out when empty or zero.
void AppendText(std::string& out, const Receipt& r, const date::time_zone* zone);
// JSON form: the tree of that text.
nlohmann::ordered_json ToJSON(const Receipt& r, const date::time_zone* zone);
// Log form: the JSON form without the token and the authorisation code, the
// card number masked (database::MaskCardNumber).
nlohmann::ordered_json LogObject(const Receipt& r, const date::time_zone* zone);

// GetTransactionReceipt builds the receipt of transaction id, its customer
// read from portal. A transaction of a portal the acting user may not act in
// is not found. Errors: "failed to get transaction <id>: ...", "failed to get
// customer: <account>: ...", "failed to get tariff: <name>: ...", "failed to
// get rate plans for transaction <id>: ...", "failed to get portal <key>:
// ...", "failed to get arrears entries: ...", "failed to get arrears details:
// ...", "failed to get arrears balance to date: ...", "failed to calculate
// total arrears balance: ...". On error the receipt is empty.
Result<Receipt> GetTransactionReceipt(const Context& ctx, database::Database& db, const std::string& portal,
                                      int64_t id);

// formatSTSToken splits the token on "-" and writes each part as five
// groups of four characters joined by spaces (a longer part as many more
// groups as it needs).
std::vector<std::string> formatSTSToken(const std::string& token);

// HTMLEscape replaces &, ', <, >, " and carriage return by their entities.
std::string HTMLEscape(const std::string& s);

// roundFloat rounds to places decimals, halves away from zero.
double roundFloat(double v, int places);

}  // namespace vorla::transaction
