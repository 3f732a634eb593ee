/*
 * Changes a meter's com type and, for a switch between the two MultiSpeak types, queues the
 * prepayment commands that belong to it. Both entry points, one with its own transaction and one
 * inside a caller's, go through updateComType and then postComTypeSwitch, so the meter record is
 * written before any command row. Enrolling also stores a delayed credit row, which an immediate
 * task or the polling loop later claims and passes to sendCmd. The database carries the shared
 * state: a queue row precedes each line to the connector, and the claim on a credit row decides
 * which sender handles it.
 */
#include "meter/coms.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "clog/clog.h"
#include "common/tasks.h"
#include "config/config.h"
#include "connector/connector.h"
#include "database/comtypes.h"
#include "database/customers.h"
#include "database/mq.h"
#include "database/setcredits.h"
#include "database/wallets.h"
#include "life/life.h"
#include "meter/meter.h"
#include "systemusers/systemuser.h"
#include "systemusers/tenancy.h"

namespace vorla::meter {

Status EachMeterWithCom(const Context& ctx, database::Database& db, const std::string& portal,
                        const std::string& com, const std::function<Status(const MeterCom&)>& fn) {
  auto log = clog::Get(&ctx);
  log.Debug("fetching all meters and com types", {{"portal", portal}});
  bool listed = true;  // false: fn stopped the listing
  // One object is refilled for each matching row, so fn must copy whatever it wants to keep beyond
  // its own call.
  MeterCom m;
  auto st = database::EachMeterCom(ctx, db, portal, [&](std::string serial, std::string meterCom) -> Status {
    if (com != kAllComs && meterCom != com) return {};
    m.SerialNumber = std::move(serial);
    m.ComType = std::move(meterCom);
    auto sent = fn(m);
    // Remembers whether an error came from fn. Such an error ends the listing but is the caller's
    // own business, so it is returned without being logged below as a failed listing.
    listed = sent.has_value();
    return sent;
  });
  if (!st && listed) {
    log.Error("failed fetching list of meters for portal", {{"portal", portal}, {"error", st.error().msg}});
  }
  return st;
}

// Writes cu.meter as it stands, so the caller must already have put the new type into
// cu.meter.Com; cu.newCT is used only in the error text.
Status updateComType(const Context& ctx, database::Tx& tx, const comUpdate& cu) {
  if (auto st = database::UpdateMeter(tx, cu.meter); !st) {
    clog::Get(&ctx).Error("failed to update meter record",
                          {{"serial_number", cu.meter.SerialNumber}, {"error", st.error().msg}});
    return Fail("failed to update com-type for meter " + cu.meter.SerialNumber + " to " + cu.newCT);
  }
  return {};
}

Result<Data> UpdateMeterComType(const Context& ctx, const std::shared_ptr<database::Pool>& pool,
                                const std::string& portal, const std::string& serial,
                                const systemusers::SystemUser& user, const std::string& comType) {
  auto log = clog::Get(&ctx);
  log.Debug("fetching list of supported com-types");
  auto coms = database::GetAllComs(*pool);
  if (!coms) {
    log.Error("failed fetching list of supported com-types", {{"error", coms.error().msg}});
    return Fail("failed fetching list of supported com-types", ErrorKind::InvalidInput);
  }
  // Compares against the Com field of each listed entry, not the map key, and the match is exact,
  // including case.
  if (!std::ranges::any_of(*coms, [&](const auto& kv) { return kv.second.Com == comType; }))
    return Fail("invalid or unsupported com-type: " + comType, ErrorKind::InvalidInput);

  auto m = database::GetMeter(ctx, *pool, serial, "");
  // A context without a user skips this tenancy check; the portal comparison further down still
  // applies to it.
  if (m && ctx.user && !systemusers::CanActInPortal(ctx, m->Portal)) {
    // Another tenant's meter is answered exactly as a missing one.
    m = Fail("no meter found with serial number: " + serial + " or ID: ", ErrorKind::NotFound);
  }
  if (!m) {
    log.Error("failed to fetch meter information", {{"serial_number", serial}, {"error", m.error().msg}});
    return Fail("failed fetching information for meter " + serial, ErrorKind::InvalidInput);
  }
  // Customer look-ups, notes and queue rows of the change are filed under the
  // meter's own portal: a user who may act in every portal (the system user,
  // a user of portal "*") naming another portal is refused, not obeyed.
  if (m->Portal != portal) {
    log.Error("meter belongs to another portal", {{"serial_number", serial}, {"portal", portal}});
    return Fail("meter " + serial + " belongs to another portal", ErrorKind::InvalidInput);
  }
  // Returning before the transaction means that repeating a switch neither enrols the meter again
  // nor adds a second credit or life note.
  if (m->Com == comType) {
    log.Info("new com-type matches current com-type, not updating", {{"current_ct", m->Com}, {"new_ct", comType}});
    return Data{};
  }
  log.Debug("updating com-type for meter", {{"meter", database::LogObject(*m)}});
  // The old type is copied before Com is overwritten on the next line. postComTypeSwitch needs
  // both ends of the switch to choose the commands, and the life note names both.
  comUpdate cu{.meter = *m, .portal = portal, .oldCT = m->Com, .newCT = comType};
  cu.meter.Com = comType;

  database::TxStep step{};
  // The commands and the delayed credit of the switch are stored with it;
  // their lines go out after the commit.
  auto st = database::WithTx(
      ctx, *pool,
      [&](database::Tx& tx) -> Status {
        // An error from either step fails the body, so the record and the rows of its commands are
        // stored together or not at all.
        if (auto s = updateComType(ctx, tx, cu); !s) return s;
        return postComTypeSwitch(ctx, tx, pool, portal, cu.oldCT, cu.meter);
      },
      &step);
  if (!st) {
    // The failing step decides the error kind: a failure in the body is reported as InvalidInput,
    // while one at begin or commit keeps Fail's default kind.
    switch (step) {
      case database::TxStep::Begin:
        log.Error("could not start database transaction", {{"error", st.error().msg}});
        return Fail(st.error().msg);
      case database::TxStep::Body:
        return Fail(st.error().msg, ErrorKind::InvalidInput);
      case database::TxStep::Commit:
        break;
    }
    log.Error("failed committing the transaction", {{"error", st.error().msg}});
    return Fail("failed committing the transaction: " + st.error().msg);
  }

  // The switch is stored: what follows neither undoes it nor changes the reply.
  if (auto note = life::NewNote(portal, cu.meter.Account, cu.meter.LocID, cu.meter.SerialNumber, "comchange")) {
    note->Login = user.Login;
    note->Description = "com-type for meter changed from " + cu.oldCT + " to " + cu.newCT;
    if (auto st = life::RecordLifeNote(ctx.Detached(), *pool, *note); !st)
      log.Warn("failed to record life note", {{"error", st.error().msg}});
  } else {
    log.Warn("failed to record life note", {{"error", note.error().msg}});
  }

  Data data;
  data.Meters.push_back(MeterCom{cu.meter.SerialNumber, cu.newCT});
  return data;
}

// Unlike UpdateMeterComType, this does not stop when the meter already has the type: the record is
// written again, but postComTypeSwitch finds no matching pair and sends nothing. The meter's own
// portal is used throughout, and the work is done on a copy of the caller's record.
Status TrinityUpdateCom(const Context& ctx, database::Tx& tx, const std::string& comType,
                        const database::Meter& meter) {
  if (!database::ValidateComTypeTx(tx, comType)) return Fail(comType + " is not a valid com-type", ErrorKind::InvalidInput);
  comUpdate cu{.meter = meter, .portal = meter.Portal, .oldCT = meter.Com, .newCT = comType};
  cu.meter.Com = comType;
  if (auto st = updateComType(ctx, tx, cu); !st) return st;
  return postComTypeSwitch(ctx, tx, tx.OwnerPool(), cu.portal, cu.oldCT, cu.meter);
}

// Only the two directions between MultiSpeak and MultiSpeak_MLPP lead to commands; a switch from
// MultiSpeak to a third type, for example, returns success with nothing queued.
Status postComTypeSwitch(const Context& ctx, database::Database& db, const std::shared_ptr<database::Pool>& pool,
                         const std::string& portal, const std::string& oldCT, const database::Meter& meter) {
  auto log = clog::Get(&ctx);
  if (oldCT == kComMultiSpeak && meter.Com == kComMLPP) {
    log.Debug("enrolling meter into meter level PrePaid", {{"sn", meter.SerialNumber}});
    // A failed queue row is logged; the meter is enrolled by the next switch.
    (void)sendCmd(ctx, db, portal, connector::kEnrollPPM, meter);
    // The credit follows the enrolment only once the switch is stored.
    return ScheduleSetCredit(ctx, db, pool, portal, meter);
  }
  if (oldCT == kComMLPP && meter.Com == kComMultiSpeak) {
    log.Debug("unenrolling meter from meter level PrePaid", {{"sn", meter.SerialNumber}});
    // The meter already carries MultiSpeak here, and sendCmd takes the pipe from meter.Com.
    // Without this copy set back to the old type, the unenrolment would go down the wrong pipe.
    auto viaMLPP = meter;
    viaMLPP.Com = std::string(kComMLPP);
    (void)sendCmd(ctx, db, portal, connector::kUnenrollPPM, viaMLPP);
  }
  return {};
}

Status sendCmd(const Context& ctx, database::Database& db, const std::string& portal, std::string_view cmd,
               const database::Meter& meter) {
  auto log = clog::Get(&ctx);
  auto req = connector::New();
  req.AddMeter(meter);
  req.Cmd = std::string(cmd);
  if (log.Enabled(clog::Level::Debug)) log.Debug("request to send to connector", {{"req", connector::LogObject(req)}});

  // The balance is read now, when the command is queued, not when a delayed credit was stored, so
  // purchases made during the delay are included.
  if (cmd == connector::kSetCredit) {
    auto customer = database::GetCustomer(ctx, db, portal, meter.Account);
    if (customer) {
      auto wallet = database::GetUnitWalletOfCustomer(ctx, db, *customer, meter.Units);
      if (!wallet) {
        log.Error("failed reading unit wallet, SETCREDIT not sent",
                  {{"serial_number", meter.SerialNumber}, {"error", wallet.error().msg}});
        return std::unexpected(wallet.error());
      }
      req.Units = static_cast<float>(wallet->Balance);
    } else if (customer.error().kind != ErrorKind::NotFound) {
      // Only NotFound may fall through to sending. Any other error leaves the balance unknown and
      // has to stop the command.
      log.Error("failed looking up customer, SETCREDIT not sent",
                {{"serial_number", meter.SerialNumber}, {"error", customer.error().msg}});
      return std::unexpected(customer.error());
    }
    // Every credit sent to a meter leaves a "unit-adjustment" note, whoever
    // sends it: this one sender serves the com-type change and the location
    // hooks (install, move-in, swap) alike, so a credit after a move-in shows
    // in the meter's history the same way as one after a com-type change.
    if (auto note = life::NewNote(portal, meter.Account, meter.LocID, meter.SerialNumber, "unit-adjustment")) {
      // Large enough for any float: the greatest has 39 digits before the point, which with sign,
      // point, six decimals and terminator makes 48 characters. The note shows the value after
      // narrowing to float, so a balance of 1234567.89 is noted as 1234567.875000.
      char units[64];
      std::snprintf(units, sizeof units, "%.6f", static_cast<double>(req.Units));
      note->Description = std::string("SETCREDIT ") + units + " units sent to meter " + meter.SerialNumber;
      (void)life::RecordLifeNote(ctx, db, *note);
    }
  }

  // The row must exist before the line goes out, because a call-back is accepted only for a
  // request with an open row. If it cannot be written, no send is registered.
  if (auto st = database::AddToMQ(ctx, db, req, meter); !st) {
    log.Error("failed to write to the MQ table", {{"cmd", connector::LogObject(req)}, {"error", st.error().msg}});
    return st;
  }
  // Holds copies of the request and the com type, since it may run after this function has
  // returned and its references are gone.
  auto send = [ctx = ctx.Detached(), req, com = meter.Com] {
    // A failed send is logged by the sender; the queue row times out.
    (void)req.Send(ctx, com);
  };
  db.AfterCommit(std::move(send));
  return {};
}

namespace {

// A negative delay counts as 0, so -5 minutes makes the credit due at once.
int creditDelayMinutes(const Context& ctx, const std::string& portal) {
  if (!ctx.cfg) return 0;
  if (auto it = ctx.cfg->AmiConfig.find(portal); it != ctx.cfg->AmiConfig.end())
    return std::max(it->second.MlppSetcreditDelay, 0);
  return 0;
}

// Whole seconds, rounded down but at least 1: 600000 ms gives 600, 1500 ms gives 1, and 999 ms
// would give 0 but is raised to 1.
int64_t claimTimeoutSeconds(const Context& ctx) {
  const int ms = ctx.cfg ? ctx.cfg->Svc.SetCreditClaimTimeoutMs : 600000;
  return std::max<int64_t>(1, ms / 1000);
}

// Fills only the fields kept in the credit row; the rest keep their defaults, so the result serves
// for sending a command and must not be written back as a meter record. Its portal is the meter's,
// while the portal the credit was scheduled under is passed to sendCmd separately.
database::Meter meterOf(const database::PendingCredit& c) {
  database::Meter m;
  m.Portal = c.MeterPortal;
  m.Account = c.Account;
  m.LocID = c.LocID;
  m.SerialNumber = c.SerialNumber;
  m.ID = c.ID;
  m.Server = c.Server;
  m.Com = c.Com;
  m.Units = c.Units;
  return m;
}

}  // namespace

Status ScheduleSetCredit(const Context& ctx, database::Database& db, const std::shared_ptr<database::Pool>& pool,
                         const std::string& portal, const database::Meter& meter) {
  auto log = clog::Get(&ctx);
  const int minutes = creditDelayMinutes(ctx, portal);
  // Freezes the meter's account, com type and unit name as they are now; a later change to the
  // meter does not alter a credit already stored.
  database::PendingCredit c{.Portal = portal,
                            .MeterPortal = meter.Portal,
                            .Account = meter.Account,
                            .LocID = meter.LocID,
                            .SerialNumber = meter.SerialNumber,
                            .ID = meter.ID,
                            .Server = meter.Server,
                            .Com = meter.Com,
                            .Units = meter.Units};
  auto id = database::AddPendingCredit(ctx.Detached(), db, c, minutes);
  if (!id) {
    log.Error("failed to store delayed credit, SETCREDIT not sent",
              {{"serial_number", meter.SerialNumber}, {"error", id.error().msg}});
    return Fail(id.error());
  }
  log.Debug("delayed credit stored", {{"serial_number", meter.SerialNumber}, {"minutes", minutes}});
  // Due at once: sent as soon as the row is stored rather than at the
  // sender's next pass. A later one waits for that pass, in whichever
  // instance of the service runs then.
  if (minutes == 0 && pool) {
    const Context detached = ctx.Detached();
    db.AfterCommit([detached, pool, uniq = *id] {
      // The context only points at its configuration, so the task gets its own copy, kept alive by
      // the shared pointer it captures.
      auto cfg = std::make_shared<const config::Config>(detached.cfg ? *detached.cfg : config::Config{});
      tasks::Go([detached, cfg, pool, uniq](std::stop_token) {
        Context taskCtx = detached;
        taskCtx.cfg = cfg.get();
        auto c = database::GetPendingCredit(taskCtx, *pool, uniq);
        // A failed read loses nothing: the row stays stored, and the polling loop can still pick
        // it up.
        if (!c) {
          clog::Get(&taskCtx).Error("failed reading delayed credit", {{"error", c.error().msg}});
          return;
        }
        (void)SendPendingCredit(taskCtx, *pool, *c);
      });
    });
  }
  return {};
}

bool SendPendingCredit(const Context& ctx, database::Database& db, const database::PendingCredit& c) {
  bool sent = false;
  auto st = database::WithTx(ctx, db, [&](database::Tx& tx) -> Status {
    // Reset at the start of the body so that a repeated run cannot inherit true from an earlier
    // one.
    sent = false;
    // The claim shares the transaction with the queue row and the sent stamp, so a failure in
    // either of those rolls the claim back too.
    auto claimed = database::ClaimPendingCredit(ctx, tx, c.Uniq, claimTimeoutSeconds(ctx));
    if (!claimed) return std::unexpected(claimed.error());
    if (!*claimed) return {};  // another sender has it, or it is not due
    if (auto s = sendCmd(ctx, tx, c.Portal, connector::kSetCredit, meterOf(c)); !s) return s;
    if (auto s = database::MarkPendingCreditSent(ctx, tx, c.Uniq); !s) return s;
    sent = true;
    return {};
  });
  // Reached with sent already true when only the commit failed; the result must then still be
  // false, because nothing was stored.
  if (!st) {
    clog::Get(&ctx).Error("failed to send delayed credit, it stays due",
                          {{"serial_number", c.SerialNumber}, {"error", st.error().msg}});
    return false;
  }
  return sent;
}

int SendDueCredits(const Context& ctx, database::Database& db) {
  auto log = clog::Get(&ctx);
  int sent = 0;
  for (;;) {
    // Works in pages of 50. With 120 credits due and all of them sent, the pages hold 50, 50 and
    // 20, and the short third page ends the loop.
    auto due = database::DuePendingCredits(ctx, db, claimTimeoutSeconds(ctx), 50);
    if (!due) {
      log.Error("failed listing delayed credits", {{"error", due.error().msg}});
      return sent;
    }
    // Counts credits actually sent from this page. Failed ones stay due and would be listed again,
    // so a full page without a single success must end the loop or it could spin forever.
    int claimed = 0;
    for (const auto& c : *due) {
      if (ctx.Done()) return sent;
      if (SendPendingCredit(ctx, db, c)) ++claimed;
    }
    sent += claimed;
    // A short page, or one whose rows all went to other senders: done for now.
    if (due->size() < 50 || claimed == 0) return sent;
  }
}

void pendingCredits(const Context& ctx, database::Database* db, std::stop_token st) {
  if (!db) return;
  // The floor of 10 ms keeps a zero or negative setting from turning the loop into a busy one;
  // without configuration the interval is 5 seconds.
  const int ms = ctx.cfg ? std::max(ctx.cfg->Svc.SetCreditPollMs, 10) : 5000;
  do {
    SendDueCredits(ctx, *db);
  } while (tasks::Sleep(st, std::chrono::milliseconds(ms)));
}

}  // namespace vorla::meter
