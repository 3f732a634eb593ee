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
#include "database/wallets.h"
#include "life/life.h"
#include "meter/meter.h"
#include "systemusers/systemuser.h"
#include "systemusers/tenancy.h"

namespace vorla::meter {

Data GetMetersWithComs(const Context& ctx, database::Database& db, const std::string& portal,
                       const std::string& com) {
  auto log = clog::Get(&ctx);
  Data data;
  log.Debug("fetching all meters and com types", {{"portal", portal}});
  auto meters = database::GetAllMetersForPortal(db, portal);
  if (!meters) {
    log.Error("failed fetching list of meters for portal", {{"portal", portal}, {"error", meters.error().msg}});
    data.AddError("", meters.error().msg);
    return data;
  }
  for (const auto& m : *meters) {
    if (com == kAllComs || m.Com == com) data.Meters.push_back(MeterCom{m.SerialNumber, m.Com});
  }
  return data;
}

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
  if (!std::ranges::any_of(*coms, [&](const auto& kv) { return kv.second.Com == comType; }))
    return Fail("invalid or unsupported com-type: " + comType, ErrorKind::InvalidInput);

  auto m = database::GetMeter(ctx, *pool, serial, "");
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
  if (m->Com == comType) {
    log.Info("new com-type matches current com-type, not updating", {{"current_ct", m->Com}, {"new_ct", comType}});
    return Data{};
  }
  log.Debug("updating com-type for meter", {{"meter", database::LogObject(*m)}});
  comUpdate cu{.meter = *m, .portal = portal, .oldCT = m->Com, .newCT = comType};
  cu.meter.Com = comType;

  database::TxStep step{};
  auto st = database::WithTx(ctx, *pool, [&](database::Tx& tx) { return updateComType(ctx, tx, cu); }, &step);
  if (!st) {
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
  postComTypeSwitch(ctx, *pool, pool, portal, cu.oldCT, cu.meter);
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

Status TrinityUpdateCom(const Context& ctx, database::Tx& tx, const std::string& comType,
                        const database::Meter& meter) {
  if (!database::ValidateComTypeTx(tx, comType)) return Fail(comType + " is not a valid com-type", ErrorKind::InvalidInput);
  comUpdate cu{.meter = meter, .portal = meter.Portal, .oldCT = meter.Com, .newCT = comType};
  cu.meter.Com = comType;
  if (auto st = updateComType(ctx, tx, cu); !st) return st;
  postComTypeSwitch(ctx, tx, tx.OwnerPool(), cu.portal, cu.oldCT, cu.meter);
  return {};
}

void postComTypeSwitch(const Context& ctx, database::Database& db, const std::shared_ptr<database::Pool>& pool,
                       const std::string& portal, const std::string& oldCT, const database::Meter& meter) {
  auto log = clog::Get(&ctx);
  if (oldCT == kComMultiSpeak && meter.Com == kComMLPP) {
    log.Debug("enrolling meter into meter level PrePaid", {{"sn", meter.SerialNumber}});
    sendCmd(ctx, db, portal, connector::kEnrollPPM, meter);
    // The credit follows the enrolment only once the switch is stored.
    db.AfterCommit([ctx = ctx.Detached(), pool, portal, meter] { StartDelayedSetCredit(ctx, pool, portal, meter); });
  } else if (oldCT == kComMLPP && meter.Com == kComMultiSpeak) {
    log.Debug("unenrolling meter from meter level PrePaid", {{"sn", meter.SerialNumber}});
    auto viaMLPP = meter;
    viaMLPP.Com = std::string(kComMLPP);
    sendCmd(ctx, db, portal, connector::kUnenrollPPM, viaMLPP);
  }
}

void sendCmd(const Context& ctx, database::Database& db, const std::string& portal, std::string_view cmd,
             const database::Meter& meter) {
  auto log = clog::Get(&ctx);
  auto req = connector::New();
  req.AddMeter(meter);
  req.Cmd = std::string(cmd);
  if (log.Enabled(clog::Level::Debug)) log.Debug("request to send to connector", {{"req", connector::LogObject(req)}});

  if (cmd == connector::kSetCredit) {
    auto customer = database::GetCustomer(ctx, db, portal, meter.Account);
    if (customer) {
      auto wallet = database::GetUnitWalletOfCustomer(ctx, db, *customer, meter.Units);
      if (!wallet) {
        log.Error("failed reading unit wallet, SETCREDIT not sent",
                  {{"serial_number", meter.SerialNumber}, {"error", wallet.error().msg}});
        return;
      }
      req.Units = static_cast<float>(wallet->Balance);
    } else if (customer.error().kind != ErrorKind::NotFound) {
      log.Error("failed looking up customer, SETCREDIT not sent",
                {{"serial_number", meter.SerialNumber}, {"error", customer.error().msg}});
      return;
    }
    // Every credit sent to a meter leaves a "unit-adjustment" note, whoever
    // sends it: this one sender serves the com-type change and the location
    // hooks (install, move-in, swap) alike, so a credit after a move-in shows
    // in the meter's history the same way as one after a com-type change.
    if (auto note = life::NewNote(portal, meter.Account, meter.LocID, meter.SerialNumber, "unit-adjustment")) {
      char units[64];
      std::snprintf(units, sizeof units, "%.6f", static_cast<double>(req.Units));
      note->Description = std::string("SETCREDIT ") + units + " units sent to meter " + meter.SerialNumber;
      (void)life::RecordLifeNote(ctx, db, *note);
    }
  }

  if (auto st = database::AddToMQ(ctx, db, req, meter); !st) {
    log.Error("failed to write to the MQ table", {{"cmd", connector::LogObject(req)}, {"error", st.error().msg}});
    return;
  }
  auto send = [ctx = ctx.Detached(), req, com = meter.Com] {
    // A failed send is logged by the sender; the queue row times out.
    (void)req.Send(ctx, com);
  };
  db.AfterCommit(std::move(send));
}

void StartDelayedSetCredit(const Context& ctx, const std::shared_ptr<database::Pool>& pool,
                           const std::string& portal, const database::Meter& meter) {
  // The task keeps copies of all it needs: the request may end first.
  auto cfg = std::make_shared<const config::Config>(ctx.cfg ? *ctx.cfg : config::Config{});
  int minutes = 0;
  if (auto it = cfg->AmiConfig.find(portal); it != cfg->AmiConfig.end()) minutes = std::max(it->second.MlppSetcreditDelay, 0);
  Context taskCtx = ctx.Detached();
  tasks::Go([taskCtx, cfg, pool, portal, meter, minutes](std::stop_token st) mutable {
    if (minutes > 0 && !tasks::Sleep(st, std::chrono::minutes(minutes))) return;  // stopped: dropped
    taskCtx.cfg = cfg.get();
    sendCmd(taskCtx, *pool, portal, connector::kSetCredit, meter);
  });
}

}  // namespace vorla::meter
