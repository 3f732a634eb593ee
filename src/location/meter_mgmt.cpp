// Installing, removing and swapping the meter of a location.
#include "clog/clog.h"
#include "database/locations.h"
#include "database/meters.h"
#include "life/life.h"
#include "location/hooks.h"
#include "location/internal.h"
#include "location/location.h"

namespace vorla::location {

using database::kUnassigned;
using internal::failAs;

// An ordered object, so the keys keep the order written here, starting with portal.
nlohmann::ordered_json ToJSON(const Meter& m) {
  return {{"portal", m.Portal},     {"loc_id", m.LocID},           {"serial_number", m.SerialNumber},
          {"seal", m.Seal},         {"installed_by", m.InstalledBy}, {"life_note", m.LifeNote}};
}

namespace {

// A note of the change, written by the user; an empty event stands for none.
life::Life makeNote(const systemusers::SystemUser& user, const std::string& portal, const std::string& account,
                    const std::string& locid, const std::string& serial, const std::string& event,
                    std::string description) {
  auto note = life::NewNote(portal, account, locid, serial, event);
  // The empty note has an empty LifeEvent, which the recording helpers below skip without an
  // error.
  if (!note) return life::Life{};  // only for an empty portal, which the endpoints refuse
  note->Login = user.Login;
  note->Description = std::move(description);
  return *note;
}

// The "seal" note, when both the seal and its fitter are named.
life::Life sealNote(const systemusers::SystemUser& user, const Meter& req, const std::string& account,
                    const std::string& locid, const std::string& serial) {
  // A seal without a fitter, or a fitter without a seal, gives the empty note and so no record.
  if (req.Seal.empty() || req.InstalledBy.empty()) return life::Life{};
  return makeNote(user, req.Portal, account, locid, serial, "seal", "Seal: " + req.Seal + " by: " + req.InstalledBy);
}

// Records a location note inside the transaction.
Status recordLocationNote(const Context& ctx, database::Tx& tx, const life::Life& note) {
  // Lets callers pass the result of sealNote straight in, whether or not there was a seal to note.
  if (note.LifeEvent.empty()) return {};
  // Writing through tx ties the note to the change: returning the error makes the caller roll
  // back, so a change is not kept without its note.
  if (auto st = life::RecordLifeNote(ctx, tx, note); !st) {
    clog::Get(&ctx).Error("failed to record location update life note",
                          {{"life", life::LogObject(note)}, {"error", st.error().msg}});
    return st;
  }
  return {};
}

// updateMeter writes the meter and then its note, if any, in the
// transaction; on failure the caller's transaction rolls back.
Status updateMeter(const Context& ctx, database::Tx& tx, const database::Meter& m, const life::Life& note) {
  auto log = clog::Get(&ctx);
  if (auto st = database::UpdateMeter(tx, m); !st) {
    log.Error("failed to update meter account and location information",
              {{"meter", database::LogObject(m)}, {"error", st.error().msg}});
    return st;
  }
  // AddMeter passes an empty note here because its "install" note goes with the location instead.
  if (note.LifeEvent.empty()) return {};
  if (auto st = life::RecordLifeNote(ctx, tx, note); !st) {
    log.Error("failed to record meter update life note", {{"life", life::LogObject(note)}, {"error", st.error().msg}});
    return st;
  }
  return {};
}

// updateLocation writes the location and then its note, if any.
Status updateLocation(const Context& ctx, database::Tx& tx, const database::Location& l, const life::Life& note) {
  if (auto st = database::UpdateLocation(tx, l); !st) {
    clog::Get(&ctx).Error("failed to update location information",
                          {{"location", database::LogObject(l)}, {"error", st.error().msg}});
    return st;
  }
  // The note follows the location row, so a failed update returns before any note is attempted.
  return recordLocationNote(ctx, tx, note);
}

// The location of the request and the meter it names, read under locks.
struct Target {
  database::Location loc;
  database::Meter meter;
};

// Unlike the lock step of a move, the meter here is the one the request names, not the one on the
// location. The two may differ, and the link rules must settle that before anything is written.
Result<Target> lockTarget(const Context& ctx, database::Tx& tx, const Meter& req) {
  auto log = clog::Get(&ctx);
  auto loc = database::GetLocationByIDForUpdate(tx, req.Portal, req.LocID);
  if (!loc) {
    log.Error("failed looking up location information", {{"location_id", req.LocID}, {"error", loc.error().msg}});
    return Fail(loc.error(), "failed looking up location " + req.LocID + ": ");
  }
  // The meter is locked before it is read, so the values checked and written back are those no
  // other change can alter until this transaction ends.
  auto st = database::LockMeters(tx, {req.SerialNumber});
  // A failed lock is carried on as if the read had failed, and is logged and worded once below.
  Result<database::Meter> meter = st ? internal::readMeter(ctx, tx, req.SerialNumber) : std::unexpected(st.error());
  if (!meter) {
    log.Error("failed looking up meter information", {{"serial_number", req.SerialNumber}, {"error", meter.error().msg}});
    return Fail(meter.error(), "failed looking up meter " + req.SerialNumber + ": ");
  }
  return Target{std::move(*loc), std::move(*meter)};
}

// Adds only the log entry with both rows; the rule's own error goes back unchanged, so the caller
// sees which rule refused.
Status validate(const Context& ctx, LinkMode mode, const Target& t) {
  auto st = verifyLocMeter(mode, t.loc, t.meter);
  if (!st) {
    clog::Get(&ctx).Error("validation of location and meter information failed",
                          {{"location", database::LogObject(t.loc)},
                           {"meter", database::LogObject(t.meter)},
                           {"error", st.error().msg}});
  }
  return st;
}

}  // namespace

Status AddMeter(const Context& ctx, const std::shared_ptr<database::Pool>& pool, const systemusers::SystemUser& user,
                const Meter& req) {
  auto log = clog::Get(&ctx);
  log.Debug("adding meter to location and account", {{"loc_id", req.LocID}, {"serial_number", req.SerialNumber}});

  // Filled in by the body once the rows are known and checked. The commit handler reads it by
  // reference, after a body that succeeded, so it names the location and account of that run.
  std::string failed;
  auto st = internal::runTx(
      ctx, *pool, "failed to commit transaction", [&](const Error& e) { return failAs(failed, e).error(); },
      [&](database::Tx& tx) -> Status {
        auto t = lockTarget(ctx, tx, req);
        if (!t) return std::unexpected(t.error());
        // A meter of another portal is refused even when the user may act in both. This runs
        // before the link rules, so the portal mismatch is the error reported.
        if (auto p = internal::checkSamePortal(t->meter, req.Portal); !p) return p;
        if (auto v = validate(ctx, LinkMode::Add, *t); !v) return v;
        if (log.Enabled(clog::Level::Debug)) {
          log.Debug("adding meter to location and account",
                    {{"meter", database::LogObject(t->meter)}, {"location", database::LogObject(t->loc)}});
        }
        auto& loc = t->loc;
        auto& meter = t->meter;
        failed = "failed to add meter to location " + loc.LocID + " and account " + loc.Account;

        // The meter takes the location's account as it is, so adding to an empty location leaves
        // the meter with "unassigned" as its account.
        meter.Account = loc.Account;
        meter.LocID = loc.LocID;
        // failAs replaces the text but keeps the database code, so a deadlock in this write can
        // still be recognised and the body run again.
        if (auto w = updateMeter(ctx, tx, meter, life::Life{}); !w) return failAs(failed, w.error());

        // The second half of the link: the meter row already points at the location, and now the
        // location points back. Either failure rolls back both.
        loc.SerialNumber = meter.SerialNumber;
        auto install = makeNote(user, req.Portal, loc.Account, loc.LocID, meter.SerialNumber, "install",
                                "Meter Installed: " + req.LifeNote);
        if (auto w = updateLocation(ctx, tx, loc, install); !w) return failAs(failed, w.error());

        // The seal lives only in this note when a meter is added; the location's SecuritySeal is
        // not touched here.
        auto seal = sealNote(user, req, loc.Account, loc.LocID, meter.SerialNumber);
        if (auto w = recordLocationNote(ctx, tx, seal); !w) return failAs(failed, w.error());
        // Comes after every row and note is written, and receives the meter with its new account
        // and location.
        if (auto h = postMoveHooks(ctx, tx, pool, req.Portal, LinkMode::Add, meter); !h)
          return failAs(failed, h.error());
        return {};
      });
  if (!st) return st;

  return {};
}

Status RemoveMeter(const Context& ctx, const std::shared_ptr<database::Pool>& pool,
                   const systemusers::SystemUser& user, const Meter& req) {
  auto log = clog::Get(&ctx);
  log.Debug("removing meter from location and account", {{"loc_id", req.LocID}, {"serial_number", req.SerialNumber}});

  // Same arrangement as in AddMeter: set inside the body, read by the commit handler.
  std::string failed;
  auto st = internal::runTx(
      ctx, *pool, "failed to commit transaction", [&](const Error& e) { return failAs(failed, e).error(); },
      [&](database::Tx& tx) -> Status {
        auto t = lockTarget(ctx, tx, req);
        if (!t) return std::unexpected(t.error());
        // Ensures that the named meter is the one on the location, so clearing both rows below
        // cannot detach a meter installed elsewhere.
        if (auto v = validate(ctx, LinkMode::Remove, *t); !v) return v;
        auto& loc = t->loc;
        auto& meter = t->meter;
        // Built from the meter's serial number, which stays intact; the location's is overwritten
        // just below.
        failed = "failed to remove meter " + meter.SerialNumber + " from location " + loc.LocID;

        if (log.Enabled(clog::Level::Debug)) log.Debug("updating location information", {{"location", database::LogObject(loc)}});
        loc.SerialNumber = std::string(kUnassigned);
        // The request's seal replaces the stored one even when it is empty, which clears it.
        loc.SecuritySeal = req.Seal;
        // No note goes with the location; the "remove" note is written with the meter further
        // down.
        if (auto w = updateLocation(ctx, tx, loc, life::Life{}); !w) return failAs(failed, w.error());

        if (log.Enabled(clog::Level::Debug)) log.Debug("updating meter information", {{"meter", database::LogObject(meter)}});
        // The account is cleared on the meter alone. The location keeps its own, so the customer
        // stays and a later add hands the account to the next meter.
        meter.Account = std::string(kUnassigned);
        meter.LocID = std::string(kUnassigned);
        // The note takes account and locid from the location, since the meter's own now read
        // "unassigned".
        auto remove = makeNote(user, req.Portal, loc.Account, loc.LocID, meter.SerialNumber, "remove",
                               "Meter Removed: " + req.LifeNote);
        if (auto w = updateMeter(ctx, tx, meter, remove); !w)
          return failAs("failed to remove meter from location " + loc.LocID + " and account " + loc.Account,
                        w.error());

        // The serial number is that of the meter taken off, while the seal is the one left on the
        // location.
        auto seal = sealNote(user, req, loc.Account, loc.LocID, meter.SerialNumber);
        if (auto w = recordLocationNote(ctx, tx, seal); !w) return failAs(failed, w.error());
        // Remove is answered with the withdrawal command, for a prepayment meter only.
        if (auto h = postMoveHooks(ctx, tx, pool, req.Portal, LinkMode::Remove, meter); !h)
          return failAs(failed, h.error());
        return {};
      });
  if (!st) return st;

  return {};
}

Status SwapMeter(const Context& ctx, const std::shared_ptr<database::Pool>& pool, const systemusers::SystemUser& user,
                 const Meter& req) {
  auto log = clog::Get(&ctx);
  log.Info("preforming a meter swap", {{"loc_id", req.LocID}, {"serial_number", req.SerialNumber}});

  std::string failed;
  auto st = internal::runTx(
      ctx, *pool, "failed to commit transaction", [&](const Error& e) { return failAs(failed, e).error(); },
      [&](database::Tx& tx) -> Status {
        // The location is read on its own first, because its serial number names the old meter and
        // both meters must be known before either is locked.
        auto l = database::GetLocationByIDForUpdate(tx, req.Portal, req.LocID);
        if (!l) return Fail(l.error(), "failed looking up location " + req.LocID + ", error: ");
        auto& loc = *l;
        // With no meter on the location there is nothing to swap out: that is an add.
        if (loc.SerialNumber == kUnassigned || loc.SerialNumber.empty())
          return Fail("location " + req.LocID + " has no meter to swap, add one instead", ErrorKind::Conflict);
        // Both meters are locked in one call, which takes them in a fixed order. Two swaps naming
        // the same pair the opposite way round then wait in turn instead of each holding one and
        // waiting for the other.
        if (auto k = database::LockMeters(tx, {loc.SerialNumber, req.SerialNumber}); !k)
          return Fail(k.error(), "failed to find meter currently attached to location " + req.LocID + ", error: ");

        // Read after the lock, so the tariff copied below and the links tested are current.
        auto oldMeter = internal::readMeter(ctx, tx, loc.SerialNumber);
        if (!oldMeter)
          return Fail(oldMeter.error(), "failed to find meter currently attached to location " + req.LocID + ", error: ");
        auto newMeter = internal::readMeter(ctx, tx, req.SerialNumber);
        if (!newMeter)
          return Fail(newMeter.error(),
                      "failed to find new meter to swap for current meter on location " + req.LocID + ": ");
        if (log.Enabled(clog::Level::Debug)) log.Debug("new meter record", {{"meter", database::LogObject(*newMeter)}});
        // A swap does not go through verifyLocMeter, so the portal, the stub values and the free
        // state of the new meter are each checked here.
        if (auto p = internal::checkSamePortal(*newMeter, req.Portal); !p) return p;
        if (auto c = checkForStubMeter(*newMeter); !c) return c;
        // Tested before the attachment check: the meter already on this location would fail that
        // one too, with a less exact message.
        if (newMeter->SerialNumber == oldMeter->SerialNumber)
          return Fail("meter " + newMeter->SerialNumber + " is same meter already on location", ErrorKind::Conflict);
        // The new meter must be free on both sides; an account or a location alone is enough to
        // refuse it.
        if (newMeter->Account != kUnassigned || newMeter->LocID != kUnassigned)
          return Fail("meter " + newMeter->SerialNumber + " still attached to a location or an account",
                      ErrorKind::Conflict);

        // Set only after the checks, whose errors go back with their own text; the writes below
        // use this one.
        failed = "failed to perform meter swap from meter " + oldMeter->SerialNumber + " to meter " +
                 newMeter->SerialNumber;

        // Logged before the links are cleared, so the entry still shows where the meter was.
        if (log.Enabled(clog::Level::Info)) log.Info("moving out old meter", {{"meter", database::LogObject(*oldMeter)}});
        oldMeter->Account = std::string(kUnassigned);
        oldMeter->LocID = std::string(kUnassigned);
        // The old meter's tariff wins over the location's. With T2 on the old meter and T1 on the
        // location, the location becomes T2 here and the new meter gets T2 from it below. This
        // line must therefore stay ahead of that copy.
        loc.Tariff = oldMeter->Tariff;
        auto remove = makeNote(user, req.Portal, loc.Account, loc.LocID, oldMeter->SerialNumber, "remove",
                               "Meter Removed: " + req.LifeNote);
        // The old meter is released with its "remove" note before the new one is attached; a later
        // failure rolls this back as well.
        if (auto w = updateMeter(ctx, tx, *oldMeter, remove); !w) return failAs(failed, w.error());

        if (log.Enabled(clog::Level::Info)) log.Info("moving in new meter", {{"meter", database::LogObject(*newMeter)}});
        loc.SerialNumber = newMeter->SerialNumber;
        // As on removal, an empty seal in the request clears the stored one.
        loc.SecuritySeal = req.Seal;
        newMeter->LocID = loc.LocID;
        // The location's account was never cleared, so the customer passes to the new meter
        // without a move-out or move-in of their own.
        newMeter->Account = loc.Account;
        newMeter->Tariff = loc.Tariff;
        // The subtariff comes from the location itself; the old meter's is not consulted.
        newMeter->Subtariff = loc.Subtariff;
        auto install = makeNote(user, req.Portal, loc.Account, loc.LocID, newMeter->SerialNumber, "install",
                                "Meter Installed: " + req.LifeNote);
        if (auto w = updateMeter(ctx, tx, *newMeter, install); !w) return failAs(failed, w.error());

        auto seal = sealNote(user, req, loc.Account, loc.LocID, newMeter->SerialNumber);
        // One write stores the new serial number, seal and tariff together. The "install" and
        // "remove" notes went with their meters, so only the seal note is left for the location.
        if (auto w = updateLocation(ctx, tx, loc, seal); !w) return failAs(failed, w.error());
        // The hook treats MoveOut like Remove and MoveIn like Add, so these modes give the same
        // commands. The old meter's withdrawal is queued before the new meter's enrolment.
        if (auto h = postMoveHooks(ctx, tx, pool, req.Portal, LinkMode::MoveOut, *oldMeter); !h)
          return failAs(failed, h.error());
        // Only the new meter gets an enrolment and a stored credit. If that credit cannot be
        // stored, the whole swap rolls back and the old meter stays in place.
        if (auto h = postMoveHooks(ctx, tx, pool, req.Portal, LinkMode::MoveIn, *newMeter); !h)
          return failAs(failed, h.error());
        return {};
      });
  if (!st) return st;

  return {};
}

}  // namespace vorla::location
