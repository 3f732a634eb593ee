// The trinity importer: a CSV file of customers, locations or meters applied
// to one portal in one database transaction, from its first data row to its
// last, all or nothing.
//
// The engine checks the file's header against the table's layout, opens the
// transaction, hands every data row in file order to the table's row parser
// (ImportParsers), stops at the first row that fails and rolls the whole file
// back, and commits otherwise. The prepayment commands the rows' link changes
// call for go out only once the file has committed (LinkSession).
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "common/texttable.h"
#include "database/customers.h"
#include "database/database.h"
#include "database/imports.h"
#include "database/life.h"
#include "database/meterreads.h"

namespace vorla::import {

class LinkSession;

// One pair of keys: the system's key of a record (a customer's account, a
// location's locid) and the key the file gives it (contract, location name).
struct KeyMap {
  std::string VorlaKey;  // vorla_key
  std::string ExtKey;    // external_key
};
nlohmann::ordered_json ToJSON(const KeyMap& k);

// The key pairs of a file held as their text (two cells a pair of a
// TextTable: the keys and ten bytes a pair, where a vector of KeyMap costs
// some seventy); a pair is copied out when read.
class KeyList {
 public:
  KeyList() = default;
  KeyList(std::initializer_list<KeyMap> keys) {
    for (const auto& k : keys) push_back(k);
  }
  void push_back(const KeyMap& k) {
    keys_.AppendCell(k.VorlaKey);
    keys_.AppendCell(k.ExtKey);
    keys_.EndRecord();
  }
  size_t size() const { return keys_.size(); }
  bool empty() const { return keys_.empty(); }
  std::string_view vorlaKey(size_t i) const { return keys_.Cell(i, 0); }
  std::string_view extKey(size_t i) const { return keys_.Cell(i, 1); }
  KeyMap operator[](size_t i) const { return KeyMap{std::string(vorlaKey(i)), std::string(extKey(i))}; }
  KeyMap back() const { return (*this)[size() - 1]; }

  // Iteration gives the pairs by value.
  class iterator {
   public:
    iterator(const KeyList* l, size_t i) : l_(l), i_(i) {}
    KeyMap operator*() const { return (*l_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    const KeyList* l_;
    size_t i_;
  };
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size()}; }

 private:
  TextTable keys_;
};

// The result of a file: rows inserted by an import, rows changed by an
// update, and one key pair per customer or location row in file order.
struct Data {
  int64_t Imported = 0;  // records_imported, left out when 0
  int64_t Updated = 0;   // records_updated, left out when 0
  KeyList Key;           // record_keys, left out when empty
};
// JSON form; a result with nothing in it is {}.
nlohmann::ordered_json ToJSON(const Data& d);
// The same as text, as the envelope encodes ToJSON(d), written without the
// tree (a file's key list costs its text only).
std::string EncodeJSON(const Data& d);
// The same text handed to write in parts of about kReplyPart bytes, so a
// reply written as it is made never holds it whole. False once write
// returns false (the client is gone).
inline constexpr size_t kReplyPart = 64 * 1024;
bool WriteJSON(const Data& d, const std::function<bool(std::string_view)>& write);

using Record = std::vector<std::string>;
// A file's records, header first.
using Records = TextTable;

enum class Mode { Import, Update };

// The three tables a file can fill, named exactly so.
inline constexpr std::string_view kCustomers = "customers";
inline constexpr std::string_view kLocations = "locations";
inline constexpr std::string_view kMeters = "meters";
bool IsImportTable(std::string_view table);

// The layouts: the header of a file holds exactly these names, in this order.
std::span<const std::string_view> locationHeader();
std::span<const std::string_view> customerHeader();
std::span<const std::string_view> meterHeader();

// verifyHeader compares a file's header with a layout: "column count of CSV
// file (%d) does not match expected count (%d)" or "column %d is not %s in
// CSV file" (1-based, byte for byte).
Status verifyHeader(const Record& header, std::span<const std::string_view> layout);
// verifyFileHeader checks the header against the layout of table.
Status verifyFileHeader(std::string_view table, const Record& header);

// The row checks: the first required cell that is blank (for meters also a
// wallet cell other than "currency" or "units") gives its message, e.g.
// "locname field cannot be left blank". A row of the wrong width is refused
// too (the engine's reader never hands one over).
Status verifyLocationRow(const Record& row);
Status verifyCustomerRow(const Record& row);
Status verifyMeterRow(const Record& row);

// The widths of a layout's cells, in characters (the column each is written
// to or compared with), in header order; another table: none.
std::span<const uint16_t> cellWidths(std::string_view table);
// verifyCellWidths refuses the first cell of the row that is not UTF-8 text
// or holds more characters than its width: "error on line %d: name is longer
// than 255 characters", "error on line %d: name is not valid UTF-8 text".
Status verifyCellWidths(std::string_view table, const Record& row, int line);

// The keys of one table numbered for a file at once: at the file's first
// insert the counter moves by the file's row count in one statement (and
// stays locked until the file's transaction ends, as with one key at a time);
// the rows take the keys in file order. Every row of a file that commits
// inserts one record, so the file uses the whole block; a file that rolls
// back gives it back.
struct KeyBlock {
  int64_t size = 0;  // keys to number at the first draw (0 or 1: one at a time)
  bool drawn = false;
  std::string pre;
  int64_t next = 0, last = 0, len = 0;
};

// How the failure of a deferred life note is reported: its prefix, and
// whether " on line N" follows (the meters layout) with the failure logged.
struct NoteFail {
  int line = 0;
  std::string_view prefix;
  bool onLine = false;
};

// What an import file writes after its rows, in runs: its rows' life notes
// and first reads, each run one multi-row INSERT (at kDeferredRun rows and
// at the end of the file, inside its transaction).
inline constexpr size_t kDeferredRun = 1000;
struct Deferred {
  std::vector<database::Customer> customers;  // new customers that link nothing
  std::vector<int> customerLines;
  std::vector<database::Life> notes;
  std::vector<NoteFail> noteFails;
  std::vector<database::MeterRead> reads;
  std::vector<int> readLines;
  // The first failure of a run, kept: the file ends with it, and a run
  // written again after it would fail on its own rows already stored.
  std::optional<Error> failed;
};

// What the rows of one file share, read once per file by the parsers that
// need it (a retried file starts with an empty one).
struct FileCache {
  std::optional<std::set<std::string>> comTypes;  // the names of the com-type catalogue
  // Whether the portal has a location whose locid is "unassigned" (which a
  // new meter linked to nothing is written into), read once per file.
  std::optional<bool> unassignedLocation;
  KeyBlock keys;  // the file's new accounts or locids
  bool defer = false;  // life notes and first reads go into deferred (an import)
  Deferred deferred;
  // The duplicate check of new keys, one statement per block of rows: the
  // block's keys some record already has, and the keys the file's rows of
  // the block took (compared as the database compares ASCII text). A block
  // with a key that is not ASCII is checked row by row.
  struct KeyCheck {
    size_t end = 0;  // one past the block's last record
    bool batched = false;
    std::set<std::string> taken;
    std::set<std::string> seen;
  } keyCheck;
  // The links new customers ask for, looked up for a block of rows at once:
  // the locid of the location each locname cell names and the meter each
  // serialnum cell names, by their keys as the database compares ASCII text.
  // A block with a key or a match that is not ASCII is looked up row by row.
  struct LinkCheck {
    size_t end = 0;  // one past the block's last record
    bool batched = false;
    std::map<std::string, std::string> locids;
    std::map<std::string, database::MeterTariff> meters;
  } linkCheck;
};

// What a row parser works with: the file's transaction, through which every
// statement of every row runs, the portal, the acting user's login (for life
// notes), the link session of the file, the result it fills and the file's
// cache.
struct FileRun {
  const Context& ctx;
  database::Tx& tx;
  const std::string& portal;
  const std::string& login;
  LinkSession& links;
  Data& data;
  FileCache cache;
  const Records* file = nullptr;  // the whole file, header first
};

// A row parser applies one data row (line: its line in the file, the header
// being line 1) and adds what it did to run.data. It runs after the row check
// passed; it never commits, rolls back or opens a transaction. Its error ends
// the file, which is then rolled back.
using RowFn = Status (*)(FileRun& run, Record& row, int line);
// What a refused row check is reported as, by mode (the check's message, the
// line); null: "error on line %d: " + the check's message.
using RefuseFn = Error (*)(Mode mode, const Error& check, int line);

// The parsers of one table.
struct TableParser {
  std::string_view table;
  std::span<const std::string_view> (*layout)();
  Status (*check)(const Record& row);
  RefuseFn refuse = nullptr;
  RowFn importRow = nullptr;  // null: the table cannot be imported yet
  RowFn updateRow = nullptr;  // null: the table cannot be updated yet
  std::string_view importFailLog;  // logged when a row of an import fails
  std::string_view updateFailLog;  // logged when a row of an update fails
};

// The parsers of the three tables (import/parsers.cpp).
std::span<const TableParser> ImportParsers();
const TableParser* ParserFor(std::string_view table);

// Import applies a file of new records of table to the portal, Update a file
// of changes. pool is the connection pool; records is the whole file, header
// first. login is the acting user's. Errors (the texts the route puts after
// "error: "): the header's own; "failed to import trinity data: ..." /
// "failed to preform updates: ..." when no transaction could be opened; the
// row parser's error (Update: "failed to parse update data: ...");
// "trinity updates could not be applied to the system, possibly no new data
// in uploaded file" when the commit fails.
Result<Data> Import(const Context& ctx, const std::shared_ptr<database::Pool>& pool, const std::string& portal,
                    std::string_view table, const std::string& login, const Records& records);
Result<Data> Update(const Context& ctx, const std::shared_ptr<database::Pool>& pool, const std::string& portal,
                    std::string_view table, const std::string& login, const Records& records);

// Run is Import or Update with the parser given.
Result<Data> Run(const Context& ctx, const std::shared_ptr<database::Pool>& pool, Mode mode,
                 const std::string& portal, const TableParser& parser, const std::string& login,
                 const Records& records);

}  // namespace vorla::import
