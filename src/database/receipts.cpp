#include "database/receipts.h"

#include <string_view>

namespace vorla::database {

namespace {

// Each record's row as its own read finds it, beside the others in one row
// (a record that is not there leaves its columns NULL). The meter's read
// with no device identifier is the one of its serial number. Plain joins
// on the records' keys: no derived table or ordering, which the server
// would materialise (on disk, for the text columns).
constexpr std::string_view kSelectReceiptRecords =
    "SELECT " VORLA_CUSTOMER_COLUMNS("c.") ", " VORLA_TARIFF_COLUMNS("t.") ", " VORLA_METER_COLUMNS("m.")
    " FROM (SELECT 1) AS one "
    "LEFT JOIN customers c ON c.portal = ? AND (c.account = ? OR c.contract = ?) "
    "LEFT JOIN tariff t ON t.portal = ? AND t.tariff = ? "
    "LEFT JOIN meters m ON m.serialnumber = ?";

constexpr size_t Count(std::string_view columns) {
  size_t n = 1;
  for (char ch : columns) n += ch == ',' ? 1 : 0;
  return n;
}
constexpr size_t kCustomerAt = 0;
constexpr size_t kTariffAt = kCustomerAt + Count(VORLA_CUSTOMER_COLUMNS(""));
constexpr size_t kMeterAt = kTariffAt + Count(VORLA_TARIFF_COLUMNS(""));
constexpr size_t kColumns = kMeterAt + Count(VORLA_METER_COLUMNS(""));

}  // namespace

ReceiptRecords GetReceiptRecords(const Context& ctx, Database& db, const std::string& portal,
                                 const std::string& account, const std::string& tariffPortal,
                                 const std::string& tariff, const std::string& serial) {
  auto customer = [&] { return GetCustomer(ctx, db, portal, account); };
  auto tariffRow = [&]() -> std::optional<Result<Tariff>> {
    if (tariff.empty()) return std::nullopt;
    return GetTariff(db, tariffPortal, tariff);
  };
  auto meter = [&] { return GetMeter(ctx, db, serial, ""); };
  // The reads that need no statement, and a failed joint read, go their own
  // ways.
  Result<Row> row = std::unexpected(Error());
  if (!account.empty() && serial != kUnassigned)
    row = db.QueryRow(ctx, kSelectReceiptRecords, portal, account, account, tariffPortal, tariff, serial);
  if (!row || row->size() != kColumns) return ReceiptRecords{customer(), tariffRow(), meter()};

  // The first column of each record (uniq) is never NULL in a row.
  ReceiptRecords out{std::unexpected(Error()), std::nullopt, std::unexpected(Error())};
  if (!row->IsNull(kCustomerAt)) out.customer = ScanCustomerFrom(*row, kCustomerAt);
  if (!out.customer) out.customer = customer();
  if (!tariff.empty()) {
    out.tariff = row->IsNull(kTariffAt) ? Result<Tariff>(std::unexpected(Error()))
                                        : ScanTariffFrom(*row, kTariffAt, tariffPortal);
    if (!*out.tariff) out.tariff = tariffRow();
  }
  if (!row->IsNull(kMeterAt)) out.meter = ScanMeterFrom(*row, kMeterAt);
  if (!out.meter) out.meter = meter();
  return out;
}

}  // namespace vorla::database
