// Storing meter reads: the usage since the meter's previous good read, a
// rolled-over register, the plausibility check against the meter's recent
// average and the portal's AMI thresholds, and the batch writer of an import
// that carries each meter's read history from read to read. A read that fails
// the check is still stored, as "SUSPECT". The statements are those of
// database/meterreads.h.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "database/database.h"
#include "database/meterreads.h"

namespace vorla::meter {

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
// notNewer, when given, tells whether the read was passed over by that test.
Status InsertMeterRead(const Context& ctx, database::Database& db, database::MeterRead& read,
                       bool* notNewer = nullptr);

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
  explicit MeterReadWriter(database::Database& db);
  ~MeterReadWriter();
  MeterReadWriter(const MeterReadWriter&) = delete;
  MeterReadWriter& operator=(const MeterReadWriter&) = delete;

  // As InsertMeterRead; an error may also be that of storing held rows.
  // notNewer, when given, tells whether the read was passed over because a
  // stored read of its portal and meter is at or after it; such a read
  // answered from carried state keeps the usage and status it came with.
  Status Insert(const Context& ctx, database::MeterRead& read, bool* notNewer = nullptr);
  Status Flush(const Context& ctx);

  // Preload loads the carried state of the meters of the coming reads (the
  // portal of each is the one its reads go to) in a few statements for the
  // whole list, instead of two for each meter when its first read comes.
  void Preload(const Context& ctx, const std::vector<database::MeterKey>& keys);
  // EndBlock stores the held rows and forgets every meter's state, giving
  // its memory back; the next reads load it again.
  Status EndBlock(const Context& ctx);

  // How the reads so far were answered: from carried state, by a lookup, and
  // how often a meter's state was loaded.
  // Also the reads found not newer than a stored one, and the rows given
  // to the table and those it stored.
  struct Counts {
    int64_t carried = 0;
    int64_t lookedUp = 0;
    int64_t loads = 0;
    int64_t notNewer = 0;
    int64_t given = 0;
    int64_t stored = 0;
  };
  Counts counts();
  // With check on, every read answered from carried state is also looked up
  // (after storing the held rows) and a difference fails the read with
  // "carried read state differs from the lookup: ...". For tests.
  void SetCheck(bool on);

 private:
  struct Carry;
  friend Status insertMeterRead(const Context& ctx, database::Database& db, database::MeterRead& read,
                                MeterReadWriter* w, bool* notNewer);
  Status beforeLookup(const Context& ctx, const std::string& serial);
  Status hold(const Context& ctx, const database::MeterRead& read);
  Status flushHeld(const Context& ctx);
  void dropAll();

  database::Database& db_;
  std::mutex mu_;                             // one read at a time
  database::ReadRows held_;                   // the held rows
  std::unordered_set<std::string> heldKeys_;  // their serial numbers, folded
  bool heldUnfolded_ = false;                 // a held serial number that does not fold

  std::unique_ptr<Carry> carry_;  // the meters' carried state
};

// The highest value of a register of that many decimal digits (10^digits − 1).
double meterMaxRead(int digits);

}  // namespace vorla::meter
