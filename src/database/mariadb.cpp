// The Database handle on MariaDB Connector/C: a pool of connections, each
// with its own cache of server-side prepared statements, and transactions that
// hold one connection until they end.
#include <errno.h>
#include <mysql.h>
#include <errmsg.h>
#include <mysqld_error.h>
#include <sys/socket.h>

#include <date/date.h>
#include <date/tz.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "common/fiber.h"
#include "common/timefmt.h"
#include "config/config.h"
#include "database/database.h"

namespace vorla::database {

namespace {

constexpr const char* kSqlMode =
    "STRICT_ALL_TABLES,NO_ZERO_IN_DATE,ERROR_FOR_DIVISION_BY_ZERO,NO_ENGINE_SUBSTITUTION";
// Prepared statements kept per connection; past this the cache starts over
// (the server limits prepared statements across all connections).
constexpr size_t kMaxCachedStmts = 256;
constexpr unsigned kConnectTimeoutSeconds = 30;
constexpr const char* kBadConn = "driver: bad connection";

std::once_flag gLibraryInit;

bool IsClientError(unsigned code) { return code >= CR_MIN_ERROR && code <= CR_MAX_ERROR; }

// The connection is gone: the server went away, or killed it.
bool IsConnLost(unsigned code) {
  return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST || code == CR_SERVER_LOST_EXTENDED ||
         code == ER_CONNECTION_KILLED;
}

// The connection was found gone before the statement could have reached the
// server, so running it again on another connection cannot run it twice.
bool IsLostBeforeSent(unsigned code) { return code == CR_SERVER_GONE_ERROR || code == ER_CONNECTION_KILLED; }

Error MakeError(unsigned code, const char* state, const char* msg) {
  std::string text = "Error " + std::to_string(code);
  if (state && *state) text.append(" (").append(state).append(")");
  text.append(": ").append(msg ? msg : "");
  Error e(std::move(text));
  e.dbCode = static_cast<int>(code);
  return e;
}

// The client library's calls that wait for the server. On a fiber each runs
// through the library's non-blocking form and waits on the socket through
// the fiber's loop; anywhere else it is the plain blocking call. Both forms
// work on every connection (each is opened with MYSQL_OPT_NONBLOCK). A
// connection's waits go through its watch (w), which keeps the socket
// registered with the loop it is used on; null (connecting) registers it for
// the wait alone.
template <class Cont>
void Drive(MYSQL* m, fiber::Watch* w, int status, Cont cont) {
  while (status != 0) {
    int events = 0;
    if (status & (MYSQL_WAIT_READ | MYSQL_WAIT_EXCEPT)) events |= fiber::kRead;
    if (status & MYSQL_WAIT_WRITE) events |= fiber::kWrite;
    std::chrono::milliseconds timeout(-1);
    if (status & MYSQL_WAIT_TIMEOUT) timeout = std::chrono::milliseconds(mysql_get_timeout_value_ms(m));
    const int fd = static_cast<int>(mysql_get_socket(m));
    int ready = w ? w->Wait(fd, events, timeout) : fiber::WaitFd(fd, events, timeout);
    int got = 0;
    if (ready & fiber::kRead) got |= status & (MYSQL_WAIT_READ | MYSQL_WAIT_EXCEPT);
    if (ready & fiber::kWrite) got |= MYSQL_WAIT_WRITE;
    if (ready == 0) got = MYSQL_WAIT_TIMEOUT;
    status = cont(got);
  }
}

int StmtPrepare(MYSQL* m, fiber::Watch* w, MYSQL_STMT* s, std::string_view sql) {
  if (!fiber::Current()) return mysql_stmt_prepare(s, sql.data(), sql.size());
  int ret = 0;
  Drive(m, w, mysql_stmt_prepare_start(&ret, s, sql.data(), sql.size()),
        [&](int st) { return mysql_stmt_prepare_cont(&ret, s, st); });
  return ret;
}

int StmtExecute(MYSQL* m, fiber::Watch* w, MYSQL_STMT* s) {
  if (!fiber::Current()) return mysql_stmt_execute(s);
  int ret = 0;
  Drive(m, w, mysql_stmt_execute_start(&ret, s), [&](int st) { return mysql_stmt_execute_cont(&ret, s, st); });
  return ret;
}

int StmtStoreResult(MYSQL* m, fiber::Watch* w, MYSQL_STMT* s) {
  if (!fiber::Current()) return mysql_stmt_store_result(s);
  int ret = 0;
  Drive(m, w, mysql_stmt_store_result_start(&ret, s), [&](int st) { return mysql_stmt_store_result_cont(&ret, s, st); });
  return ret;
}

int RealQuery(MYSQL* m, fiber::Watch* w, std::string_view sql) {
  if (!fiber::Current()) return mysql_real_query(m, sql.data(), sql.size());
  int ret = 0;
  Drive(m, w, mysql_real_query_start(&ret, m, sql.data(), sql.size()),
        [&](int st) { return mysql_real_query_cont(&ret, m, st); });
  return ret;
}

MYSQL_RES* StoreResult(MYSQL* m, fiber::Watch* w) {
  if (!fiber::Current()) return mysql_store_result(m);
  MYSQL_RES* ret = nullptr;
  Drive(m, w, mysql_store_result_start(&ret, m), [&](int st) { return mysql_store_result_cont(&ret, m, st); });
  return ret;
}

int PingServer(MYSQL* m, fiber::Watch* w) {
  if (!fiber::Current()) return mysql_ping(m);
  int ret = 0;
  Drive(m, w, mysql_ping_start(&ret, m), [&](int st) { return mysql_ping_cont(&ret, m, st); });
  return ret;
}

MYSQL* RealConnect(MYSQL* m, const char* host, const char* user, const char* passwd, const char* db, unsigned port,
                   const char* socket) {
  if (!fiber::Current()) return mysql_real_connect(m, host, user, passwd, db, port, socket, 0);
  MYSQL* ret = nullptr;
  if (socket) {
    // The library's non-blocking connect over a UNIX socket closes the
    // socket twice when the server is not there (down, restarting): the
    // second close hits whatever descriptor another thread opened in
    // between under the same number (a client socket, an event loop's
    // epoll). So this connect blocks, on a thread of its own.
    fiber::OffThread([&] { ret = mysql_real_connect(m, host, user, passwd, db, port, socket, 0); });
    return ret;
  }
  Drive(m, nullptr, mysql_real_connect_start(&ret, m, host, user, passwd, db, port, socket, 0),
        [&](int st) { return mysql_real_connect_cont(&ret, m, st); });
  return ret;
}

struct StrHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// One result column's fetch buffer.
struct ColBuf {
  enum Kind { kInt, kUInt, kFloat, kDouble, kTime, kStr } kind = kStr;
  union {
    long long i;
    unsigned long long u;
    float f;
    double d;
  } num{};
  MYSQL_TIME t{};
  std::vector<char> s;
  unsigned long length = 0;
  my_bool isNull = 0;
  my_bool error = 0;
  unsigned decimals = 0;
  enum_field_types type = MYSQL_TYPE_NULL;
};

struct Conn {
  MYSQL* my = nullptr;
  bool broken = false;
  bool streamReady = false;  // the session waits long enough for a streamed result
  // The session's level is READ COMMITTED, set by startTx.
  bool readCommittedSession = false;
  std::unordered_map<std::string, MYSQL_STMT*, StrHash, std::equal_to<>> stmts;
  // Scratch reused by every statement on this connection.
  std::vector<MYSQL_BIND> pbind;
  std::vector<MYSQL_TIME> ptime;
  std::vector<signed char> pbool;
  std::vector<MYSQL_BIND> rbind;
  std::vector<ColBuf> rbuf;
  // The column names of each cached statement's last result (FetchEach).
  std::unordered_map<MYSQL_STMT*, std::shared_ptr<const std::vector<std::string>>> names;
  // The socket's registration with the I/O loop whose fibers use the
  // connection (Drive).
  fiber::Watch watch;

  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() {
    ClearStmts();
    if (my) mysql_close(my);
  }
  void ClearStmts() {
    for (auto& [sql, st] : stmts) mysql_stmt_close(st);
    stmts.clear();
    names.clear();
  }
  // Marks the connection unusable after a client-side failure.
  Error Failed(unsigned code, const char* state, const char* msg) {
    if (IsClientError(code) || IsConnLost(code)) broken = true;
    return MakeError(code, state, msg);
  }
  Error ConnError() { return Failed(mysql_errno(my), mysql_sqlstate(my), mysql_error(my)); }
  Error StmtError(MYSQL_STMT* st) {
    return Failed(mysql_stmt_errno(st), mysql_stmt_sqlstate(st), mysql_stmt_error(st));
  }
};

using ConnPtr = std::unique_ptr<Conn>;

// A pooled connection is checked before reuse: the server may have closed it
// while it sat idle (a restart, a KILL, a time-out). A closed socket reads as
// end of file, a killed one holds the server's last packet; a live idle one
// has nothing to read.
bool Alive(const Conn& c) {
  if (c.broken || !c.my) return false;
  int fd = static_cast<int>(mysql_get_socket(c.my));
  if (fd < 0) return false;
  char b;
  for (;;) {
    ssize_t n = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

// Runs a statement without parameters or result (transaction control).
Status SimpleQuery(Conn& c, std::string_view sql) {
  if (RealQuery(c.my, &c.watch, sql) != 0) return std::unexpected(c.ConnError());
  if (mysql_field_count(c.my) != 0) {
    if (MYSQL_RES* r = StoreResult(c.my, &c.watch)) mysql_free_result(r);
  }
  return {};
}

// startTx begins a transaction. Transactions run READ COMMITTED unless
// they ask for a snapshot: money paths serialise on row locks (the customer
// row, then its wallets; vendor balances in login order), so they need no
// snapshot and no gap locks. Under REPEATABLE READ a locking read also locks
// the gaps beside the rows it reads (a wallet not made yet, the journal rows
// of the neighbouring accounts), and transactions of different accounts
// deadlocked there; and a plain read after a lock wait saw the snapshot from
// before it. The level is the session's: the first READ COMMITTED
// transaction of a connection sets its session to that level, so the next
// ones cost their START TRANSACTION alone; a snapshot transaction on such a
// session gives it back the server's level first (REPEATABLE READ, which a
// reader inside it sees in @@SESSION.tx_isolation). A session whose level
// this code did not set keeps it for snapshot transactions. Statements
// outside a transaction run at the session's level.
Status startTx(Conn& c, Isolation iso) {
  const bool readCommitted = iso == Isolation::ReadCommitted;
  if (readCommitted != c.readCommittedSession) {
    if (auto st = SimpleQuery(c, readCommitted ? "SET SESSION tx_isolation = 'READ-COMMITTED'"
                                               : "SET SESSION tx_isolation = @@GLOBAL.tx_isolation");
        !st)
      return st;
    c.readCommittedSession = readCommitted;
  }
  return SimpleQuery(c, "START TRANSACTION");
}

void PutTwo(char*& p, unsigned v) {
  *p++ = static_cast<char>('0' + v / 10 % 10);
  *p++ = static_cast<char>('0' + v % 10);
}

// The text of a temporal value of a column of type type, as the server
// writes it (a zero DATETIME arrives without its clock part).
std::string TimeText(const MYSQL_TIME& t, enum_field_types type, unsigned decimals) {
  char buf[48];
  char* p = buf;
  if (type == MYSQL_TYPE_TIME) {
    if (t.neg) *p++ = '-';
    unsigned h = t.hour + t.day * 24;
    if (h >= 100) p += std::snprintf(p, 16, "%u", h);
    else PutTwo(p, h);
    *p++ = ':';
    PutTwo(p, t.minute);
    *p++ = ':';
    PutTwo(p, t.second);
  } else {
    PutTwo(p, t.year / 100);
    PutTwo(p, t.year % 100);
    *p++ = '-';
    PutTwo(p, t.month);
    *p++ = '-';
    PutTwo(p, t.day);
    if (type == MYSQL_TYPE_DATE) return std::string(buf, p);
    *p++ = ' ';
    PutTwo(p, t.hour);
    *p++ = ':';
    PutTwo(p, t.minute);
    *p++ = ':';
    PutTwo(p, t.second);
  }
  if (decimals > 0 && decimals <= 6) {
    char frac[8];
    std::snprintf(frac, sizeof frac, "%06lu", t.second_part % 1000000);
    *p++ = '.';
    for (unsigned i = 0; i < decimals; ++i) *p++ = frac[i];
  }
  return std::string(buf, p);
}

template <class T>
std::string NumText(T v) {
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

void TimeToMySQL(Time v, const date::time_zone* zone, MYSQL_TIME& t) {
  std::memset(&t, 0, sizeof t);
  t.time_type = MYSQL_TIMESTAMP_DATETIME;
  if (IsZero(v)) return;  // written as the zero date
  auto local = zone ? zone->to_local(v) : date::local_seconds{v.time_since_epoch()};
  auto day = std::chrono::floor<date::days>(local);
  date::year_month_day ymd{day};
  date::hh_mm_ss<std::chrono::seconds> hms{local - day};
  t.year = static_cast<unsigned>(static_cast<int>(ymd.year()));
  t.month = static_cast<unsigned>(ymd.month());
  t.day = static_cast<unsigned>(ymd.day());
  t.hour = static_cast<unsigned>(hms.hours().count());
  t.minute = static_cast<unsigned>(hms.minutes().count());
  t.second = static_cast<unsigned>(hms.seconds().count());
}

// What a failed statement allows: running it once more on a new connection.
struct RunInfo {
  bool retry = false;
};

// Binds args to st's parameters.
Status BindParams(Conn& c, MYSQL_STMT* st, const std::vector<Value>& args, const date::time_zone* zone) {
  size_t n = args.size();
  c.pbind.assign(n, MYSQL_BIND{});
  c.ptime.resize(n);
  c.pbool.resize(n);
  for (size_t i = 0; i < n; ++i) {
    MYSQL_BIND& b = c.pbind[i];
    const Value& v = args[i];
    switch (v.index()) {
      case 0:
        b.buffer_type = MYSQL_TYPE_NULL;
        break;
      case 1:
        c.pbool[i] = std::get<bool>(v) ? 1 : 0;
        b.buffer_type = MYSQL_TYPE_TINY;
        b.buffer = &c.pbool[i];
        break;
      case 2:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = const_cast<int64_t*>(&std::get<int64_t>(v));
        break;
      case 3:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.is_unsigned = 1;
        b.buffer = const_cast<uint64_t*>(&std::get<uint64_t>(v));
        break;
      case 4:
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = const_cast<double*>(&std::get<double>(v));
        break;
      case 5: {
        const std::string& s = std::get<std::string>(v);
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = const_cast<char*>(s.data());
        b.buffer_length = s.size();
        b.length_value = s.size();
        b.length = &b.length_value;
        break;
      }
      case 6:
        TimeToMySQL(std::get<Time>(v), zone, c.ptime[i]);
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &c.ptime[i];
        b.buffer_length = sizeof(MYSQL_TIME);
        break;
    }
  }
  if (n > 0 && mysql_stmt_bind_param(st, c.pbind.data())) return std::unexpected(c.StmtError(st));
  return {};
}

int StmtFetch(MYSQL* m, fiber::Watch* w, MYSQL_STMT* s) {
  if (!fiber::Current()) return mysql_stmt_fetch(s);
  int ret = 0;
  Drive(m, w, mysql_stmt_fetch_start(&ret, s), [&](int st) { return mysql_stmt_fetch_cont(&ret, s, st); });
  return ret;
}

// A string column's fetch buffer when the result is not stored (no longest
// value known): the declared width up to this; a longer value is fetched
// whole by itself.
constexpr size_t kStreamColumnBuffer = 4096;

// Walks the result of st row by row: names gets the column names once, row
// each row. A stored result is read from memory; an unbuffered one
// (streamed) from the server as the rows are fetched.
Status FetchEach(Conn& c, MYSQL_STMT* st, const date::time_zone* zone, bool streamed,
                 const std::function<Status(const std::shared_ptr<const std::vector<std::string>>&)>& onNames,
                 const std::function<Status(Row&&)>& take) {
  unsigned n = st->field_count;
  MYSQL_FIELD* fields = st->fields;

  // Column names: each statement keeps the list of its last result when the
  // columns are the same, so a statement run again allocates nothing for
  // them, whatever ran between.
  auto& kept = c.names[st];
  bool same = kept && kept->size() == n;
  for (unsigned i = 0; same && i < n; ++i) {
    same = (*kept)[i] == std::string_view(fields[i].name, fields[i].name_length);
  }
  if (!same) {
    auto names = std::make_shared<std::vector<std::string>>();
    names->reserve(n);
    for (unsigned i = 0; i < n; ++i) names->emplace_back(fields[i].name, fields[i].name_length);
    kept = std::move(names);
  }
  const std::shared_ptr<const std::vector<std::string>> names = kept;
  if (onNames) {
    if (auto ok = onNames(names); !ok) return ok;
  }

  c.rbuf.resize(n);
  c.rbind.assign(n, MYSQL_BIND{});
  for (unsigned i = 0; i < n; ++i) {
    ColBuf& cb = c.rbuf[i];
    MYSQL_BIND& b = c.rbind[i];
    const MYSQL_FIELD& f = fields[i];
    cb.decimals = 0;
    b.is_null = &cb.isNull;
    b.error = &cb.error;
    b.length = &cb.length;
    switch (f.type) {
      case MYSQL_TYPE_TINY:
      case MYSQL_TYPE_SHORT:
      case MYSQL_TYPE_INT24:
      case MYSQL_TYPE_LONG:
      case MYSQL_TYPE_LONGLONG:
      case MYSQL_TYPE_YEAR:
        cb.kind = (f.flags & UNSIGNED_FLAG) ? ColBuf::kUInt : ColBuf::kInt;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.is_unsigned = (f.flags & UNSIGNED_FLAG) ? 1 : 0;
        b.buffer = &cb.num;
        b.buffer_length = sizeof cb.num;
        break;
      case MYSQL_TYPE_FLOAT:
        cb.kind = ColBuf::kFloat;
        b.buffer_type = MYSQL_TYPE_FLOAT;
        b.buffer = &cb.num;
        b.buffer_length = sizeof(float);
        break;
      case MYSQL_TYPE_DOUBLE:
        cb.kind = ColBuf::kDouble;
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &cb.num;
        b.buffer_length = sizeof(double);
        break;
      case MYSQL_TYPE_DATE:
      case MYSQL_TYPE_NEWDATE:
      case MYSQL_TYPE_TIME:
      case MYSQL_TYPE_DATETIME:
      case MYSQL_TYPE_TIMESTAMP:
        cb.kind = ColBuf::kTime;
        cb.type = f.type == MYSQL_TYPE_NEWDATE ? MYSQL_TYPE_DATE : f.type;
        cb.decimals = cb.type == MYSQL_TYPE_DATE ? 0 : f.decimals;
        b.buffer_type = cb.type;
        b.buffer = &cb.t;
        b.buffer_length = sizeof cb.t;
        break;
      default: {
        // Text, binary, DECIMAL (exact text), BIT, ENUM, JSON: the bytes as
        // sent. max_length is the longest value of this result.
        cb.kind = ColBuf::kStr;
        size_t want = static_cast<size_t>(f.max_length) + 1;
        if (streamed) want = std::max(want, std::min<size_t>(f.length, kStreamColumnBuffer) + 1);
        if (cb.s.size() < want) cb.s.resize(want);
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = cb.s.data();
        b.buffer_length = cb.s.size();
        break;
      }
    }
  }
  if (n > 0 && mysql_stmt_bind_result(st, c.rbind.data())) return std::unexpected(c.StmtError(st));

  for (;;) {
    int rc = streamed ? StmtFetch(c.my, &c.watch, st) : mysql_stmt_fetch(st);
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) return std::unexpected(c.StmtError(st));
    std::vector<std::optional<std::string>> cells(n);
    for (unsigned i = 0; i < n; ++i) {
      ColBuf& cb = c.rbuf[i];
      if (cb.isNull) continue;
      switch (cb.kind) {
        case ColBuf::kInt:
          cells[i] = NumText(cb.num.i);
          break;
        case ColBuf::kUInt:
          cells[i] = NumText(cb.num.u);
          break;
        case ColBuf::kFloat:
          // The float's own value, as a double reads it.
          cells[i] = NumText(static_cast<double>(cb.num.f));
          break;
        case ColBuf::kDouble:
          cells[i] = NumText(cb.num.d);
          break;
        case ColBuf::kTime:
          cells[i] = TimeText(cb.t, cb.type, cb.decimals);
          break;
        case ColBuf::kStr:
          if (cb.error || cb.length > c.rbind[i].buffer_length) {
            // Longer than the buffer: fetch the whole value.
            std::string whole(cb.length, '\0');
            MYSQL_BIND one{};
            unsigned long len = 0;
            one.buffer_type = MYSQL_TYPE_STRING;
            one.buffer = whole.data();
            one.buffer_length = whole.size();
            one.length = &len;
            if (mysql_stmt_fetch_column(st, &one, i, 0)) return std::unexpected(c.StmtError(st));
            whole.resize(std::min<size_t>(len, whole.size()));
            cells[i] = std::move(whole);
          } else {
            cells[i].emplace(cb.s.data(), cb.length);
          }
          break;
      }
    }
    if (auto ok = take(Row(std::move(cells), names, zone)); !ok) return ok;
  }
  return {};
}

// Fetches the whole stored result of st into rows.
Status FetchAll(Conn& c, MYSQL_STMT* st, Rows* rows, const date::time_zone* zone) {
  rows->rows.reserve(static_cast<size_t>(mysql_stmt_num_rows(st)));
  return FetchEach(
      c, st, zone, false,
      [&](const std::shared_ptr<const std::vector<std::string>>& names) -> Status {
        rows->columns = names;
        return {};
      },
      [&](Row&& row) -> Status {
        rows->rows.push_back(std::move(row));
        return {};
      });
}

// Finds or prepares the statement for sql on c.
Result<MYSQL_STMT*> GetStmt(Conn& c, std::string_view sql, RunInfo& info) {
  if (auto it = c.stmts.find(sql); it != c.stmts.end()) return it->second;
  MYSQL_STMT* st = mysql_stmt_init(c.my);
  if (!st) return std::unexpected(c.ConnError());
  my_bool on = 1;
  mysql_stmt_attr_set(st, STMT_ATTR_UPDATE_MAX_LENGTH, &on);
  if (StmtPrepare(c.my, &c.watch, st, sql) != 0) {
    unsigned code = mysql_stmt_errno(st);
    Error e = c.StmtError(st);
    mysql_stmt_close(st);
    info.retry = IsConnLost(code);  // nothing ran yet
    return std::unexpected(std::move(e));
  }
  if (c.stmts.size() >= kMaxCachedStmts) c.ClearStmts();
  c.stmts.emplace(std::string(sql), st);
  return st;
}

// The rows an UPDATE found, from the server's note on it ("Rows matched: 1
// Changed: 0  Warnings: 0"); other statements send no such note and found
// the rows they changed.
uint64_t MatchedRows(MYSQL* m, uint64_t affected) {
  const char* info = mysql_info(m);
  constexpr std::string_view kMatched = "Rows matched: ";
  if (!info || std::string_view(info).substr(0, kMatched.size()) != kMatched) return affected;
  std::string_view rest = std::string_view(info).substr(kMatched.size());
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (ec != std::errc() || end == rest.data()) return affected;
  return n;
}

// Finds or prepares sql on c, binds args and executes it. A read (read set)
// that lost its connection may run again; a write only when it cannot have
// reached the server.
Result<MYSQL_STMT*> Execute(Conn& c, const date::time_zone* zone, std::string_view sql, const std::vector<Value>& args,
                            bool read, RunInfo& info) {
  if (c.broken) return Fail(kBadConn);
  auto st = GetStmt(c, sql, info);
  if (!st) return std::unexpected(st.error());
  MYSQL_STMT* s = *st;
  unsigned long want = mysql_stmt_param_count(s);
  if (want != args.size()) {
    return Fail("sql: expected " + std::to_string(want) + " arguments, got " + std::to_string(args.size()));
  }
  if (auto b = BindParams(c, s, args, zone); !b) return std::unexpected(b.error());
  if (StmtExecute(c.my, &c.watch, s) != 0) {
    unsigned code = mysql_stmt_errno(s);
    info.retry = read ? IsConnLost(code) : IsLostBeforeSent(code);
    return std::unexpected(c.StmtError(s));
  }
  return s;
}

// Runs sql with args on c. With rows set, the result set is read into it;
// otherwise affected rows and the inserted id go to res.
Status Run(Conn& c, const date::time_zone* zone, std::string_view sql, const std::vector<Value>& args,
           ExecResult* res, Rows* rows, RunInfo& info) {
  auto st = Execute(c, zone, sql, args, rows != nullptr, info);
  if (!st) return std::unexpected(st.error());
  MYSQL_STMT* s = *st;
  if (mysql_stmt_field_count(s) == 0) {
    if (res) {
      res->affected = mysql_stmt_affected_rows(s);
      res->lastInsertId = mysql_stmt_insert_id(s);
      res->matched = MatchedRows(c.my, res->affected);
    }
    return {};
  }
  if (StmtStoreResult(c.my, &c.watch, s) != 0) {
    unsigned code = mysql_stmt_errno(s);
    info.retry = rows && IsConnLost(code);
    return std::unexpected(c.StmtError(s));
  }
  Status out;
  if (rows) out = FetchAll(c, s, rows, zone);
  mysql_stmt_free_result(s);
  return out;
}

// How long the server waits for a streamed result to be taken (seconds):
// the reader may wait on a slow HTTP client, whose own write time-out ends
// the request first.
constexpr const char* kStreamSession = "SET SESSION net_write_timeout = 3600";

// Runs the query sql with args on c without storing its result: the rows
// go to visit as they arrive. delivered tells whether the visitor saw
// anything (a failure after that cannot run the query again). A read that
// does not reach its last row leaves c broken (closed on release): what the
// server still sends is not read.
Status RunStream(Conn& c, const date::time_zone* zone, std::string_view sql, const std::vector<Value>& args,
                 const RowVisitor& visit, RunInfo& info, bool& delivered) {
  if (c.broken) return Fail(kBadConn);
  if (!c.streamReady) {
    if (auto st = SimpleQuery(c, kStreamSession); !st) {
      info.retry = IsConnLost(static_cast<unsigned>(st.error().dbCode));
      return st;
    }
    c.streamReady = true;
  }
  auto st = Execute(c, zone, sql, args, true, info);
  if (!st) return std::unexpected(st.error());
  MYSQL_STMT* s = *st;
  if (mysql_stmt_field_count(s) == 0) return {};
  Status out = FetchEach(
      c, s, zone, true,
      [&](const std::shared_ptr<const std::vector<std::string>>& names) -> Status {
        if (!visit.columns) return {};
        delivered = true;
        return visit.columns(*names);
      },
      [&](Row&& row) -> Status {
        delivered = true;
        return visit.row(row);
      });
  if (!out) {
    // Rows may be left on the wire: the connection is not used again.
    c.broken = true;
    return out;
  }
  mysql_stmt_free_result(s);
  return out;
}

// Idle connections are kept in shards, one per thread that uses the pool
// (threads past kIdleShards share one). A thread takes back the connection
// it gave back last, so the I/O threads do not all queue for one lock, and a
// connection's buffers stay with the thread (and the allocator's arena) that
// filled them. A thread whose shard is empty takes from the others before it
// opens a connection.
constexpr unsigned kIdleShards = 16;

unsigned ThisShard() {
  static std::atomic<unsigned> next{0};
  thread_local const unsigned shard = next.fetch_add(1, std::memory_order_relaxed) % kIdleShards;
  return shard;
}

class PoolImpl;

class TxImpl final : public Tx {
 public:
  TxImpl(std::shared_ptr<PoolImpl> pool, ConnPtr conn);
  ~TxImpl() override;
  Result<ExecResult> ExecArgs(const Context& ctx, std::string_view sql, const std::vector<Value>& args) override;
  Result<Rows> QueryArgs(const Context& ctx, std::string_view sql, const std::vector<Value>& args) override;
  Result<Stmt> Prepare(const Context& ctx, std::string_view sql) override;
  const date::time_zone* Zone() const override;
  Status Commit() override;
  Status Rollback() override;
  std::shared_ptr<Pool> OwnerPool() const override;
  std::optional<Error> Aborted() const override;
  void AfterCommit(std::function<void()> fn) override;

 private:
  Status Run(const Context& ctx, std::string_view sql, const std::vector<Value>& args, ExecResult* res, Rows* rows);
  Status End(std::string_view sql);
  std::vector<std::function<void()>> TakeHooks();

  std::shared_ptr<PoolImpl> pool_;
  ConnPtr conn_;
  mutable std::mutex mu_;  // one operation's threads may share the transaction
  bool done_ = false;
  std::optional<Error> aborted_;  // the deadlock or lock-wait error that ended it
  std::mutex hooksMu_;
  std::vector<std::function<void()>> hooks_;
};

class PoolImpl final : public Pool, public std::enable_shared_from_this<PoolImpl> {
 public:
  PoolImpl(config::Database entry, const date::time_zone* zone, PoolOptions opts)
      : entry_(std::move(entry)), zone_(zone), opts_(opts) {
    // The server's name of the zone; UTC as an offset needs no zone tables.
    zoneName_ = zone_->name();
    if (zoneName_ == "UTC" || zoneName_ == "Etc/UTC") zoneName_ = "+00:00";
  }

  Result<ExecResult> ExecArgs(const Context& ctx, std::string_view sql, const std::vector<Value>& args) override {
    ExecResult res;
    if (auto st = RunPooled(ctx, sql, args, &res, nullptr); !st) return std::unexpected(st.error());
    return res;
  }

  Result<Rows> QueryArgs(const Context& ctx, std::string_view sql, const std::vector<Value>& args) override {
    Rows rows;
    if (auto st = RunPooled(ctx, sql, args, nullptr, &rows); !st) return std::unexpected(st.error());
    return rows;
  }

  Status QueryEachArgs(const Context& ctx, std::string_view sql, const std::vector<Value>& args,
                       const RowVisitor& visit) override {
    auto c = Acquire(ctx, false);
    if (!c) return std::unexpected(c.error());
    RunInfo info;
    bool delivered = false;
    Status st = RunStream(**c, zone_, sql, args, visit, info, delivered);
    if (!st && info.retry && !delivered) {
      // The connection was lost before any row: once more on a new one.
      Release(std::move(*c));
      c = Acquire(ctx, true);
      if (!c) return std::unexpected(c.error());
      info = RunInfo{};
      st = RunStream(**c, zone_, sql, args, visit, info, delivered);
    }
    Release(std::move(*c));
    return st;
  }

  Result<Stmt> Prepare(const Context& ctx, std::string_view sql) override {
    auto c = Acquire(ctx, false);
    if (!c) return std::unexpected(c.error());
    RunInfo info;
    auto st = GetStmt(**c, sql, info);
    if (!st && info.retry) {
      Release(std::move(*c));
      c = Acquire(ctx, true);
      if (!c) return std::unexpected(c.error());
      st = GetStmt(**c, sql, info);
    }
    Release(std::move(*c));
    if (!st) return std::unexpected(st.error());
    return Stmt(*this, std::string(sql));
  }

  const date::time_zone* Zone() const override { return zone_; }

  Status Ping(const Context& ctx) override {
    auto c = Acquire(ctx, false);
    if (!c) return std::unexpected(c.error());
    Status st;
    if (PingServer((*c)->my, &(*c)->watch) != 0) st = std::unexpected((*c)->ConnError());
    Release(std::move(*c));
    return st;
  }

  PoolStats Stats() const override {
    std::lock_guard lk(mu_);
    return PoolStats{open_, idle_.load()};
  }

  Result<std::unique_ptr<Tx>> BeginTx(const Context& ctx, Isolation iso) override {
    auto c = Acquire(ctx, false);
    if (!c) return std::unexpected(c.error());
    auto st = startTx(**c, iso);
    if (!st && IsLostBeforeSent(static_cast<unsigned>(st.error().dbCode))) {
      Release(std::move(*c));
      c = Acquire(ctx, true);
      if (!c) return std::unexpected(c.error());
      st = startTx(**c, iso);
    }
    if (!st) {
      Release(std::move(*c));
      return std::unexpected(st.error());
    }
    return std::make_unique<TxImpl>(shared_from_this(), std::move(*c));
  }

  ~PoolImpl() override {
    for (auto& sh : shards_) {
      std::lock_guard lk(sh.mu);
      sh.idle.clear();
    }
  }

  // Acquire hands out a connection for the caller's use alone: an idle one
  // that is still alive, or a new one (always a new one when fresh is set).
  Result<ConnPtr> Acquire(const Context& ctx, bool fresh) {
    if (ctx.Done()) return std::unexpected(ContextError(ctx));
    if (!fresh) {
      while (ConnPtr c = TakeIdle()) {
        if (Alive(*c)) return Handed(std::move(c));
        c.reset();
        Closed();
      }
    }
    std::unique_lock lk(mu_);
    // A thread counts as waiting from its first look at the shards under
    // mu_: a connection given back after that look is then announced to it
    // (Release notifies under mu_). A fiber looks again every millisecond.
    struct Waiting {
      std::atomic<int>* n = nullptr;
      ~Waiting() {
        if (n) n->fetch_sub(1);
      }
    } waiting;
    for (;;) {
      if (opts_.maxOpen <= 0 || open_ < opts_.maxOpen) break;
      if (!waiting.n && !fiber::Current()) {
        waiting.n = &waiting_;
        waiting_.fetch_add(1);
      }
      if (ConnPtr c = TakeIdle()) {
        if (fresh) {
          // Make room for the new connection.
          --open_;
          lk.unlock();
          c.reset();
          lk.lock();
          continue;
        }
        lk.unlock();
        if (Alive(*c)) return Handed(std::move(c));
        c.reset();
        lk.lock();
        --open_;
        continue;
      }
      // Wait for a connection to come back.
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
      if (ctx.deadline && *ctx.deadline < until) until = *ctx.deadline;
      if (fiber::Current()) {
        // A fiber must not block its loop, which may run the fiber that
        // gives a connection back: look again shortly.
        lk.unlock();
        fiber::SleepFor(std::chrono::milliseconds(1));
        lk.lock();
      } else {
        cv_.wait_until(lk, until);
      }
      if (ctx.Done()) return std::unexpected(ContextError(ctx));
    }
    ++open_;
    lk.unlock();
    auto c = Connect();
    if (!c) Closed();
    return c;
  }

  // Release takes a connection back: kept idle for reuse when it is sound and
  // there is room, closed otherwise.
  void Release(ConnPtr c) {
    if (!c) return;
    if (!c->broken) {
      if (idle_.fetch_add(1) < opts_.maxIdle) {
        Shard& sh = shards_[ThisShard()];
        {
          std::lock_guard lk(sh.mu);
          sh.idle.push_back(std::move(c));
        }
        if (waiting_.load() > 0) {
          std::lock_guard lk(mu_);
          cv_.notify_one();
        }
        return;
      }
      idle_.fetch_sub(1);
    }
    c.reset();
    Closed();
  }

 private:
  // Handed gives out an idle connection. A thread that blocks on it (not a
  // fiber) takes it off the loop that watched its socket, or that loop
  // would wake for each of its replies.
  static ConnPtr Handed(ConnPtr c) {
    if (!fiber::Current() && c->watch.Attached()) c->watch.Detach();
    return c;
  }

  struct Shard {
    alignas(64) std::mutex mu;
    std::vector<ConnPtr> idle;
  };

  // TakeIdle takes the idle connection this thread gave back last, or else
  // one from another shard; null when none is idle.
  ConnPtr TakeIdle() {
    unsigned home = ThisShard();
    for (unsigned i = 0; i < kIdleShards; ++i) {
      Shard& sh = shards_[(home + i) % kIdleShards];
      std::lock_guard lk(sh.mu);
      if (sh.idle.empty()) continue;
      ConnPtr c = std::move(sh.idle.back());
      sh.idle.pop_back();
      idle_.fetch_sub(1);
      return c;
    }
    return nullptr;
  }

  // Closed counts a connection gone (closed, or never opened).
  void Closed() {
    std::lock_guard lk(mu_);
    --open_;
    cv_.notify_one();
  }

  Status RunPooled(const Context& ctx, std::string_view sql, const std::vector<Value>& args, ExecResult* res,
                   Rows* rows) {
    auto c = Acquire(ctx, false);
    if (!c) return std::unexpected(c.error());
    RunInfo info;
    Status st = Run(**c, zone_, sql, args, res, rows, info);
    if (!st && info.retry) {
      // The connection was lost: once more on a new one.
      Release(std::move(*c));
      c = Acquire(ctx, true);
      if (!c) return std::unexpected(c.error());
      if (rows) *rows = Rows{};
      info = RunInfo{};
      st = Run(**c, zone_, sql, args, res, rows, info);
    }
    Release(std::move(*c));
    return st;
  }

 public:
  Result<ConnPtr> Connect() {
    std::call_once(gLibraryInit, [] { mysql_library_init(0, nullptr, nullptr); });
    auto c = std::make_unique<Conn>();
    c->my = mysql_init(nullptr);
    if (!c->my) return Fail("failed to allocate a database connection");
    MYSQL* m = c->my;
    mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    unsigned proto = entry_.Port > 0 ? MYSQL_PROTOCOL_TCP : MYSQL_PROTOCOL_SOCKET;
    mysql_options(m, MYSQL_OPT_PROTOCOL, &proto);
    unsigned timeout = kConnectTimeoutSeconds;
    mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    my_bool off = 0;
    mysql_options(m, MYSQL_OPT_RECONNECT, &off);
    // The server may not ask for files of this host.
    unsigned noInfile = 0;
    mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &noInfile);
    // Lets a fiber wait for the server without blocking its thread.
    mysql_options(m, MYSQL_OPT_NONBLOCK, nullptr);

    const char* db = entry_.Name.empty() ? nullptr : entry_.Name.c_str();
    const char* host = entry_.Port > 0 ? entry_.Host.c_str() : "localhost";
    const char* socket = entry_.Port > 0 ? nullptr : entry_.Host.c_str();
    unsigned port = entry_.Port > 0 ? static_cast<unsigned>(entry_.Port) : 0;
    if (!RealConnect(m, host, entry_.User.c_str(), entry_.Passwd.c_str(), db, port, socket)) {
      return std::unexpected(MakeError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m)));
    }
    // Session settings: the zone NOW() and DATETIME conversions use, and
    // strict checking of values. The zone name is escaped by the connector.
    std::string zoneEsc(zoneName_.size() * 2 + 1, '\0');
    zoneEsc.resize(mysql_real_escape_string(m, zoneEsc.data(), zoneName_.data(), zoneName_.size()));
    std::string init = "SET time_zone = '" + zoneEsc + "', sql_mode = '" + kSqlMode + "'";
    if (auto st = SimpleQuery(*c, init); !st) return std::unexpected(st.error());
    return c;
  }

 private:
  config::Database entry_;
  const date::time_zone* zone_;
  std::string zoneName_;
  PoolOptions opts_;
  mutable std::mutex mu_;  // open_, and callers waiting at maxOpen
  std::condition_variable cv_;
  int open_ = 0;
  std::atomic<int> waiting_{0};  // threads waiting on cv_
  std::atomic<int> idle_{0};     // connections in the shards
  std::array<Shard, kIdleShards> shards_;
};

TxImpl::TxImpl(std::shared_ptr<PoolImpl> pool, ConnPtr conn) : pool_(std::move(pool)), conn_(std::move(conn)) {}

TxImpl::~TxImpl() { (void)Rollback(); }

const date::time_zone* TxImpl::Zone() const { return pool_->Zone(); }

Status TxImpl::Run(const Context& ctx, std::string_view sql, const std::vector<Value>& args, ExecResult* res,
                   Rows* rows) {
  if (ctx.Done()) return std::unexpected(ContextError(ctx));
  std::lock_guard lk(mu_);
  if (done_) return Fail(kTxDone);
  if (aborted_) return std::unexpected(*aborted_);
  RunInfo info;  // a transaction never moves to another connection
  auto st = database::Run(*conn_, pool_->Zone(), sql, args, res, rows, info);
  // The server has given the transaction up: nothing more may run in it, or
  // later statements would store the rest of a change without its start.
  if (!st && IsRetryable(st.error())) aborted_ = st.error();
  return st;
}

Result<ExecResult> TxImpl::ExecArgs(const Context& ctx, std::string_view sql, const std::vector<Value>& args) {
  ExecResult res;
  if (auto st = Run(ctx, sql, args, &res, nullptr); !st) return std::unexpected(st.error());
  return res;
}

Result<Rows> TxImpl::QueryArgs(const Context& ctx, std::string_view sql, const std::vector<Value>& args) {
  Rows rows;
  if (auto st = Run(ctx, sql, args, nullptr, &rows); !st) return std::unexpected(st.error());
  return rows;
}

Result<Stmt> TxImpl::Prepare(const Context& ctx, std::string_view sql) {
  if (ctx.Done()) return std::unexpected(ContextError(ctx));
  std::lock_guard lk(mu_);
  if (done_) return Fail(kTxDone);
  if (aborted_) return std::unexpected(*aborted_);
  if (conn_->broken) return Fail(kBadConn);
  RunInfo info;
  auto st = GetStmt(*conn_, sql, info);
  if (!st) return std::unexpected(st.error());
  return Stmt(*this, std::string(sql));
}

// End runs COMMIT or ROLLBACK and gives the connection back; a connection
// that failed or whose transaction state is unknown is closed instead.
Status TxImpl::End(std::string_view sql) {
  Status st;
  if (conn_->broken) {
    st = Fail(kBadConn);
  } else {
    st = SimpleQuery(*conn_, sql);
    if (!st && !conn_->broken && !SimpleQuery(*conn_, "ROLLBACK")) conn_->broken = true;
  }
  pool_->Release(std::move(conn_));
  return st;
}

Status TxImpl::Commit() {
  Status st;
  {
    std::lock_guard lk(mu_);
    if (done_) return Fail(kTxDone);
    done_ = true;
    if (aborted_) {
      // Whatever of it the server still holds (a lock-wait time-out undoes
      // only the statement) goes too.
      (void)End("ROLLBACK");
      st = std::unexpected(*aborted_);
    } else {
      st = End("COMMIT");
    }
  }
  auto hooks = TakeHooks();
  if (st)
    for (auto& fn : hooks) fn();
  return st;
}

Status TxImpl::Rollback() {
  (void)TakeHooks();
  std::lock_guard lk(mu_);
  if (done_) return {};
  done_ = true;
  return End("ROLLBACK");
}

std::shared_ptr<Pool> TxImpl::OwnerPool() const { return pool_; }

std::optional<Error> TxImpl::Aborted() const {
  std::lock_guard lk(mu_);
  return aborted_;
}

void TxImpl::AfterCommit(std::function<void()> fn) {
  std::lock_guard lk(hooksMu_);
  hooks_.push_back(std::move(fn));
}

std::vector<std::function<void()>> TxImpl::TakeHooks() {
  std::lock_guard lk(hooksMu_);
  return std::exchange(hooks_, {});
}

}  // namespace

Result<std::shared_ptr<Pool>> Pool::Open(const config::Database& entry) { return Open(entry, PoolOptions{}); }

Result<std::shared_ptr<Pool>> Pool::Open(const config::Database& entry, const PoolOptions& opts) {
  if (entry.Driver != "mysql") return Fail("sql: unknown driver \"" + entry.Driver + "\" (forgotten import?)");
  const date::time_zone* zone = timefmt::LocateZone(entry.TimeZone);
  if (!zone) return Fail("unknown time zone " + entry.TimeZone);
  return std::make_shared<PoolImpl>(entry, zone, opts);
}

}  // namespace vorla::database
