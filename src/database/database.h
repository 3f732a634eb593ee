// The database handle through which all SQL runs. Pool and Tx both satisfy
// Database, so every data-access function runs inside or outside a transaction
// alike. Values are always bound as parameters; results are buffered on the
// client. DATETIME columns are read and written in the configured zone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/timefmt.h"

namespace date { class time_zone; }
namespace vorla::config { struct Database; }

namespace vorla::database {

// An instant, whole seconds (common/timefmt.h).
using timefmt::Time;
using timefmt::ZeroTime;
using timefmt::IsZero;

// A bound parameter.
using Value = std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string, Time>;

// The text a link field (account, location ID, meter serial number, tariff)
// holds when it links to nothing.
inline constexpr std::string_view kUnassigned = "unassigned";

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsSysTime : std::false_type {};
template <class D>
struct IsSysTime<std::chrono::sys_time<D>> : std::true_type {};

template <class T>
Value ToValue(T&& v) {
  using D = std::decay_t<T>;
  if constexpr (IsOptional<D>::value) {
    if (!v) return nullptr;
    return ToValue(*v);
  }
  else if constexpr (std::is_same_v<D, std::nullptr_t>) return nullptr;
  else if constexpr (std::is_same_v<D, bool>) return v;
  else if constexpr (std::is_same_v<D, Time>) return v;
  else if constexpr (IsSysTime<D>::value) return std::chrono::floor<std::chrono::seconds>(v);  // whole seconds
  else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) return static_cast<int64_t>(v);
  else if constexpr (std::is_integral_v<D>) return static_cast<uint64_t>(v);
  else if constexpr (std::is_floating_point_v<D>) return static_cast<double>(v);
  else if constexpr (std::is_same_v<D, Value>) return v;
  else return std::string(std::string_view(v));
}
}  // namespace detail

// One result row. Accessors by column index; NULL reads as the type's empty
// value unless the Opt/Strict form is used.
class Row {
 public:
  Row() = default;
  Row(std::vector<std::optional<std::string>> cells, std::shared_ptr<const std::vector<std::string>> names,
      const date::time_zone* zone)
      : cells_(std::move(cells)), names_(std::move(names)), zone_(zone) {}

  size_t size() const { return cells_.size(); }
  bool IsNull(size_t i) const { return i >= cells_.size() || !cells_[i].has_value(); }
  const std::optional<std::string>& Raw(size_t i) const;
  // Index of a column by name (case-insensitive); -1 when absent.
  int Index(std::string_view name) const;

  std::string Str(size_t i) const;
  int64_t Int(size_t i) const;
  uint64_t UInt(size_t i) const;
  double Float(size_t i) const;
  bool Bool(size_t i) const;
  Time TimeAt(size_t i) const;  // NULL or zero date: ZeroTime()

  std::optional<std::string> OptStr(size_t i) const;
  std::optional<int64_t> OptInt(size_t i) const;
  std::optional<double> OptFloat(size_t i) const;
  std::optional<Time> OptTime(size_t i) const;

  // Strict forms fail on NULL with "converting NULL to <type> is unsupported"
  // naming the column, for fields whose NULL must fail the read.
  Result<std::string> StrictStr(size_t i) const;
  Result<int64_t> StrictInt(size_t i) const;
  Result<double> StrictFloat(size_t i) const;
  Result<Time> StrictTime(size_t i) const;

 private:
  std::vector<std::optional<std::string>> cells_;
  std::shared_ptr<const std::vector<std::string>> names_;
  const date::time_zone* zone_ = nullptr;
};

// Columns reads the columns of one row in order, the way a record's mapping
// function walks its SELECT list. Required columns (Str, Int, Float, Flag)
// fail on NULL; the Null* readers give the empty value and OptStr keeps the
// NULL. The first failure is kept in err(); later reads still advance.
class Columns {
 public:
  explicit Columns(const Row& row, size_t first = 0) : row_(row), i_(first) {}

  std::string Str() { return keep(row_.StrictStr(i_++), std::string()); }
  int64_t Int() { return keep(row_.StrictInt(i_++), int64_t{0}); }
  double Float() { return keep(row_.StrictFloat(i_++), 0.0); }
  bool Flag() { return Int() != 0; }
  std::string NullStr() { return row_.Str(i_++); }
  int64_t NullInt() { return row_.IsNull(i_) ? (++i_, int64_t{0}) : Int(); }
  double NullFloat() { return row_.IsNull(i_) ? (++i_, 0.0) : Float(); }
  Time NullTime() { return row_.TimeAt(i_++); }
  std::optional<std::string> OptStr() { return row_.OptStr(i_++); }

  const std::optional<Error>& err() const { return err_; }

 private:
  template <class T>
  T keep(Result<T> v, T fallback) {
    if (v) return std::move(*v);
    if (!err_) err_ = v.error();
    return fallback;
  }

  const Row& row_;
  size_t i_;
  std::optional<Error> err_;
};

struct Rows {
  std::shared_ptr<const std::vector<std::string>> columns;
  std::vector<Row> rows;
  bool empty() const { return rows.empty(); }
  size_t size() const { return rows.size(); }
  auto begin() const { return rows.begin(); }
  auto end() const { return rows.end(); }
};

// What a streamed read hands its rows to (Database::QueryEach): columns,
// when set, once with the result's column names before the first row; row
// for each row in order. An error from either ends the read and is returned.
struct RowVisitor {
  std::function<Status(const std::vector<std::string>& names)> columns;
  std::function<Status(const Row& row)> row;
};

struct ExecResult {
  uint64_t affected = 0;      // rows changed
  uint64_t lastInsertId = 0;
  // Rows the statement found: for an UPDATE those it matched, changed or
  // not (a row rewritten with the values it holds counts here, not in
  // affected); for other statements the same as affected.
  uint64_t matched = 0;
};

// The text of a missing row, as QueryRow reports it (kind NotFound).
inline constexpr const char* kNoRows = "sql: no rows in result set";
// A statement on a transaction that has been committed or rolled back.
inline constexpr const char* kTxDone = "sql: transaction has already been committed or rolled back";

class Database;
class Tx;

// How a transaction sees the rows others change. Transactions run READ
// COMMITTED unless they ask otherwise: every read sees what is committed, and a locking read locks
// the rows it returns and no gaps, which is what the money paths' row locks
// need. Snapshot (REPEATABLE READ) keeps the view of the transaction's first
// read, for work that carries what it read from statement to statement.
enum class Isolation { ReadCommitted, Snapshot };

// Where a unit of work run by WithTx stopped when it failed.
enum class TxStep {
  Begin,   // no transaction could be started (or the context was done)
  Body,    // the unit itself failed; its transaction was rolled back
  Commit,  // the unit succeeded but its commit failed
};

// WithTx runs fn as one transaction on db. On the pool it begins a
// transaction of its own, runs fn in it and commits; when fn or the commit
// fails with a deadlock or a lock-wait time-out (or fn fails after the
// transaction saw one), the whole unit runs again in a new transaction, up to
// attempts times. Any other failure rolls the transaction back and is
// returned as it is. On a transaction, fn runs in it: the owner of that
// transaction commits, and it alone can run the whole transaction again.
// failedAt, when given, tells where the unit stopped.
Status WithTx(const Context& ctx, Database& db, const std::function<Status(Tx&)>& fn, int attempts = 5);
Status WithTx(const Context& ctx, Database& db, const std::function<Status(Tx&)>& fn, TxStep* failedAt,
              int attempts = 5, Isolation iso = Isolation::ReadCommitted);

// A statement the server has checked once. Running it reuses the prepared
// statement each connection keeps for the same text, so holding a Stmt costs
// nothing on the server; it stays valid as long as the handle it came from.
class Stmt {
 public:
  Stmt(Database& db, std::string sql) : db_(&db), sql_(std::move(sql)) {}
  const std::string& SQL() const { return sql_; }
  template <class... A>
  Result<ExecResult> Exec(const Context& ctx, A&&... a);
  template <class... A>
  Result<Rows> Query(const Context& ctx, A&&... a);

 private:
  Database* db_;
  std::string sql_;
};

class Database {
 public:
  virtual ~Database() = default;
  virtual Result<ExecResult> ExecArgs(const Context& ctx, std::string_view sql, const std::vector<Value>& args) = 0;
  virtual Result<Rows> QueryArgs(const Context& ctx, std::string_view sql, const std::vector<Value>& args) = 0;
  virtual bool InTx() const = 0;
  // QueryEachArgs runs a statement and hands its rows to the visitor as they
  // are read, so a result of any size costs one row at a time. On the pool
  // the read holds a connection of its own from the execution to the last
  // row: no other statement runs on that connection meanwhile (the rows are
  // not read fully on the client, as everywhere else). The visitor should
  // not wait for another pool connection, and may take its time: the
  // server waits for the client up to an hour. A read ended early (by the
  // visitor or a failure) closes its connection instead of reading the rest.
  // The default (a transaction, the test handles) reads the result whole
  // and then walks it.
  virtual Status QueryEachArgs(const Context& ctx, std::string_view sql, const std::vector<Value>& args,
                               const RowVisitor& visit);
  // AfterCommit runs fn once what was written through this handle is
  // stored. The pool runs it at once. A transaction keeps it until it ends:
  // a successful Commit runs it (on the committing thread, after COMMIT, in
  // the order given); a rollback or a failed commit drops it. For what must
  // follow only a stored change, such as a command line to a connector.
  virtual void AfterCommit(std::function<void()> fn) = 0;
  // BeginTx starts a transaction on a connection of its own; the Tx rolls
  // back when destroyed uncommitted. Only the pool can begin one: any other
  // handle fails. Callers use WithTx (or Begin).
  virtual Result<std::unique_ptr<Tx>> BeginTx(const Context& ctx, Isolation iso = Isolation::ReadCommitted);
  // The zone DATETIMEs are read and written in.
  virtual const date::time_zone* Zone() const = 0;
  // Prepare has the server check the statement (the same text then runs
  // without being parsed again). The default only records the text.
  virtual Result<Stmt> Prepare(const Context& ctx, std::string_view sql);

  template <class... A>
  Result<ExecResult> Exec(const Context& ctx, std::string_view sql, A&&... a) {
    return ExecArgs(ctx, sql, std::vector<Value>{detail::ToValue(std::forward<A>(a))...});
  }
  template <class... A>
  Result<Rows> Query(const Context& ctx, std::string_view sql, A&&... a) {
    return QueryArgs(ctx, sql, std::vector<Value>{detail::ToValue(std::forward<A>(a))...});
  }
  template <class... A>
  Status QueryEach(const Context& ctx, std::string_view sql, const RowVisitor& visit, A&&... a) {
    return QueryEachArgs(ctx, sql, std::vector<Value>{detail::ToValue(std::forward<A>(a))...}, visit);
  }
  // QueryRow returns the first row, or an error of kind NotFound (kNoRows).
  template <class... A>
  Result<Row> QueryRow(const Context& ctx, std::string_view sql, A&&... a) {
    auto rows = Query(ctx, sql, std::forward<A>(a)...);
    if (!rows) return std::unexpected(rows.error());
    if (rows->rows.empty()) return std::unexpected(Error(kNoRows, ErrorKind::NotFound));
    return std::move(rows->rows.front());
  }

 protected:
  friend Status WithTx(const Context&, Database&, const std::function<Status(Tx&)>&, TxStep*, int, Isolation);
  // RunUnit is WithTx on this handle. Here: begin a transaction, run fn,
  // commit, retrying as WithTx says; a transaction runs fn on itself.
  virtual Status RunUnit(const Context& ctx, const std::function<Status(Tx&)>& fn, TxStep* failedAt, int attempts,
                         Isolation iso);
};

template <class... A>
Result<ExecResult> Stmt::Exec(const Context& ctx, A&&... a) {
  return db_->Exec(ctx, sql_, std::forward<A>(a)...);
}
template <class... A>
Result<Rows> Stmt::Query(const Context& ctx, A&&... a) {
  return db_->Query(ctx, sql_, std::forward<A>(a)...);
}

class Pool;

class Tx : public Database {
 public:
  virtual Status Commit() = 0;
  virtual Status Rollback() = 0;  // no-op after Commit
  bool InTx() const override { return true; }
  // The pool the transaction came from, for work that must outlive it.
  virtual std::shared_ptr<Pool> OwnerPool() const = 0;
  // Aborted is the error that ended the transaction on the server's side: a
  // deadlock (1213) or lock-wait time-out (1205). InnoDB has then rolled
  // back the whole transaction (after a time-out at least the statement), so
  // what follows would be half a change: every later statement and Commit
  // fail with this error (Commit rolls back), and WithTx runs the whole unit
  // again. Empty while the transaction is sound.
  virtual std::optional<Error> Aborted() const = 0;
  // A transaction cannot begin another.
  Result<std::unique_ptr<Tx>> BeginTx(const Context& ctx, Isolation iso = Isolation::ReadCommitted) override;

 protected:
  Status RunUnit(const Context& ctx, const std::function<Status(Tx&)>& fn, TxStep* failedAt, int attempts,
                 Isolation iso) override;
};

struct PoolOptions {
  int maxOpen = 0;   // 0: no limit; otherwise callers wait for a free connection
  int maxIdle = 64;  // idle connections kept for reuse
};

struct PoolStats {
  int open = 0;  // connections open, idle or in use
  int idle = 0;
};

class Pool : public Database {
 public:
  // Open checks the driver name ("mysql") and the time zone and connects
  // lazily; Ping checks the server answers.
  static Result<std::shared_ptr<Pool>> Open(const config::Database& entry);
  static Result<std::shared_ptr<Pool>> Open(const config::Database& entry, const PoolOptions& opts);
  virtual Status Ping(const Context& ctx) = 0;
  virtual PoolStats Stats() const = 0;
  Result<std::unique_ptr<Tx>> BeginTx(const Context& ctx, Isolation iso = Isolation::ReadCommitted) override = 0;
  bool InTx() const override { return false; }
  // Nothing is pending on the pool: fn runs at once.
  void AfterCommit(std::function<void()> fn) override { fn(); }
};

// Begin starts a transaction on a pool, bound to a context of its own so that
// the request's end never rolls it back; a handle that is already a
// transaction cannot begin one. Failure: "failed to start DB transaction: ...".
// Code that changes rows uses WithTx, which begins, retries and commits.
Result<std::unique_ptr<Tx>> Begin(const Context& ctx, Database& db, Isolation iso = Isolation::ReadCommitted);

// RunQuery runs a statement that returns no rows; affected rows are not
// looked at. Failure: "failed to run query: ...".
template <class... A>
Status RunQuery(const Context& ctx, Database& db, std::string_view sql, A&&... a) {
  auto r = db.Exec(ctx, sql, std::forward<A>(a)...);
  if (!r) return std::unexpected(r.error().Wrap("failed to run query: "));
  return {};
}

// ExecStatus is the outcome of a write whose affected rows do not matter:
// r's own error, unchanged.
Status ExecStatus(const Result<ExecResult>& r);

// RequireMatch is the outcome of a write that must find its row: r's own
// error, or kNoRows (kind NotFound) when the statement matched no row.
Status RequireMatch(const Result<ExecResult>& r);

// The error of a context that is done: "context canceled" or "context
// deadline exceeded".
Error ContextError(const Context& ctx);

// True for deadlock (1213) and lock wait time-out (1205).
bool IsRetryable(const Error& e);

// True when the server refused a value beyond its column's range (1264):
// the caller answers with its own text, not the server's.
inline bool IsOutOfRange(const Error& e) { return e.dbCode == 1264; }

}  // namespace vorla::database
