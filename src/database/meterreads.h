// Meter reads, table meterreads: one reading of one meter with its register
// values, the usage since the meter's previous good read and its validation
// status. Every read the service stores goes through InsertMeterRead, which
// works out the usage, recognises a rolled-over register and checks the usage
// for plausibility against the meter's recent average and the portal's AMI
// thresholds. A read that fails that check is still stored, as "SUSPECT".
//
// A good read has an empty status; "SUSPECT" and "INVALID" reads are left out
// of the averages and of the search for the previous read (a NULL status
// matches neither side).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "database/database.h"
#include "database/meters.h"

namespace date { class time_zone; }

namespace vorla::database {

inline constexpr std::string_view kReadSuspect = "SUSPECT";
inline constexpr std::string_view kReadInvalid = "INVALID";

struct MeterRead {
  int64_t Uniq = 0;                   // read only
  std::string Portal;
  std::string Account;
  std::string LocID;
  std::string MeterName;              // as an imported file names it; not stored
  std::string SerialNumber;
  Time BillingTimestamp = ZeroTime();
  double Multiplier = 0;              // stored, never applied to the registers
  double Reading = 0;                 // JSON only
  double Usage = 0;                   // Wh since the previous good read; stored as usagediff
  std::string DeviceID;
  std::string Source;
  std::string Status;                 // "", "SUSPECT" or "INVALID"
  int64_t TimezoneIndex = 0;          // read only
  Time LastMod = ZeroTime();          // read only
  double SumForwardActive = 0;        // Wh
  double SumReverseActive = 0;        // Wh
  double SumForwardReactive = 0;      // varh
  double SumReverseReactive = 0;      // varh
  int64_t UsageDiff = 0;              // usagediff as read back
  int64_t TOUBucket1Wh = 0;           // toubucket1wh as read back
  int64_t DemandPeakW = 0;            // read only
  int64_t Estimate = 0;               // column est, read only
  std::optional<std::string> XML;     // read only
  std::string MeterState;             // switch state that came with the read; not stored
};
using MeterReads = std::vector<MeterRead>;

// JSON form: keys in field order; uniq, portal, serialnumber, datetime and
// lastmod always written, every other key left out when empty or 0 (xml when
// absent). Times in RFC 3339 with the offset of zone (nullptr: UTC), the zero
// time as 0001-01-01T00:00:00Z.
nlohmann::ordered_json ToJSON(const MeterRead& r, const date::time_zone* zone);
// A JSON array of the reads (an empty list gives an empty array; a reply that
// must show "no reads" as null decides that itself).
nlohmann::ordered_json ToJSON(const MeterReads& reads, const date::time_zone* zone);

// FromJSON decodes one JSON object in that form into r: only the keys present
// change r, so defaults set beforehand stay when the object leaves them out.
// Keys match exactly or else without regard to case; unknown keys and null
// values are ignored; datetime and lastmod are RFC 3339 text; a wrong type
// (text for a number, a fraction or out-of-range number for an integer) fails
// the whole object and names the key.
Status FromJSON(const nlohmann::json& j, MeterRead& r);

// Log form: uniq, portal, account, locid, metername, serialnumber,
// billingtimestamp, multiplier, deviceid, source, status, timezoneindex, the
// four registers, usagediff, toubucket1wh, demandpeakw, estimate, meterstate.
nlohmann::ordered_json LogObject(const MeterRead& r);
nlohmann::ordered_json LogArray(const MeterReads& reads);

// InsertMeterRead stores one read, changing it in place: an empty Portal takes
// the portal that owns the serial number; SumForwardActive is rounded to whole
// Wh (halves away from zero); Usage becomes the register minus the previous
// good read's register (0 without one; a register of 0 or less keeps the
// caller's Usage), with a 6-digit-or-longer register that went backwards taken
// as rolled over; Status becomes "SUSPECT" when the usage is implausible. A
// read that is not newer than every stored read of its portal and serial
// number is not stored, without error; a read with the same serial number and
// billing time as a stored one is skipped by the table's unique key. The
// thresholds come from ctx.cfg's AmiConfig entry of the read's portal (none:
// the check is off). Errors: the previous-read lookup's (other than finding
// none) and the insert's, unwrapped.
Status InsertMeterRead(const Context& ctx, Database& db, MeterRead& read);

// MeterReadWriter stores a run of reads on one handle (an import's
// transaction) exactly as InsertMeterRead would, one after the other, but in
// fewer round trips: a read's row may be held back and stored later together
// with others. A held row is never missing from a lookup that could see it:
// before a read's lookups, the held rows are stored whenever one of them has a
// serial number the database might take for the read's. Flush stores the
// held rows; rows still held when the writer goes are never stored (so after
// a failure the transaction is rolled back). After a failed Insert or Flush
// the held rows are dropped. Threads may share a writer: it takes one read at
// a time. The handle must outlive the writer.
//
// On a transaction with a repeatable-read snapshot the writer also keeps what
// it knows of each meter (its newest stored read, its newest good read and
// its good reads of the last seven days), loaded once with two statements and
// carried through the meter's reads, so a read that comes after every stored
// read of its meter needs no lookup: the snapshot and the rows this writer
// stored are all a lookup could see. Whatever the carried state cannot answer
// exactly (a read not after every stored one, a serial number spelt two ways
// in the batch or outside printable ASCII, a read near the edge of the seven
// days, values the table would change, a row the table ignored) is looked up
// as before, and the meter's state is loaded again when it is next needed.
class MeterReadWriter {
 public:
  explicit MeterReadWriter(Database& db);
  ~MeterReadWriter();
  MeterReadWriter(const MeterReadWriter&) = delete;
  MeterReadWriter& operator=(const MeterReadWriter&) = delete;

  // As InsertMeterRead; an error may also be that of storing held rows.
  Status Insert(const Context& ctx, MeterRead& read);
  Status Flush(const Context& ctx);

  // How the reads so far were answered: from carried state, by a lookup, and
  // how often a meter's state was loaded.
  struct Counts {
    int64_t carried = 0;
    int64_t lookedUp = 0;
    int64_t loads = 0;
  };
  Counts counts();
  // With check on, every read answered from carried state is also looked up
  // (after storing the held rows) and a difference fails the read with
  // "carried read state differs from the lookup: ...". For tests.
  void SetCheck(bool on);

 private:
  struct Carry;
  friend Status insertMeterRead(const Context& ctx, Database& db, MeterRead& read, MeterReadWriter* w);
  Status beforeLookup(const Context& ctx, const std::string& serial);
  Status hold(const Context& ctx, const MeterRead& read);
  Status flushHeld(const Context& ctx);
  void dropAll();

  Database& db_;
  std::mutex mu_;                    // one read at a time
  std::vector<Value> held_;          // the held rows' values, row after row
  size_t heldRows_ = 0;
  std::unordered_set<std::string> heldKeys_;  // their serial numbers, folded
  bool heldUnfolded_ = false;          // a held serial number that does not fold

  std::unique_ptr<Carry> carry_;     // the meters' carried state
};

// InsertFirstRead stores a meter's first read as given: portal, account,
// locid, serialnumber, deviceid, source, billingtimestamp, multiplier,
// sumforwardactive and usagediff (from UsageDiff); no check, no rounding. The
// status takes the table's default, a good read. The insert's error is
// returned unwrapped.
Status InsertFirstRead(Database& db, const MeterRead& read);

// Every read of the meter's portal and serial number, in the order the
// database returns them. Errors: "failed to get all reads for meter: ...",
// "failed to parse meter read information: ..." (no partial list).
Result<MeterReads> GetAllMeterReads(Database& db, const Meter& meter);

// The same for the reads whose billing time lies in [from, to]. Errors:
// "failed to get list of meter reads for date range: ...", "failed to parse
// meter read information: ...".
Result<MeterReads> GetAllMeterReadsDateRange(Database& db, Time from, Time to, const Meter& meter);

// The highest value of a register of that many decimal digits (10^digits − 1).
double meterMaxRead(int digits);

}  // namespace vorla::database
