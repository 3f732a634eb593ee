/*
 * Holds what the row functions share: wording a database refusal, recording life notes, storing
 * deferred writes in runs and parsing number cells. In a deferring import, noteRow queues notes in
 * run.cache.deferred, and FlushDeferred stores customers, notes and first reads in that order.
 * Notes and reads each have a second list, matched by index, that leads back to the line in the
 * file. When a run is refused, it is replayed entry by entry to find that line.
 */
#include "import/rows.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "clog/clog.h"
#include "database/imports.h"
#include "database/meterreads.h"
#include "life/life.h"

namespace vorla::import {

std::string refusalWords(const Error& e, std::initializer_list<std::pair<std::string_view, std::string_view>> cellOf) {
  auto r = database::ColumnRefusalOf(e);
  if (!r) return "";
  // The column name stands in when cellOf has no pair for it.
  std::string cell = r->Column;
  for (const auto& [column, name] : cellOf)
    if (column == r->Column) cell = name;
  return ": " + cell + " " + r->Why;
}

Error onLine(const Error& cause, int line) { return cause.Wrap("error on line " + std::to_string(line) + ": "); }

Status recordRowNote(FileRun& run, const std::string& portal, const std::string& account, const std::string& locid,
                     const std::string& serial, const std::string& event, const std::string& description,
                     bool* made) {
  // Cleared first, so a caller can tell a note that could not be made from one that could not be
  // stored.
  if (made) *made = false;
  auto note = life::NewNote(portal, account, locid, serial, event);
  if (!note) return std::unexpected(note.error());
  if (made) *made = true;
  note->Login = run.login;
  note->Description = description;
  return life::RecordLifeNote(run.ctx, run.tx, *note);
}

namespace {

Error noteFailure(const Context& ctx, const NoteFail& f, const Error& e) {
  if (!f.onLine) return e.Wrap(f.prefix);
  clog::Get(&ctx).Error("failed creating life note", {{"error", e.msg}});
  return Error(e.Wrap(f.prefix).msg + " on line " + std::to_string(f.line), e.kind);
}

// The deferred notes stored as one run; a run the database refuses is
// stored again one by one to find the refused row (line: its line; 0 when
// the transaction itself is lost).
Status storeNotes(FileRun& run, int& line) {
  Deferred& d = run.cache.deferred;
  if (d.notes.empty()) return {};
  if (!database::InsertLifeNotes(run.ctx, run.tx, d.notes)) {
    if (auto aborted = run.tx.Aborted()) return Fail(*aborted);
    for (size_t i = 0; i < d.notes.size(); ++i)
      if (auto st = life::RecordLifeNote(run.ctx, run.tx, d.notes[i]); !st) {
        if (auto aborted = run.tx.Aborted()) return Fail(*aborted);
        // noteFails[i] belongs to notes[i]. Where the transaction is lost, line stays 0, which
        // FlushDeferred reads as a failure of no single row.
        line = d.noteFails[i].line;
        return std::unexpected(noteFailure(run.ctx, d.noteFails[i], st.error()));
      }
  }
  d.notes.clear();
  d.noteFails.clear();
  return {};
}

// A first read the database refuses: a value out of the column's range is
// said in words, naming the cell it came from.
Error readRefusal(const Error& e) {
  const std::string words = refusalWords(e, {{"sumforwardactive", "addactiveread"}});
  if (words.empty()) return e;
  // Drops the ": " that refusalWords puts in front, since onLine adds its own.
  return Error(words.substr(2), ErrorKind::InvalidInput);
}

// The deferred first reads, as storeNotes stores the notes.
Status storeReads(FileRun& run, int& line) {
  Deferred& d = run.cache.deferred;
  if (d.reads.empty()) return {};
  if (!database::InsertFirstReads(run.tx, d.reads)) {
    if (auto aborted = run.tx.Aborted()) return Fail(*aborted);
    for (size_t i = 0; i < d.reads.size(); ++i)
      if (auto st = database::InsertFirstRead(run.tx, d.reads[i]); !st) {
        if (auto aborted = run.tx.Aborted()) return Fail(*aborted);
        clog::Get(&run.ctx).Error("failed adding first read for meter", {{"serialnumber", d.reads[i].SerialNumber},
                                                                         {"error", st.error().msg}});
        line = d.readLines[i];
        return Fail(onLine(readRefusal(st.error()), line), "failed to record first read: ");
      }
  }
  d.reads.clear();
  d.readLines.clear();
  return {};
}

}  // namespace

Status noteRow(FileRun& run, const NoteFail& fail, const std::string& portal, const std::string& account,
               const std::string& locid, const std::string& serial, const std::string& event,
               const std::string& description) {
  if (!run.cache.defer) {
    bool made = false;
    auto st = recordRowNote(run, portal, account, locid, serial, event, description, &made);
    if (st) return {};
    // A note that was never made gets the prefix alone, with no line and no log entry, matching
    // the deferred path below.
    if (!made) return Fail(st.error(), fail.prefix);
    return std::unexpected(noteFailure(run.ctx, fail, st.error()));
  }
  auto note = life::NewNote(portal, account, locid, serial, event);
  if (!note) return Fail(note.error(), fail.prefix);
  note->Login = run.login;
  note->Description = description;
  run.cache.deferred.notes.push_back(std::move(*note));
  run.cache.deferred.noteFails.push_back(fail);
  // This flushes all three queues, so the error returned here may belong to an earlier row than
  // the one being noted.
  if (run.cache.deferred.notes.size() >= kDeferredRun) return FlushDeferred(run);
  return {};
}

Status FlushDeferred(FileRun& run) {
  Deferred& d = run.cache.deferred;
  if (d.failed) return std::unexpected(*d.failed);
  // Every run is stored, so that of the rows they refuse the earliest in the
  // file is the one named.
  std::optional<Error> first;
  int firstLine = 0;
  for (auto store : {storeCustomers, storeNotes, storeReads}) {
    int line = 0;
    if (auto st = store(run, line); !st) {
      if (line == 0) return st;  // the transaction is lost: retried whole
      if (!first || line < firstLine) {
        first = st.error();
        firstLine = line;
      }
    }
  }
  if (!first) return {};
  d.failed = first;
  return std::unexpected(*first);
}

int64_t CellInt(std::string_view cell) {
  if (cell.empty()) return 0;
  size_t i = 0;
  bool negative = false;
  if (cell[0] == '+' || cell[0] == '-') {
    negative = cell[0] == '-';
    i = 1;
  }
  if (i == cell.size()) return 0;
  // Checked before any arithmetic, so "12x" gives 0 rather than 12, however long the digits are.
  for (size_t j = i; j < cell.size(); ++j)
    if (cell[j] < '0' || cell[j] > '9') return 0;
  // Digits beyond the range give the nearest limit.
  int64_t v = 0;
  for (size_t j = i; j < cell.size(); ++j) {
    const int d = cell[j] - '0';
    if (!negative) {
      // Tested before multiplying, because signed overflow is undefined. For 9223372036854775808
      // the last step has v = 922337203685477580 and d = 8; the bound is 922337203685477579, so
      // the maximum is returned.
      if (v > (std::numeric_limits<int64_t>::max() - d) / 10) return std::numeric_limits<int64_t>::max();
      v = v * 10 + d;
    } else {
      // Negative numbers are built downwards, as the minimum has no positive counterpart in
      // int64_t.
      if (v < (std::numeric_limits<int64_t>::min() + d) / 10) return std::numeric_limits<int64_t>::min();
      v = v * 10 - d;
    }
  }
  return v;
}

std::optional<double> CellDecimal(std::string_view cell) {
  if (cell.empty()) return std::nullopt;
  const char* b = cell.data();
  const char* e = b + cell.size();
  if (*b == '+') {  // from_chars takes no plus sign
    ++b;
    // Without the second test "+-5" would be read as -5.
    if (b == e || *b == '-') return std::nullopt;
  }
  double v = 0;
  auto [p, ec] = std::from_chars(b, e, v, std::chars_format::general);
  // p != e refuses trailing text such as "1.5x"; isfinite refuses "inf" and "nan", which
  // from_chars accepts. "1e3" passes as 1000.
  if (ec != std::errc() || p != e || !std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace vorla::import
