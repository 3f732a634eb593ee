// Meter reads as they come in: unit conversion of delivered register values,
// the parsers of imported read files (CSV and JSON), the import task that
// stores a parsed batch and copies the meter states that came with it onto
// the meters, and the listing of one meter's stored reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clog/bodyfield.h"
#include "common/context.h"
#include "common/texttable.h"
#include "common/error.h"
#include "database/database.h"
#include "database/meterreads.h"
#include "database/meters.h"

namespace vorla::meter::read {

using database::MeterRead;
using database::MeterReads;

// ToWh converts a value in kWh (or kvarh) to whole Wh (varh): multiplied by
// 1000 and rounded, halves away from zero. The rounding works on the decimal
// digits of the value as written (its shortest round-trip form), so 1.0005
// kWh gives 1001 Wh although the nearest double lies just below 1.0005.
// Values that are not finite come back multiplied by 1000. TowardZero drops
// what lies past the third decimal instead (1.2345 kWh gives 1234 Wh, and
// 2.01 kWh still 2010).
enum class Rounding { HalfAwayFromZero, TowardZero };
double ToWh(double kwh, Rounding rounding = Rounding::HalfAwayFromZero);

// ---- parsing -------------------------------------------------------------------

// The ten columns of a read file, in their order.
inline constexpr std::string_view kCSVColumns[] = {
    "metername",        "serialnumber",     "deviceid",           "datetime",           "multiplier",
    "sumforwardactive", "sumreverseactive", "sumforwardreactive", "sumreversereactive", "meterstate",
};

// At most this much of a raw body goes into the log line (as for every logged
// body); the line tells the full size when it is cut.
inline constexpr size_t kRawLogLimit = clog::kBodyLogLimit;

// logRawMeterReadInput logs the body at info level as "raw meter read data"
// (key raw; a body over kRawLogLimit is cut there and the line carries
// raw_size and raw_truncated) and hands the bytes on to the parser.
std::string_view logRawMeterReadInput(const Context& ctx, std::string_view body);

// ParseMeterReadsCSV reads a CSV file of reads: a header of exactly the ten
// kCSVColumns, then one read per record, in file order. Every read gets the
// portal ("unassigned" when empty) and the source; an empty deviceid takes the
// serial number, a datetime not in the file's form the current time, a
// multiplier that is no number 1. Active registers are taken as kWh unless
// watts, reactive ones unless volts. Errors: "failed to parse meter read CSV
// data: ...", "column N is not NAME in CSV file", "failed to parse
// sumforwardactive data: ..." (and the three other registers).
// The body is taken over: its text holds the records while they are read.
Result<MeterReads> ParseMeterReadsCSV(const Context& ctx, std::string body, bool watts, bool volts,
                                      const std::string& portal, const std::string& source);

// ParseMeterReadsJSON reads a JSON array of reads in their JSON form (keys
// matched without regard to case, unknown keys ignored); each element starts
// from the portal ("unassigned" when empty) and the source, which its own keys
// overwrite. An empty deviceid takes the serial number, a multiplier not above
// 0 becomes 1, the units convert as for CSV. Text after the closing bracket
// is not read. Errors: "failed to parse meter read JSON data: ...".
Result<MeterReads> ParseMeterReadsJSON(const Context& ctx, std::string_view body, bool watts, bool volts,
                                       const std::string& portal, const std::string& source);

// ReadFile is a parsed read file held as its own text: the CSV records (the
// body's buffer, taken over) or the JSON array's text with where each
// element lies. Its reads are decoded again a block at a time, so an import
// never holds the whole file as reads (some 500 bytes each). Every read was
// decoded once when the file was parsed, with the same time for a datetime
// not in the file's form, so Decode gives exactly the parser's reads.
class ReadFile {
 public:
  size_t size() const;
  // Appends reads [from, from + n) (cut at size()) to out.
  void Decode(size_t from, size_t n, MeterReads& out) const;

 private:
  friend Result<ReadFile> ParseMeterReadFile(const Context& ctx, std::string body, bool json, bool watts,
                                             bool volts, const std::string& portal, const std::string& source);
  bool json_ = false;
  bool watts_ = false;
  bool volts_ = false;
  std::string portal_;
  std::string source_;
  database::Time now_ = database::ZeroTime();
  TextTable table_;                                    // CSV: the header, then a record a read
  std::string text_;                                   // JSON: the body
  std::vector<std::pair<size_t, size_t>> elements_;    // JSON: offset and length of each element
};

// ParseMeterReadFile checks a read file as ParseMeterReadsCSV (json false)
// or ParseMeterReadsJSON does, with the same log line and errors, and keeps
// it as a ReadFile. Each of its cells must also fit the column it goes to
// (the width of the column that stores it, 64 characters for a time or a
// number, 255 for a meter name): the first that does not fails the file, of
// kind TooLarge, with "error on line N: COLUMN is longer than W characters"
// (a JSON value: "error on element N: KEY is ..."), before it is decoded.
Result<ReadFile> ParseMeterReadFile(const Context& ctx, std::string body, bool json, bool watts, bool volts,
                                    const std::string& portal, const std::string& source);

// ---- import --------------------------------------------------------------------

// How many reads the log lines about a whole import show at most.
inline constexpr size_t kLoggedReads = 100;
// LoggedReads is what a line about many reads shows of them: the first
// kLoggedReads, fewer when their log forms pass clog::kBodyLogLimit bytes.
MeterReads LoggedReads(std::span<const MeterRead> reads);

// Data is the outcome of one import: the reads handled without error (skipped
// ones included) and those stored as "SUSPECT"; then what became of them:
// the rows stored, and the reads passed over because a stored read of their
// meter is at or after them, because they carry no time or no register, or
// because the table already held a read of that meter and time.
struct Data {
  int64_t ReadsImported = 0;
  int64_t SuspectReads = 0;
  int64_t Stored = 0;
  int64_t NotNewer = 0;
  int64_t WithoutTimeOrRegister = 0;
  int64_t KeptOut = 0;
};

// The result of one read handled by a worker.
struct readProcessing {
  std::optional<Error> err;
  bool sus = false;       // stored as "SUSPECT"
  bool notNewer = false;  // passed over: a stored read is at or after it
  bool empty = false;     // passed over: no time, or no register and no usage
};

// The number of workers that store an import: one, as every read is stored
// through the writer's one lock on the import's one transaction (measured:
// four workers only waited on that lock, and their hand-offs cost up to half
// the throughput).
inline constexpr int kImportWorkers = 1;

// processMeterRead stores one read through db (the import's transaction):
// a read without a billing time, or with neither a register nor a usage, is
// skipped; otherwise the meter is looked up by serial number (a meter of a
// portal the acting user of ctx may not act in counts as missing), the read
// takes the meter's portal, account and location, and InsertMeterRead stores
// it. links caches the lookups of one worker.
readProcessing processMeterRead(const Context& ctx, database::Database& db, MeterRead& read,
                                std::map<std::string, database::MeterLinks>& links);

// InsertMeterReads stores the batch in one transaction of its own on db (the
// pool): kImportWorkers workers, each taking the reads of the serial numbers
// it owns in list order, so one meter's reads are stored in the order of the
// list. The first error (or a stop request) ends the storing: the workers are
// joined, the transaction rolled back and nothing of the batch stays; out is
// then all 0. A failed begin, commit or rollback is logged and returned. The reads are
// completed in place (portal, account, location, usage, status).
Status InsertMeterReads(const Context& ctx, database::Database& db, MeterReads& reads, Data& out,
                        std::stop_token stop = {});

// ParseMeterState copies the meter states of the batch ("connected",
// "disconnected", "unknown", any case) onto the meters in one transaction,
// leaving meters with a command under way (CONNECTING, DISCONNECTING) alone,
// with one life note per change. A meter that cannot be loaded ends the stage
// and rolls it back. Reports only through the log.
void ParseMeterState(const Context& ctx, database::Database& db, const MeterReads& reads);

// RunImport is the import task: InsertMeterReads, then ParseMeterState on the
// same list (left out when the service is stopping).
void RunImport(const Context& ctx, database::Database& db, MeterReads& reads, std::stop_token stop = {});

// The same over a parsed file, its reads decoded and stored kReadBlock at a
// time (one transaction as before; the meter states then read the file again),
// then logs "meter read import finished".
inline constexpr size_t kReadBlock = 2048;
void RunImport(const Context& ctx, database::Database& db, const ReadFile& file, std::stop_token stop = {});

// ---- query ---------------------------------------------------------------------

// GetReads lists the reads of the meter's serial number, all of them when
// start is the zero time, else those billed in [start, end]. The portal
// searched is the meter's own as the meters table gives it ("unassigned" when
// the lookup fails), whatever meter.Portal says. When the acting user of ctx
// may not act in that portal the list is empty. Errors: "failed to get meter
// reads for meter: ...".
Result<MeterReads> GetReads(const Context& ctx, database::Database& db, database::Time start,
                            const database::Meter& meter, database::Time end);

}  // namespace vorla::meter::read
