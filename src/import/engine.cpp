/*
 * Applies one CSV file to a portal, from the header test to the committed result and its JSON
 * form. Import and Update look up the table's parser and hand over to Run, which checks the header
 * and the cell widths before it opens a transaction, then passes each data row through the
 * parser's check and row function. The rows share one FileRun, which carries the result they fill,
 * the link session and the cache; deferred writes are flushed after the last row, and the link
 * changes after those.
 */
#include "import/engine.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <optional>

#include "clog/bodyfield.h"
#include "clog/clog.h"
#include "common/jsontext.h"
#include "common/strings.h"
#include "database/imports.h"
#include "import/rows.h"
#include "import/sync.h"

namespace vorla::import {

namespace {

// Position matters in these layouts: the row checks below address cells by fixed index and the
// width arrays pair with the names by place. Moving a name means changing both.
constexpr std::array<std::string_view, 11> kLocationHeader = {
    "locname", "locaddr1", "locaddr2", "loccity", "locstate", "loczip",
    "loclat",  "loclong",  "meterinstalldate", "contract", "serialnum"};
constexpr std::array<std::string_view, 14> kCustomerHeader = {
    "contract", "name",     "phone1", "phone2", "sms1",       "sms2",    "email",
    "address1", "address2", "city",   "state",  "postalcode", "locname", "serialnum"};
constexpr std::array<std::string_view, 16> kMeterHeader = {
    "serialnum", "deviceid", "comtype",  "tariff",        "sgc",    "ti",     "keyrev",   "keyexp",
    "basedate",  "sts_version", "maxpower", "addactiveread", "server", "wallet", "contract", "locname"};

// The most characters each cell of a layout may hold: the width of the
// column it is written to or compared with (a date or number cell, which the
// tables keep in a DATETIME or number column, at most 64).
constexpr std::array<uint16_t, 11> kLocationWidths = {255, 255, 255, 128, 128, 32, 32, 32, 64, 64, 64};
constexpr std::array<uint16_t, 14> kCustomerWidths = {64, 255, 32, 32, 32, 32, 255, 255, 255, 128, 128, 32, 255, 64};
constexpr std::array<uint16_t, 16> kMeterWidths = {64, 64, 32, 64, 16, 8, 64, 64, 64, 64, 64, 64, 128, 16, 64, 255};
// This proves equal counts only; two widths in swapped places still compile.
static_assert(kLocationWidths.size() == kLocationHeader.size() && kCustomerWidths.size() == kCustomerHeader.size() &&
              kMeterWidths.size() == kMeterHeader.size());

// A required cell: its column (0-based) and the message when blank.
struct Required {
  size_t col;
  std::string_view msg;
};

// The width test comes first because the loop indexes the row without a bounds check. The order of
// required decides which message wins when several cells are blank. Blank means zero length here,
// so a cell holding one space passes.
Status checkRow(const Record& row, size_t width, std::span<const Required> required) {
  if (row.size() != width)
    return Fail("row has " + std::to_string(row.size()) + " fields, expected " + std::to_string(width),
                ErrorKind::InvalidInput);
  for (const auto& r : required)
    if (row[r.col].empty()) return Fail(std::string(r.msg), ErrorKind::InvalidInput);
  return {};
}

// An empty string counts as all space, since all_of over nothing is true. Taking unsigned char
// keeps isspace defined for bytes above 127.
bool allSpace(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}


}  // namespace

nlohmann::ordered_json ToJSON(const KeyMap& k) {
  return nlohmann::ordered_json{{"vorla_key", k.VorlaKey}, {"external_key", k.ExtKey}};
}

nlohmann::ordered_json ToJSON(const Data& d) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (d.Imported != 0) j["records_imported"] = d.Imported;
  if (d.Updated != 0) j["records_updated"] = d.Updated;
  if (!d.Key.empty()) {
    auto& keys = j["record_keys"] = nlohmann::ordered_json::array();
    for (const KeyMap k : d.Key) keys.push_back(ToJSON(k));
  }
  return j;
}

// The members, their order and the conditions that leave them out mirror ToJSON(d), so a change to
// one belongs in both. Two imported rows and one pair A1/C9 give
// {"records_imported":2,"record_keys":[{"vorla_key":"A1","external_key":"C9"}]}.
bool WriteJSON(const Data& d, const std::function<bool(std::string_view)>& write) {
  std::string out = "{";
  bool first = true;
  // Writes the comma before a member rather than after it, because any of the three may be absent
  // and none knows whether another follows.
  auto member = [&](std::string_view key) {
    if (!first) out += ',';
    first = false;
    json::AppendString(out, key);
    out += ':';
  };
  if (d.Imported != 0) {
    member("records_imported");
    out += std::to_string(d.Imported);
  }
  if (d.Updated != 0) {
    member("records_updated");
    out += std::to_string(d.Updated);
  }
  if (!d.Key.empty()) {
    member("record_keys");
    out += '[';
    for (size_t i = 0; i < d.Key.size(); ++i) {
      if (i) out += ',';
      out += "{\"vorla_key\":";
      json::AppendString(out, d.Key.vorlaKey(i));
      out += ",\"external_key\":";
      json::AppendString(out, d.Key.extKey(i));
      out += '}';
      // Tested after a whole pair, so a part ends between pairs and passes kReplyPart by less than
      // one pair's text. The next part then begins with the comma or the closing bracket.
      if (out.size() >= kReplyPart) {
        if (!write(out)) return false;
        out.clear();
      }
    }
    out += ']';
  }
  out += '}';
  return write(out);
}

// The sink here returns true each time, so WriteJSON's result needs no test.
std::string EncodeJSON(const Data& d) {
  std::string out;
  WriteJSON(d, [&out](std::string_view part) {
    out += part;
    return true;
  });
  return out;
}

bool IsImportTable(std::string_view table) { return table == kCustomers || table == kLocations || table == kMeters; }

std::span<const std::string_view> locationHeader() { return kLocationHeader; }
std::span<const std::string_view> customerHeader() { return kCustomerHeader; }
std::span<const std::string_view> meterHeader() { return kMeterHeader; }

// Equal counts are established first, which keeps header[i] in range. A customer file whose second
// cell is "Name" fails with "column 2 is not name in CSV file".
Status verifyHeader(const Record& header, std::span<const std::string_view> layout) {
  if (header.size() != layout.size())
    return Fail("column count of CSV file (" + std::to_string(header.size()) + ") does not match expected count (" +
                    std::to_string(layout.size()) + ")",
                ErrorKind::InvalidInput);
  for (size_t i = 0; i < layout.size(); ++i) {
    if (header[i] != layout[i])
      return Fail("column " + std::to_string(i + 1) + " is not " + std::string(layout[i]) + " in CSV file",
                  ErrorKind::InvalidInput);
  }
  return {};
}

Status verifyFileHeader(std::string_view table, const Record& header) {
  const TableParser* p = ParserFor(table);
  if (!p) return Fail("invalid target table given", ErrorKind::InvalidInput);
  return verifyHeader(header, p->layout());
}

Status verifyLocationRow(const Record& row) {
  // The indexes left out are the cells that may stay blank: locaddr2 (2), loclat (6), loclong (7)
  // and meterinstalldate (8).
  static constexpr Required kRequired[] = {
      {0, "locname field cannot be left blank"},   {1, "locaddr1 field cannot be left blank"},
      {3, "loccity field cannot be left blank"},   {4, "locstate field cannot be left blank"},
      {5, "loczip field cannot be left blank"},    {9, "contract field cannot be left blank"},
      {10, "serialnum field cannot be left blank"}};
  return checkRow(row, kLocationHeader.size(), kRequired);
}

// Split in two so that messages follow column order: contract, then name with its stricter test,
// then the rest. The first checkRow also proves that row[1] exists.
Status verifyCustomerRow(const Record& row) {
  static constexpr Required kFirst[] = {{0, "contract field cannot be left blank"}};
  static constexpr Required kRest[] = {
      {2, "phone1 field cannot be left blank"},  {4, "sms1 field cannot be left blank"},
      {6, "email field cannot be left blank"},   {12, "locname field cannot be left blank"},
      {13, "serialnum field cannot be left blank"}};
  if (auto st = checkRow(row, kCustomerHeader.size(), kFirst); !st) return st;
  // The name must hold a word: white space alone is blank too.
  if (allSpace(row[1])) return Fail("name field cannot be left blank", ErrorKind::InvalidInput);
  return checkRow(row, kCustomerHeader.size(), kRest);
}

Status verifyMeterRow(const Record& row) {
  static constexpr Required kFirst[] = {{0, "serialnum field cannot be left blank"},
                                        {2, "comtype field cannot be left blank"}};
  static constexpr Required kRest[] = {{14, "contract field cannot be left blank"},
                                       {15, "locname field cannot be left blank"}};
  if (auto st = checkRow(row, kMeterHeader.size(), kFirst); !st) return st;
  // Reached only after the width test, so row[13] exists. The match is exact: a blank cell or
  // "Units" is refused here, ahead of a blank contract or locname.
  if (row[13] != "currency" && row[13] != "units")
    return Fail("wallet field must be either \"currency\" or \"units\"", ErrorKind::InvalidInput);
  return checkRow(row, kMeterHeader.size(), kRest);
}

std::span<const uint16_t> cellWidths(std::string_view table) {
  if (table == kLocations) return kLocationWidths;
  if (table == kCustomers) return kCustomerWidths;
  if (table == kMeters) return kMeterWidths;
  return {};
}

// The loop stops at the shorter of row and widths. For an unknown table the widths are empty, so
// nothing is checked and the meter names picked as the fallback are not used.
Status verifyCellWidths(std::string_view table, const Record& row, int line) {
  const auto widths = cellWidths(table);
  const auto names = table == kLocations ? locationHeader() : table == kCustomers ? customerHeader() : meterHeader();
  for (size_t i = 0; i < row.size() && i < widths.size(); ++i) {
    const std::string& cell = row[i];
    if (cell.size() <= widths[i] &&
        std::all_of(cell.begin(), cell.end(), [](char c) { return (static_cast<unsigned char>(c) & 0x80) == 0; }))
      continue;  // ASCII of that many bytes fits
    // A non-ASCII cell is counted even when its bytes fit, as it may be malformed, which a
    // negative count reports. Twenty two-byte letters in loczip (width 32) are 40 bytes but 20
    // characters, and pass.
    const int64_t chars = UTF8Length(cell);
    std::string why;
    if (chars < 0) why = " is not valid UTF-8 text";
    else if (chars > widths[i]) why = " is longer than " + std::to_string(widths[i]) + " characters";
    else continue;
    return Fail("error on line " + std::to_string(line) + ": " + std::string(names[i]) + why, ErrorKind::InvalidInput);
  }
  return {};
}

// Gives a pointer into the ImportParsers table, or null for an unknown name, which callers must
// test before use.
const TableParser* ParserFor(std::string_view table) {
  for (const auto& p : ImportParsers())
    if (p.table == table) return &p;
  return nullptr;
}

Result<Data> Run(const Context& ctx, const std::shared_ptr<database::Pool>& pool, Mode mode,
                 const std::string& portal, const TableParser& parser, const std::string& login,
                 const Records& records) {
  auto log = clog::Get(&ctx);
  const bool update = mode == Mode::Update;
  if (log.Enabled(clog::Level::Debug)) {
    // The first rows of the file, up to the size a body is logged to.
    std::string first;
    // The limit is tested before a row is added, so the last one may run past it. The replace
    // handler keeps dump from throwing on malformed UTF-8, which has not been checked yet at this
    // point.
    for (size_t i = 0; i < records.size() && first.size() < clog::kBodyLogLimit; ++i)
      first += nlohmann::ordered_json(records[i]).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    clog::Fields f{{"portal", portal}, {"table", parser.table}, {"count", records.size()}};
    clog::AddBody(f, "records", first);
    log.Debug(update ? "records to update" : "records to import", std::move(f));
  }
  if (records.empty()) return Fail("no file or empty file given", ErrorKind::InvalidInput);

  if (auto st = verifyHeader(records.front(), parser.layout()); !st) {
    if (update) return Fail(st.error(), "failed to parse file headers: ");
    return std::unexpected(st.error());
  }
  const RowFn rowFn = update ? parser.updateRow : parser.importRow;
  // A missing row function matters only when there are data rows: a file with just a header goes
  // on and yields an empty result.
  if (!rowFn && records.size() > 1)
    return Fail("files of table " + std::string(parser.table) + " cannot be " + (update ? "updated" : "imported") +
                    " yet",
                ErrorKind::InvalidInput);

  // Every cell fits the column it goes to, before any statement: a cell the
  // database would refuse or cut is named with its line, and no statement
  // ever carries more than a row's worth of text.
  for (size_t i = 1; i < records.size(); ++i) {
    if (auto st = verifyCellWidths(parser.table, records[i], static_cast<int>(i) + 1); !st) {
      log.Error("row failed data validation", {{"line", i + 1}, {"error", st.error().msg}});
      if (update) return Fail(st.error(), "failed to parse update data: ");
      return std::unexpected(st.error());
    }
  }

  // New customers and locations: the file takes the lock of the table's key
  // counter before its first duplicate check, so the checks of files run at
  // once go one file after the other, each seeing the rows of the files
  // before it (a contract or location name is new in every portal).
  const bool numbersKeys = !update && (parser.table == kCustomers || parser.table == kLocations);

  Data result;
  // Lives outside the unit because it is read after WithTx returns. It stays empty when the
  // transaction was lost or the failure came from outside the rows.
  std::optional<Error> rowErr;  // the failure of a row, as the parser gave it
  auto unit = [&](database::Tx& tx) -> Status {
    // A retried unit starts the file again from scratch.
    result = Data{};
    rowErr.reset();
    LinkSession links(portal);
    FileRun run{ctx, tx, portal, login, links, result, FileCache{}, &records};
    // The header is not a row: a table of 4 records numbers 3 keys.
    run.cache.keys.size = static_cast<int64_t>(records.size()) - 1;
    run.cache.defer = !update;
    // A file with just a header has no keys to number and so takes no lock.
    if (numbersKeys && records.size() > 1) {
      if (auto st = database::LockKeyCounter(ctx, tx, std::string(parser.table)); !st) {
        log.Error(parser.importFailLog, {{"error", st.error().msg}});
        return st;
      }
    }
    log.Debug(update ? "starting process of processing update data" : "starting process of processing import data");
    for (size_t i = 1; i < records.size(); ++i) {
      const int line = static_cast<int>(i) + 1;
      // A copy, since the row function takes its row by mutable reference while records is const.
      Record row = records[i];
      Status st = parser.check(row);
      if (!st) {
        log.Error("row failed data validation", {{"line", line}, {"error", st.error().msg}});
        st = std::unexpected(parser.refuse ? parser.refuse(mode, st.error(), line)
                                           : st.error().Wrap("error on line " + std::to_string(line) + ": "));
      } else {
        st = rowFn(run, row, line);
      }
      // A deferred write of an earlier row that fails is that row's error:
      // the first failing line of the file is the one named.
      if (!st && !tx.Aborted()) {
        if (auto f = FlushDeferred(run); !f) st = f;
      }
      if (!st) {
        // A lost transaction is retried whole by WithTx; any other failure
        // ends the file here, rolled back.
        if (!tx.Aborted()) rowErr = st.error();
        log.Error(update ? parser.updateFailLog : parser.importFailLog, {{"error", st.error().msg}});
        return st;
      }
    }
    // The last run is usually not full, so it is still waiting here. It must be written before the
    // unit returns success, which lets WithTx commit.
    if (auto st = FlushDeferred(run); !st) {
      if (!tx.Aborted()) rowErr = st.error();
      log.Error(update ? parser.updateFailLog : parser.importFailLog, {{"error", st.error().msg}});
      return st;
    }
    // A failure here leaves rowErr empty and is reported from the status WithTx returns.
    if (auto st = links.Flush(ctx, tx); !st) return st;
    if (log.Enabled(clog::Level::Debug))
      log.Debug(update ? "updated records" : "imported records", {{"data", ToJSON(result)}});
    return {};
  };

  // Tells where WithTx stopped; it is read only after a failure, to choose the message.
  database::TxStep step{};
  // The file's transaction belongs to no request: the end of the request
  // never rolls back a file that is being committed.
  const Context txCtx = ctx.Detached();
  auto st = database::WithTx(txCtx, *pool, unit, &step);
  if (st) return std::move(result);
  switch (step) {
    case database::TxStep::Begin:
      return Fail(st.error(), update ? "failed to preform updates: " : "failed to import trinity data: ");
    case database::TxStep::Commit:
      // The cause goes to the log alone; the caller gets the fixed text.
      log.Error("failed committing on the transaction", {{"error", st.error().msg}});
      return Fail("trinity updates could not be applied to the system, possibly no new data in uploaded file");
    case database::TxStep::Body:
      break;
  }
  // The fallback covers failures that set no rowErr, such as the counter lock or the link flush.
  const Error err = rowErr ? *rowErr : st.error();
  if (update) return Fail(err, "failed to parse update data: ");
  return std::unexpected(err);
}

Result<Data> Import(const Context& ctx, const std::shared_ptr<database::Pool>& pool, const std::string& portal,
                    std::string_view table, const std::string& login, const Records& records) {
  const TableParser* p = ParserFor(table);
  if (!p) return Fail("invalid target table given", ErrorKind::InvalidInput);
  return Run(ctx, pool, Mode::Import, portal, *p, login, records);
}

Result<Data> Update(const Context& ctx, const std::shared_ptr<database::Pool>& pool, const std::string& portal,
                    std::string_view table, const std::string& login, const Records& records) {
  const TableParser* p = ParserFor(table);
  if (!p) return Fail("invalid target table given", ErrorKind::InvalidInput);
  return Run(ctx, pool, Mode::Update, portal, *p, login, records);
}

}  // namespace vorla::import
