// The import task of a parsed read file (storing the reads, then the meter
// states that came with them) and the listing of one meter's reads.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "clog/bodyfield.h"
#include "clog/clog.h"
#include "common/strings.h"
#include "database/database.h"
#include "database/meterreads.h"
#include "database/meters.h"
#include "life/life.h"
#include "meter/read.h"
#include "meter/readwriter.h"
#include "meter/states.h"
#include "systemusers/tenancy.h"

namespace vorla::meter::read {

namespace {

// The results of the workers, taken one at a time by the import.
class ResultQueue {
 public:
  void Put(readProcessing r) {
    {
      std::lock_guard lk(mu_);
      items_.push_back(std::move(r));
    }
    cv_.notify_one();
  }
  readProcessing Take() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return !items_.empty(); });
    readProcessing r = std::move(items_.front());
    items_.pop_front();
    return r;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<readProcessing> items_;
};

// The worker that owns a serial number: every read of one meter goes to the
// same worker, which handles its reads in list order.
size_t WorkerOf(const std::string& serial) { return std::hash<std::string>{}(serial) % kImportWorkers; }

// The meter state a read reports, or nullopt for a word that is none.
std::optional<std::string_view> MappedState(const std::string& state) {
  std::string lower = state;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  if (lower == "connected") return kStateConnected;
  if (lower == "disconnected") return kStateDisconnected;
  if (lower == "unknown") return kStateUnknown;
  return std::nullopt;
}

}  // namespace

namespace {

// A read the import passes over without looking its meter up.
bool WithoutTimeOrRegister(const MeterRead& read) {
  return database::IsZero(read.BillingTimestamp) || (read.SumForwardActive == 0 && read.UsageDiff == 0);
}

// The links found for serial, another tenant's meter handled exactly as a
// missing one.
database::MeterLinks Permitted(const Context& ctx, const std::string& serial, database::MeterLinks found) {
  if (!found.Err && ctx.user && !systemusers::CanActInPortal(ctx, found.Portal)) {
    clog::Get(&ctx).Warn("meter belongs to a portal the user may not act in",
                         {{"serialnumber", serial}, {"meter_portal", found.Portal}});
    found.Err = Error(database::kNoRows, ErrorKind::NotFound);
  }
  return found;
}

// processMeterRead, storing the read through writer when one is given.
readProcessing processRead(const Context& ctx, database::Database& db, MeterRead& read,
                           std::map<std::string, database::MeterLinks>& links, MeterReadWriter* writer) {
  readProcessing res;
  if (WithoutTimeOrRegister(read)) {
    res.empty = true;
    return res;
  }

  auto it = links.find(read.SerialNumber);
  if (it == links.end()) {
    it = links
             .emplace(read.SerialNumber,
                      Permitted(ctx, read.SerialNumber, database::GetAccountLocIDFromMeter(ctx, db, read.SerialNumber)))
             .first;
  }
  const database::MeterLinks& m = it->second;
  if (m.Err) {
    res.err = m.Err->Wrap("meter " + read.SerialNumber + " not found in system, cannot process reads: ");
    return res;
  }
  read.Portal = m.Portal;
  read.Account = m.Account;
  read.LocID = m.LocID;

  if (auto st = writer ? writer->Insert(ctx, read, &res.notNewer) : InsertMeterRead(ctx, db, read, &res.notNewer); !st) {
    res.err = st.error().Wrap("failed inserting new meter read: ");
    return res;
  }
  res.sus = read.Status == database::kReadSuspect && !res.notNewer;
  return res;
}

}  // namespace

readProcessing processMeterRead(const Context& ctx, database::Database& db, MeterRead& read,
                                std::map<std::string, database::MeterLinks>& links) {
  return processRead(ctx, db, read, links, nullptr);
}

namespace {

// The reads of an import, a block at a time: Block(from) gives the reads
// from there on (at least one while from < total), to be completed in place.
using BlockSource = std::function<std::span<MeterRead>(size_t from)>;

// Whether a serial number can go into a set lookup (a key list of JSON text).
bool SetLookupKey(const std::string& serial) {
  const int64_t chars = UTF8Length(serial);
  return chars >= 0 && static_cast<size_t>(chars) <= database::kReadSerialChars;
}

// The meters of a block, looked up together before its reads are stored:
// each worker's links (whose serial numbers it owns) and the writer's carried
// state. A set lookup that fails leaves each meter to its own lookup, which
// meets and reports the failure as before.
void PreloadBlock(const Context& ctx, database::Database& db, std::span<const MeterRead> block,
                  std::vector<std::map<std::string, database::MeterLinks>>& links, MeterReadWriter& writer) {
  std::vector<std::string> serials;
  {
    std::unordered_set<std::string_view> seen;
    for (const auto& r : block)
      if (!WithoutTimeOrRegister(r) && SetLookupKey(r.SerialNumber) && seen.insert(r.SerialNumber).second)
        serials.push_back(r.SerialNumber);
  }
  if (serials.empty()) return;
  auto found = database::GetMeterLinksOf(ctx, db, serials);
  if (!found) return;
  std::vector<database::MeterKey> keys;
  keys.reserve(serials.size());
  for (size_t i = 0; i < serials.size(); ++i) {
    if (!(*found)[i]) continue;  // more than one meter row: looked up alone
    auto& m = links[WorkerOf(serials[i])]
                  .emplace(serials[i], Permitted(ctx, serials[i], std::move(*(*found)[i])))
                  .first->second;
    if (!m.Err) keys.push_back({serials[i], m.Portal});
  }
  writer.Preload(ctx, keys);
}

}  // namespace

MeterReads LoggedReads(std::span<const MeterRead> reads) {
  MeterReads out;
  size_t bytes = 0;
  for (size_t i = 0; i < reads.size() && i < kLoggedReads; ++i) {
    bytes += database::LogObject(reads[i]).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
    if (bytes > clog::kBodyLogLimit && !out.empty()) break;
    out.push_back(reads[i]);
  }
  return out;
}

namespace {

// InsertMeterReads over total reads taken from blocks. first, when given,
// receives the first reads as the import completed them.
Status insertReads(const Context& ctx, database::Database& db, size_t total, const BlockSource& blocks, Data& out,
                   std::stop_token stop, MeterReads* first) {
  const auto log = clog::Get(&ctx);
  out = Data{};

  Data counted;
  database::TxStep step{};
  auto st = database::WithTx(ctx, db, [&](database::Tx& tx) -> Status {
    counted = Data{};
    // Rows are held and stored in groups; the lookups of every read still
    // see every earlier row they could match. Each meter's state is carried
    // from read to read through the transaction's snapshot (repeatable
    // read, asked for below; under another level every read is looked up).
    MeterReadWriter writer(tx);
    // Each worker's meter lookups for the block under way.
    std::vector<std::map<std::string, database::MeterLinks>> links(kImportWorkers);
    for (size_t from = 0; from < total;) {
      const std::span<MeterRead> block = blocks(from);
      PreloadBlock(ctx, tx, block, links, writer);
      // Each worker's reads of the block, in list order.
      std::vector<std::vector<MeterRead*>> jobs(kImportWorkers);
      for (auto& r : block) {
        // Built only for a line that is written: past the first hundred of a
        // second the logger thins these out.
        log.LogLazy(clog::Level::Info, "processing meter read",
                    [&] { return clog::Fields{{"read", database::LogObject(r)}}; });
        jobs[WorkerOf(r.SerialNumber)].push_back(&r);
      }
      ResultQueue results;
      std::atomic<bool> abort{false};
      std::vector<std::jthread> workers;
      workers.reserve(kImportWorkers);
      for (size_t k = 0; k < jobs.size(); ++k) {
        if (jobs[k].empty()) continue;
        workers.emplace_back([&ctx, &tx, &writer, &results, &abort, mine = &jobs[k], cache = &links[k], stop] {
          for (MeterRead* r : *mine) {
            if (abort.load()) return;
            if (stop.stop_requested()) {
              results.Put(readProcessing{Error("the service is stopping"), false});
              return;
            }
            results.Put(processRead(ctx, tx, *r, *cache, &writer));
          }
        });
      }
      // Stops the workers and waits for them: none touches the transaction
      // after this.
      auto joinWorkers = [&] {
        abort.store(true);
        for (auto& w : workers) w.join();
      };
      std::optional<Error> failed;
      for (size_t n = 0; n < block.size(); ++n) {
        readProcessing r = results.Take();
        if (r.err) {
          failed = std::move(r.err);
          break;
        }
        ++counted.ReadsImported;
        if (r.sus) ++counted.SuspectReads;
        if (r.notNewer) ++counted.NotNewer;
        if (r.empty) ++counted.WithoutTimeOrRegister;
      }
      joinWorkers();
      if (first && from == 0) *first = LoggedReads(block);
      if (failed) return std::unexpected(*failed);
      from += block.size();
      // The block's meters are forgotten: what an import holds per meter
      // does not grow with the file.
      for (auto& l : links) l = {};
      if (auto f = writer.EndBlock(ctx); !f)
        return std::unexpected(f.error().Wrap("failed inserting new meter read: "));
    }
    const auto n = writer.counts();
    counted.Stored = n.stored;
    counted.KeptOut = n.given - n.stored;
    return {};
  }, &step, 5, database::Isolation::Snapshot);
  if (!st) {
    switch (step) {
      case database::TxStep::Begin:
        log.Error("failed to start DB transaction", {{"error", st.error().msg}});
        return st;
      case database::TxStep::Body:
        log.Error("an error occurred while processing meter read", {{"error", st.error().msg}});
        return std::unexpected(st.error().Wrap("an error occurred while processing meter read data: "));
      case database::TxStep::Commit:
        log.Error("failed to commit DB transaction", {{"error", st.error().msg}});
        out = counted;
        return std::unexpected(st.error().Wrap("an error occurred while processing the meter reads: "));
    }
  }
  out = counted;
  return {};
}

// ParseMeterState over total reads taken from blocks; logged is what the
// log line shows of them.
void applyStates(const Context& ctx, database::Database& db, size_t total,
                 const std::function<std::span<const MeterRead>(size_t from)>& blocks, const MeterReads& logged) {
  const auto log = clog::Get(&ctx);
  if (log.Enabled(clog::Level::Info))
    log.Info("updating meterstate for meters", {{"count", total}, {"meters", database::LogArray(logged)}});

  // A step that fails is logged where it fails and ends the unit, which is
  // then rolled back; a failed life note is only logged by the note code.
  database::TxStep step{};
  auto st = database::WithTx(ctx, db, [&](database::Tx& tx) -> Status {
    for (size_t from = 0; from < total;) {
      const std::span<const MeterRead> block = blocks(from);
      from += block.size();
      for (const auto& read : block) {
        if (read.MeterState.empty()) continue;
        const auto state = MappedState(read.MeterState);
        if (!state) {
          log.Warn("invalid meter state supplied, skipping", {{"read record", database::LogObject(read)}});
          continue;
        }

        auto m = database::GetMeter(ctx, tx, read.SerialNumber, "");
        if (m && ctx.user && !systemusers::CanActInPortal(ctx, m->Portal)) {
          // Another tenant's meter is handled exactly as a missing one.
          m = Fail("no meter found with serial number: " + read.SerialNumber + " or ID: ", ErrorKind::NotFound);
        }
        if (!m) {
          log.Error("failed to get meter information",
                    {{"SerialNumber", read.SerialNumber}, {"error", m.error().msg}});
          return std::unexpected(m.error());
        }
        const std::string old = m->MeterState;
        if (old == *state || old == kStateConnecting || old == kStateDisconnecting) continue;

        if (auto r = database::UpdateMeterState(ctx, tx, read.SerialNumber, *state); !r) {
          log.Error("failed to update meter state", {{"SerialNumber", read.SerialNumber}, {"error", r.error().msg}});
          return std::unexpected(r.error());
        }
        auto note = life::NewNote(m->Portal, m->Account, m->LocID, read.SerialNumber, "update");
        if (!note) {
          log.Error("failed creating life note", {{"SerialNumber", read.SerialNumber}, {"error", note.error().msg}});
          return std::unexpected(note.error());
        }
        note->Description = "Updating meter state for " + read.SerialNumber + " from " + old + " to " +
                            std::string(*state) + " to match read";
        (void)life::RecordLifeNote(ctx, tx, *note);
      }
    }
    return {};
  }, &step);
  if (!st && step == database::TxStep::Begin) log.Error("failed to start DB transaction", {{"error", st.error().msg}});
  if (!st && step == database::TxStep::Commit) log.Error("failed to commit DB transaction", {{"error", st.error().msg}});
}

// The line that ends a successful storing: of the file's reads, those
// stored (as SUSPECT among them) and those passed over, by why.
void LogImported(const clog::Logger& log, size_t reads, const Data& d) {
  log.Info("meter reads imported", {{"reads", reads},
                                    {"stored", d.Stored},
                                    {"stored_suspect", d.SuspectReads},
                                    {"skipped_not_newer", d.NotNewer},
                                    {"skipped_without_time_or_register", d.WithoutTimeOrRegister},
                                    {"skipped_same_time", d.KeptOut}});
}

// The whole list as one block.
BlockSource WholeList(std::span<MeterRead> reads) {
  return [reads](size_t from) { return reads.subspan(from); };
}

// A file's reads decoded a block at a time into one buffer.
BlockSource FileBlocks(const ReadFile& file, MeterReads& buffer) {
  return [&file, &buffer](size_t from) {
    buffer.clear();
    file.Decode(from, kReadBlock, buffer);
    return std::span<MeterRead>(buffer);
  };
}

}  // namespace

Status InsertMeterReads(const Context& ctx, database::Database& db, MeterReads& reads, Data& out,
                        std::stop_token stop) {
  const auto log = clog::Get(&ctx);
  if (log.Enabled(clog::Level::Info))
    log.Info("processing meter reads", {{"count", reads.size()}, {"reads", database::LogArray(LoggedReads(reads))}});
  return insertReads(ctx, db, reads.size(), WholeList(reads), out, stop, nullptr);
}

void ParseMeterState(const Context& ctx, database::Database& db, const MeterReads& reads) {
  const std::span<const MeterRead> list(reads);
  applyStates(ctx, db, reads.size(), [list](size_t from) { return list.subspan(from); }, LoggedReads(reads));
}

void RunImport(const Context& ctx, database::Database& db, MeterReads& reads, std::stop_token stop) {
  const auto log = clog::Get(&ctx);
  Data d;
  if (auto st = InsertMeterReads(ctx, db, reads, d, stop); st) LogImported(log, reads.size(), d);
  if (stop.stop_requested()) {
    log.Warn("the service is stopping, meter states of the import not applied");
    return;
  }
  ParseMeterState(ctx, db, reads);
}

void RunImport(const Context& ctx, database::Database& db, const ReadFile& file, std::stop_token stop) {
  const auto log = clog::Get(&ctx);
  MeterReads buffer;
  buffer.reserve(std::min(file.size(), kReadBlock));
  MeterReads first;
  if (log.Enabled(clog::Level::Info)) {
    // The count and the first reads of the file, not the whole file.
    file.Decode(0, kLoggedReads, first);
    log.Info("processing meter reads", {{"count", file.size()}, {"reads", database::LogArray(LoggedReads(first))}});
    first.clear();
  }
  Data d;
  if (auto st = insertReads(ctx, db, file.size(), FileBlocks(file, buffer), d, stop, &first); st)
    LogImported(log, file.size(), d);
  if (stop.stop_requested()) {
    log.Warn("the service is stopping, meter states of the import not applied");
    return;
  }
  if (first.empty()) {
    file.Decode(0, kLoggedReads, first);
    first = LoggedReads(first);
  }
  const BlockSource blocks = FileBlocks(file, buffer);
  applyStates(ctx, db, file.size(), [&blocks](size_t from) { return std::span<const MeterRead>(blocks(from)); },
              first);
  // What the task held goes back to the system, not only to the allocator.
  buffer = {};
  first = {};
  malloc_trim(0);
  log.Info("meter read import finished", {{"reads", file.size()}});
}

Result<MeterReads> GetReads(const Context& ctx, database::Database& db, database::Time start,
                            const database::Meter& meter, database::Time end) {
  const auto log = clog::Get(&ctx);
  log.Debug("meter to fetch reads for", {{"portal", meter.Portal}, {"serialnumber", meter.SerialNumber}});

  database::Meter m = meter;
  auto links = database::GetAccountLocIDFromMeter(ctx, db, m.SerialNumber);
  if (links.Err) log.Warn("got an error while looking up meter details", {{"error", links.Err->msg}});
  if (m.Portal != links.Portal) {
    log.Info("user given portal and portal from meters table differs, assuming meter portal is correct",
             {{"user portal", m.Portal}, {"meter portal", links.Portal}});
    m.Portal = links.Portal;
  }
  if (ctx.user && !systemusers::CanActInPortal(ctx, m.Portal)) {
    // Another tenant's meter shows as one without reads.
    log.Warn("meter belongs to a portal the user may not act in",
             {{"serialnumber", m.SerialNumber}, {"meter_portal", m.Portal}});
    return MeterReads{};
  }

  auto reads = database::IsZero(start) ? database::GetAllMeterReads(db, m)
                                       : database::GetAllMeterReadsDateRange(db, start, end, m);
  if (!reads) return Fail(reads.error(), "failed to get meter reads for meter: ");
  if (log.Enabled(clog::Level::Debug)) log.Debug("meter reads", {{"reads", database::LogArray(*reads)}});
  return reads;
}

}  // namespace vorla::meter::read
