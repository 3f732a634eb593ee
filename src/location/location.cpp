/*
 * Moves customers in and out of locations and holds the helpers and link rules that the meter
 * changes share. A move locks the location, then the meter it names, checks the rules on those
 * rows, writes the meter and the location, and queues the prepayment commands, all in one
 * transaction body. That body may run more than once, so whatever outlives it is set afresh on
 * each run. Life notes of a move are written after the commit, from the rows the body handed out.
 */
#include "location/location.h"

#include "clog/clog.h"
#include "database/customers.h"
#include "life/life.h"
#include "location/hooks.h"
#include "location/internal.h"
#include "systemusers/tenancy.h"

namespace vorla::location {

using database::kUnassigned;

namespace internal {

Status runTx(const Context& ctx, database::Pool& pool, std::string_view commitLog,
             const std::function<Error(const Error&)>& commitFailed,
             const std::function<Status(database::Tx&)>& body) {
  // WithTx reports here the step that failed, which decides below who logs the failure and whose
  // text the caller gets.
  database::TxStep step{};
  auto st = database::WithTx(ctx, pool, body, &step);
  if (st) return st;
  auto log = clog::Get(&ctx);
  switch (step) {
    case database::TxStep::Begin:
      log.Error("failed to start database transaction", {{"error", st.error().msg}});
      return st;
    // The body has already worded its own error, so nothing is added or logged here.
    case database::TxStep::Body:
      return st;
    case database::TxStep::Commit:
      break;
  }
  // Only a failed commit gets this far. The body has then run to its end, so commitFailed may use
  // text that the body set, as the meter changes do with their message.
  log.Error(commitLog, {{"error", st.error().msg}});
  return std::unexpected(commitFailed(st.error()));
}

Result<database::Meter> readMeter(const Context& ctx, database::Database& db, const std::string& serial) {
  auto m = database::GetMeter(ctx, db, serial, "");
  // The tenancy check needs a stored meter (Uniq not 0) and an acting user; a context without a
  // user reads meters of every portal. A failed read skips the check and is returned as it came.
  if (m && m->Uniq != 0 && ctx.user && !systemusers::CanActInPortal(ctx, m->Portal)) {
    return Fail("no meter found with serial number: " + serial + " or ID: ", ErrorKind::NotFound);
  }
  return m;
}

Status checkSamePortal(const database::Meter& m, const std::string& portal) {
  // A record with Uniq 0, such as the placeholder, belongs to no portal and passes.
  if (m.Uniq == 0 || m.Portal == portal) return {};
  return Fail("meter " + m.SerialNumber + " belongs to another portal", ErrorKind::InvalidInput);
}

}  // namespace internal

using internal::failAs;

// The first missing value decides the message: a meter lacking both wallet and server is reported
// for its wallet.
Status checkForStubMeter(const database::Meter& meter) {
  if (meter.SerialNumber == kUnassigned) return {};
  if (meter.AMIWallet.empty())
    return Fail("meter " + meter.SerialNumber + " does not have a valid wallet set", ErrorKind::Conflict);
  if (meter.Server.empty())
    return Fail("meter " + meter.SerialNumber + " does not have a valid server set", ErrorKind::Conflict);
  if (database::IsZero(meter.Created))
    return Fail("meter " + meter.SerialNumber + " does not have a valid created date", ErrorKind::Conflict);
  return {};
}

// Judges the rows as they stand before the change, so callers must call it before they overwrite
// any account, locid or serial number.
Status verifyLocMeter(LinkMode mode, const Location& loc, const database::Meter& meter) {
  if (mode == LinkMode::MoveOut || mode == LinkMode::MoveIn) {
    if (loc.SerialNumber != meter.SerialNumber && loc.LocID != meter.LocID && loc.Account != meter.Account)
      return Fail("location and meter records do not match or are out of sync", ErrorKind::Conflict);
  }
  switch (mode) {
    case LinkMode::MoveOut:
      // A repeated move-out ends here, before any write, note or command.
      if (loc.Account == kUnassigned) return Fail("location and meter already unassigned", ErrorKind::Conflict);
      return {};
    case LinkMode::MoveIn:
      // Only an empty location takes a customer; moving in the customer who is already there is
      // refused as well. A location without a meter passes, because the stub check lets the
      // placeholder through.
      if (loc.Account == kUnassigned) return checkForStubMeter(meter);
      return Fail("location and meter currently assigned to another account", ErrorKind::Conflict);
    case LinkMode::Remove:
      // The first test matters when the request itself names "unassigned": both serial numbers
      // would then be equal and the second test alone would let it pass.
      if (loc.SerialNumber == kUnassigned || loc.SerialNumber != meter.SerialNumber)
        return Fail("location either has no meter or has a different meter attached", ErrorKind::Conflict);
      return {};
    case LinkMode::Add:
      // Both sides must be free. With location L1 holding "unassigned" and meter M5 at
      // "unassigned", the stub check decides; if M5 still names L2, the add is a conflict.
      if (loc.SerialNumber == kUnassigned && meter.LocID == kUnassigned) return checkForStubMeter(meter);
      return Fail("location/meter already attached to another entity", ErrorKind::Conflict);
  }
  return {};
}

Result<Location> GetLocation(const Context& ctx, database::Database& db, const std::string& portal,
                             const std::string& locid) {
  auto log = clog::Get(&ctx);
  log.Debug("fetching location details for location", {{"portal", portal}, {"location", locid}});
  // A plain read without a row lock; a change that depends on the result must read the row again
  // for update.
  auto loc = database::GetLocationByID(db, portal, locid);
  if (!loc) {
    log.Error("failed looking up location", {{"portal", portal}, {"locid", locid}, {"error", loc.error().msg}});
    return Fail(loc.error(), "failed looking up location: ");
  }
  // The level is tested first so that the log object is not built when debug logging is off.
  if (log.Enabled(clog::Level::Debug)) log.Debug("location returned", {{"location", database::LogObject(*loc)}});
  return loc;
}

namespace {

// Records a life note of a committed move through the pool; a failure is logged only.
void recordMoveNote(const Context& ctx, database::Database& db, const std::string& portal, const std::string& account,
                    const std::string& locid, const std::string& serial, const std::string& event,
                    const std::string& login, std::string description) {
  auto log = clog::Get(&ctx);
  auto note = life::NewNote(portal, account, locid, serial, event);
  if (!note) {
    log.Error("failed to record life note", {{"error", note.error().msg}});
    return;
  }
  // NewNote sets the login to "system"; the acting user replaces it here.
  note->Login = login;
  note->Description = std::move(description);
  if (auto st = life::RecordLifeNote(ctx, db, *note); !st) {
    log.Error("failed to record life note", {{"life", life::LogObject(*note)}, {"error", st.error().msg}});
  }
}

// The location and its meter, read and locked for a move.
struct LocAndMeter {
  Location loc;
  database::Meter meter;
};

// The location comes first because only its row tells which meter to lock. Holding that row keeps
// the serial number from changing before the meter is locked and read.
Result<LocAndMeter> lockLocationAndMeter(const Context& ctx, database::Tx& tx, const std::string& portal,
                                         const std::string& locid) {
  auto loc = database::GetLocationByIDForUpdate(tx, portal, locid);
  if (!loc) return Fail(loc.error(), "failed looking up location " + locid + ": ");
  auto st = database::LockMeters(tx, {loc->SerialNumber});
  // A failed lock and a failed read share one path, so both get the same error prefix.
  Result<database::Meter> meter = st ? internal::readMeter(ctx, tx, loc->SerialNumber) : std::unexpected(st.error());
  if (!meter) return Fail(meter.error(), "failed looking up meter on location " + locid + ": ");
  auto log = clog::Get(&ctx);
  if (log.Enabled(clog::Level::Debug)) log.Debug("meter record returned", {{"meter", database::LogObject(*meter)}});
  return LocAndMeter{std::move(*loc), std::move(*meter)};
}

}  // namespace

Status MoveIn(const Context& ctx, const std::shared_ptr<database::Pool>& pool, const std::string& portal,
              const std::string& account, const systemusers::SystemUser& user, const std::string& locid) {
  auto log = clog::Get(&ctx);
  log.Info("moving customer into location/meter", {{"portal", portal}, {"account", account}, {"location", locid}});
  const std::string failed = "failed to move customer into location/meter";

  // Set as the last step of the body, so after a rerun it holds the rows of the run that
  // committed.
  LocAndMeter done;
  auto st = internal::runTx(
      ctx, *pool, "failed to commit database transaction", [&](const Error& e) { return failAs(failed, e).error(); },
      [&](database::Tx& tx) -> Status {
        auto lm = lockLocationAndMeter(ctx, tx, portal, locid);
        if (!lm) return std::unexpected(lm.error());
        auto customer = database::GetCustomer(ctx, tx, portal, account);
        if (!customer) return Fail(customer.error(), "failed looking up customer account " + account + ": ");
        // The check comes before the first assignment below, which would hide the old account from
        // it.
        if (auto v = verifyLocMeter(LinkMode::MoveIn, lm->loc, lm->meter); !v) return v;

        // The account is taken from the customer record, not the argument, which may be a contract
        // number.
        lm->meter.Account = customer->Account;
        // The placeholder is no meter of its own and must not be written; the location alone then
        // records the customer.
        if (lm->meter.SerialNumber != kUnassigned) {
          if (auto w = database::UpdateMeter(tx, lm->meter); !w) {
            log.Error("failed to add customer information to meter",
                      {{"meter", database::LogObject(lm->meter)}, {"error", w.error().msg}});
            return failAs(failed, w.error());
          }
        }
        lm->loc.Account = customer->Account;
        if (auto w = database::UpdateLocation(tx, lm->loc); !w) {
          log.Error("failed to add customer information to location",
                    {{"location", database::LogObject(lm->loc)}, {"error", w.error().msg}});
          return failAs(failed, w.error());
        }
        // The hook gets the meter with its new account already set. An error here undoes both
        // updates above.
        if (auto h = postMoveHooks(ctx, tx, pool, portal, LinkMode::MoveIn, lm->meter); !h)
          return failAs(failed, h.error());
        // The rows are moved out only now, since the hook still needed the meter.
        done = std::move(*lm);
        return {};
      });
  if (!st) return st;

  // The transaction has ended, so the note goes through the pool. Its failure leaves the move in
  // place and MoveIn still reports success.
  recordMoveNote(ctx, *pool, portal, done.loc.Account, done.loc.LocID, done.meter.SerialNumber, "in", user.Login,
                 "customer " + done.loc.Account + " moved into loc: " + done.loc.LocID +
                     "/meter: " + done.meter.SerialNumber);
  return {};
}

Status MoveOut(const Context& ctx, const std::shared_ptr<database::Pool>& pool, const std::string& portal,
               const std::string& locid, const systemusers::SystemUser& user) {
  auto log = clog::Get(&ctx);
  log.Debug("moving out customer from current loc/meter", {{"portal", portal}, {"location", locid}});
  const std::string failed = "failed to move customer out of location/meter";

  LocAndMeter done;
  // Kept apart from done, whose rows no longer name the customer once the accounts are cleared.
  std::string departing;
  auto st = internal::runTx(
      ctx, *pool, "failed to commit database transaction", [&](const Error& e) { return failAs(failed, e).error(); },
      [&](database::Tx& tx) -> Status {
        auto lm = lockLocationAndMeter(ctx, tx, portal, locid);
        if (!lm) return std::unexpected(lm.error());
        if (auto v = verifyLocMeter(LinkMode::MoveOut, lm->loc, lm->meter); !v) return v;

        // The customer leaving: the meter's account, or the location's when
        // there is no meter to tell.
        departing = lm->meter.Uniq != 0 ? lm->meter.Account : lm->loc.Account;
        lm->meter.Account = std::string(kUnassigned);
        // As in MoveIn, the placeholder is changed in memory only.
        if (lm->meter.SerialNumber != kUnassigned) {
          if (auto w = database::UpdateMeter(tx, lm->meter); !w) {
            log.Error("failed to remove customer information from meter",
                      {{"meter", database::LogObject(lm->meter)}, {"error", w.error().msg}});
            return failAs(failed, w.error());
          }
        }
        lm->loc.Account = std::string(kUnassigned);
        if (auto w = database::UpdateLocation(tx, lm->loc); !w) {
          log.Error("failed to remove customer information from location",
                    {{"location", database::LogObject(lm->loc)}, {"error", w.error().msg}});
          return failAs(failed, w.error());
        }
        // Both rows are written by now, so the commands are queued only for a move whose updates
        // succeeded.
        if (auto h = postMoveHooks(ctx, tx, pool, portal, LinkMode::MoveOut, lm->meter); !h)
          return failAs(failed, h.error());
        done = std::move(*lm);
        return {};
      });
  if (!st) return st;

  const std::string description = "customer " + departing + " moved out of loc: " + done.loc.LocID +
                                  "/meter: " + done.meter.SerialNumber;
  // One note goes under the customer and one under the place. If C7 leaves location L2 with meter
  // M9, the first has account C7 and "unassigned" for location and meter; both carry the text
  // "customer C7 moved out of loc: L2/meter: M9".
  recordMoveNote(ctx, *pool, portal, departing, std::string(kUnassigned), std::string(kUnassigned), "out",
                 user.Login, description);
  // The counterpart for the place: account "unassigned", location L2 and meter M9 in the same
  // example. Each note is recorded on its own, so one failing does not stop the other.
  recordMoveNote(ctx, *pool, portal, std::string(kUnassigned), done.loc.LocID, done.meter.SerialNumber, "out",
                 user.Login, description);
  return {};
}

}  // namespace vorla::location
