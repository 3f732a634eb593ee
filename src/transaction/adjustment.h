// Account adjustments posted as CSV: a positive amount funds the customer's
// currency wallet, a negative one creates an arrears debt. The whole body is
// one database transaction: every adjustment is applied, with its notices, or
// none.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "arrears/filehandler.h"
#include "arrears/summary.h"
#include "common/context.h"
#include "common/error.h"
#include "currency/currency.h"
#include "database/database.h"

namespace vorla::transaction {

// One data record of the body.
struct Adjustment {
  std::string Account;  // account or contract number
  database::Time StartDate = database::ZeroTime();  // zero: none given or unreadable
  // Exact amounts of the cells, without a currency (the portal's is set
  // when the body is applied).
  currency::Money Amount;
  currency::Money Paid;
  std::string PayPlan;
  size_t Line = 0;  // the record's line in the body, the header being line 1
};
using Adjustments = std::vector<Adjustment>;

nlohmann::ordered_json LogObject(const Adjustment& a, const date::time_zone* zone);
nlohmann::ordered_json LogObject(const Adjustments& as, const date::time_zone* zone);

// Why a body's records could not be read.
enum class ParseFault {
  Short,   // a record of fewer than five cells
  Amount,  // an amount or paid cell that is not a number
  Cell,    // a cell longer than its column, or not UTF-8 text
};

struct ParseError {
  ParseFault fault;
  Error err;
};

// ParseAdjustment reads record i (a data record, the header being record 0).
// A record of fewer than five cells fails ("record on line %d has fewer than 5 cells"); so does
// an amount cell, or a paid cell that is not empty, that does not read as a
// finite number or as an amount Money holds ("error on line %d: failed
// parsing amount value, error: ...", "... paid value ..."). Amounts are read
// from the cells' decimal text, never through a double; a cell longer than
// its column or not UTF-8 text fails too ("error on line %d: account is
// longer than 64 characters").
std::expected<Adjustment, ParseError> ParseAdjustment(const arrears::Records& records, size_t i);
// CheckAdjustments reads every record after the header, keeping none: the
// number of records, or the first one's failure. A body is checked whole
// before it is applied, then read again record by record as it is applied,
// so that it is never held twice.
std::expected<size_t, ParseError> CheckAdjustments(const arrears::Records& records);

// The result: one line per applied adjustment (null when none), the arrears
// created, and the failure.
struct Res {
  // What each data record (0 the first after the header) applied, two bits
  // a record: nothing (a zero amount), a credit or a debt. The lines
  // ("account A credited $1.00", "account A new arrears for -$1.00") are made
  // from the body's records when the result is written, never held.
  class Applied {
   public:
    enum Kind : uint8_t { None = 0, Credit = 1, Debt = 2 };
    // Reset makes room for n records, none applied.
    void Reset(size_t n) {
      bits_.assign((n + 3) / 4, 0);
      count_ = 0;
    }
    void clear() { Reset(0); }
    void Set(size_t record, Kind k) {
      if (record / 4 >= bits_.size()) bits_.resize(record / 4 + 1, 0);
      if (At(record) == None && k != None) ++count_;
      const unsigned shift = (record % 4) * 2;
      bits_[record / 4] = static_cast<uint8_t>((bits_[record / 4] & ~(3u << shift)) | (unsigned{k} << shift));
    }
    Kind At(size_t record) const {
      if (record / 4 >= bits_.size()) return None;
      return static_cast<Kind>((bits_[record / 4] >> ((record % 4) * 2)) & 3u);
    }
    size_t size() const { return count_; }  // records applied
    bool empty() const { return count_ == 0; }
    size_t span() const { return bits_.size() * 4; }  // records a walk covers

   private:
    std::vector<uint8_t> bits_;
    size_t count_ = 0;
  };
  Applied Processed;
  std::string Code;  // the portal's currency, that of the lines' amounts

  std::vector<arrears::CustomersWithArrearsSummery> ArrearsData;
  std::optional<Error> Err;
};

// The JSON form, as the envelope encodes it: "processed" (null when
// empty), "arrears_data" (left out when empty), "error" (null, or the error
// text); records is the body the result is of. It is handed to write in
// parts of about 64 KB so a large result is never held whole as a reply.
// False once write returns false (the client is gone).
bool WriteJSON(const Res& r, const arrears::Records& records, const date::time_zone* zone,
               const std::function<bool(std::string_view)>& write);

// formatAdjRow is the two-record file of one adjustment in the balance
// adjustment layout: the header, then the account, the start date in RFC
// 3339 (empty when none), the absolute amount with two decimals, the paid
// amount with two decimals when above 0 (else empty) and the pay plan.
arrears::Records formatAdjRow(const Adjustment& a);

// ProcessAdjustment applies the body's adjustments of the portal for the acting
// login in one transaction on db (the pool). A failing adjustment rolls back
// every one and is named by its line: "error on line %d: ..." around
// "failed to find matching customer with account additional: ...", "failed
// to credit customer currency wallet, ..." or "failed to create arrears for
// account adjustment, ...".
// The body was checked (CheckAdjustments); each record is read as it is
// applied.
Res ProcessAdjustment(const Context& ctx, database::Database& db, const std::string& login,
                      const std::string& portal, const arrears::Records& records);

}  // namespace vorla::transaction
