// Fixed and kVA fixed charges: the default rows of a new tariff, and the
// change of one charge with the life note that names what changed.
#include <fmt/format.h>

#include "clog/clog.h"
#include "systemusers/systemuser.h"
#include "systemusers/tenancy.h"
#include "tariff/internal.h"
#include "tariff/tariff.h"

namespace vorla::tariff {

using internal::changed;
using internal::sixDecimals;
using internal::trueFalse;

namespace {

// Puts ", " between phrases but not before the first: "a" and "b" give "a, b", and an empty list
// gives an empty string.
std::string joined(const std::vector<std::string>& phrases) {
  std::string out;
  for (const auto& p : phrases) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

// Gives one phrase per changed field, for the life note. The result also decides whether anything
// is written: updateCharge stops when it is empty. A field not compared here, such as COA, neither
// counts as a change by itself nor appears in the note, so a new editable field needs its line
// here.
std::vector<std::string> fixedPhrases(const database::TariffFixed& o, const database::TariffFixed& n) {
  std::vector<std::string> out;
  if (o.Desc != n.Desc) out.push_back(changed("description", o.Desc, n.Desc));
  if (o.Amount != n.Amount) out.push_back(changed("amount", sixDecimals(o.Amount), sixDecimals(n.Amount)));
  if (o.Comment != n.Comment) out.push_back(changed("comment", o.Comment, n.Comment));
  if (o.Taxable != n.Taxable) out.push_back(changed("taxable", trueFalse(o.Taxable), trueFalse(n.Taxable)));
  return out;
}

// Does for kVA charges what fixedPhrases does for fixed ones, with the same effect of an empty
// result.
std::vector<std::string> kvaPhrases(const database::KVAFixed& o, const database::KVAFixed& n) {
  std::vector<std::string> out;
  if (o.Voltage != n.Voltage)
    out.push_back(changed("voltage", std::to_string(o.Voltage), std::to_string(n.Voltage)));
  if (o.Phases != n.Phases) out.push_back(changed("phases", std::to_string(o.Phases), std::to_string(n.Phases)));
  if (o.STSPowerMax != n.STSPowerMax)
    out.push_back(changed("STS max power", sixDecimals(o.STSPowerMax), sixDecimals(n.STSPowerMax)));
  if (o.KVADemandRating != n.KVADemandRating)
    out.push_back(changed("KVA demand rating", sixDecimals(o.KVADemandRating), sixDecimals(n.KVADemandRating)));
  if (o.CurrentPerPhase != n.CurrentPerPhase)
    out.push_back(changed("current per phase", sixDecimals(o.CurrentPerPhase), sixDecimals(n.CurrentPerPhase)));
  // Levies are compared by position, so both charges must have equally many. The phrases count
  // from 1: a change at index 0 is reported as levy 1, in step with the default names
  // createKvaFixed gives.
  for (size_t i = 0; i < o.Levy.size(); ++i) {
    const auto& ol = o.Levy[i];
    const auto& nl = n.Levy[i];
    if (ol.Desc != nl.Desc) out.push_back(changed(fmt::format("levy {} description", i + 1), ol.Desc, nl.Desc));
    if (ol.Amount != nl.Amount)
      out.push_back(changed(fmt::format("levy {}: amount", i + 1), sixDecimals(ol.Amount), sixDecimals(nl.Amount)));
  }
  return out;
}

// A charge row of portal "*" belongs to every portal's tariff of its name: a
// change of it reaches every tenant, so only the system user and users of
// portal "*" may make one.
Status mayChange(const Context& ctx, const Result<std::string>& stored, std::string_view what, int64_t id) {
  // A row whose portal could not be read is not taken for an unshared one: the lookup's error
  // refuses the change.
  if (!stored) return std::unexpected(stored.error());
  // Only shared rows are judged here; a row of a named portal passes. For a shared one,
  // CanActInPortal with "*" is true for the system user and for users of portal "*", while a user
  // of portal "p1" fails because "p1" is not "*".
  if (*stored != "*" || systemusers::CanActInPortal(ctx, "*")) return {};
  return Fail(fmt::format("{} {} is shared by every portal and can only be changed by the system user or a user "
                          "of portal \"*\"",
                          what, id),
              ErrorKind::Unauthorized);
}

// What the two updates share, around the charge type's own parts.
template <class Charge>
struct ChargeKind {
  // These are views, so the texts must live as long as the table; the string literals used below
  // do.
  std::string_view startLog, startKey;
  std::string_view listFailedLog;
  std::string_view missingLog;
  std::string_view missing;  // the text of a charge the tariff does not have
  std::string_view sharedName;
  std::string_view writeFailedLog;
  std::string_view beginFailed;  // the wrap of a transaction that cannot start
  std::string_view writeFailed;  // the wrap of a failed write
  // A fmt format string with two {} places: the tariff's name, then the joined phrases. It is
  // parsed at run time, so a place too many throws when a note is built, not when the code is
  // compiled.
  std::string_view noteText;     // "%s updated ... fixed charge: %s"
  // The parts that depend on the charge type are plain function pointers. The list and portal
  // readers are called with the pool, write with the open transaction.
  Result<std::vector<Charge>> (*list)(database::Database&, const database::Tariff&);
  Result<std::string> (*storedPortal)(database::Database&, int64_t);
  std::vector<std::string> (*phrases)(const Charge&, const Charge&);
  Status (*write)(database::Database&, const Charge&);
  nlohmann::ordered_json (*logForm)(const Charge&);
};

// Runs one update for either charge type: find the tariff, find the charge in it, check the right
// to change it, work out the differences, then write the row and its note in one transaction. Each
// step before the transaction can end the call with nothing written.
template <class Charge>
Result<Charge> updateCharge(const Context& ctx, database::Pool& pool, const Charge& req, const ChargeKind<Charge>& kind) {
  auto log = clog::Get(&ctx);
  log.Info(kind.startLog, {{std::string(kind.startKey), kind.logForm(req)}});

  auto tariff = database::GetTariff(pool, req.Portal, req.Tariff);
  if (!tariff) {
    log.Error("failed to get tariff information", {{"error", tariff.error().msg}});
    return std::unexpected(tariff.error());
  }
  auto charges = kind.list(pool, *tariff);
  if (!charges) {
    log.Error(kind.listFailedLog, {{"error", charges.error().msg}});
    return std::unexpected(charges.error());
  }
  // The charge is sought among those of the named tariff, not by its id alone, so an id belonging
  // to another tariff ends as NotFound. The pointer refers into charges, which must stay unchanged
  // while old is used.
  const Charge* old = nullptr;
  for (const auto& c : *charges)
    if (c.Uniq == req.Uniq) old = &c;
  if (!old) {
    log.Error(kind.missingLog);
    return Fail(std::string(kind.missing), ErrorKind::NotFound);
  }
  // The portal is read from the stored row by id, not taken from the request: a request for portal
  // "p1" may name a charge that its tariff shares from "*", and req.Portal would not show that.
  if (auto ok = mayChange(ctx, kind.storedPortal(pool, req.Uniq), kind.sharedName, req.Uniq); !ok) {
    log.Error("shared charge may not be changed by this user",
              {{"user", systemusers::Get(ctx).Login}, {"error", ok.error().msg}});
    return std::unexpected(ok.error());
  }

  const auto phrases = kind.phrases(*old, req);
  // Nothing differs, so no transaction is opened and no note written. This comes after the right
  // is checked, so an unchanged request for a shared charge is still refused to users who may not
  // change it.
  if (phrases.empty()) return req;

  const std::string login = systemusers::Get(ctx).Login;
  // Built before the transaction from the values just read, so the note tells old from new without
  // a further query.
  const std::string description = fmt::format(fmt::runtime(kind.noteText), tariff->Tariff, joined(phrases));
  const std::string beginFailed(kind.beginFailed);
  auto st = internal::runTx(
      ctx, pool,
      {.beginLog = "failed to start new DataBase transaction",
       .commitLog = "failed committing the transaction",
       .beginFailed = [&](const Error& e) { return e.Wrap(beginFailed); },
       .commitFailed = nullptr},
      [&](database::Tx& tx) -> Status {
        if (auto w = kind.write(tx, req); !w) {
          log.Error(kind.writeFailedLog, {{"error", w.error().msg}});
          return Fail(w.error(), kind.writeFailed);
        }
        // The status of the note becomes the unit's own, whereas permission and token changes
        // discard theirs.
        return internal::recordNote(ctx, tx, tariff->Portal, login, login, tariff->Tariff, tariff->Tariff,
                                    description);
      });
  if (!st) return std::unexpected(st.error());
  return req;
}

// LogObject is a set of overloads; these two give logForm one plain function of the exact type for
// each charge.
nlohmann::ordered_json fixedLog(const database::TariffFixed& f) { return database::LogObject(f); }
nlohmann::ordered_json kvaLog(const database::KVAFixed& k) { return database::LogObject(k); }

// The initializers must stay in the order in which ChargeKind declares its members, as C++
// requires of designated ones.
const ChargeKind<database::TariffFixed> kFixed{
    .startLog = "updating fixed charge for tariff",
    .startKey = "fixed_charge",
    .listFailedLog = "failed to get current fixed charges for tariff",
    .missingLog = "fixed charge does not exists",
    .missing = "fixed charge does not exist",
    .sharedName = "fixed charge",
    .writeFailedLog = "failed to update the fixed charge for the tariff",
    .beginFailed = "failed updating tariff fixed charge: ",
    .writeFailed = "failed to update the fixed charge for the tariff: ",
    .noteText = "{} updated monthly fixed charge: {}",
    .list = database::GetFixedChargeForTariff,
    .storedPortal = database::FixedChargePortal,
    .phrases = fixedPhrases,
    .write = database::UpdateFixedChargeForTariff,
    .logForm = fixedLog,
};

// beginFailed and writeFailed have the same text here, so the reply does not tell the two failures
// apart; the log lines do.
const ChargeKind<database::KVAFixed> kKVA{
    .startLog = "updating kva fixed charge for tariff",
    .startKey = "kva_fixed",
    .listFailedLog = "failed to get current KVA Fixed charges for tariff",
    .missingLog = "kVa fixed charge does not exist",
    .missing = "kVa fixed charge does not exist",
    .sharedName = "kVa fixed charge",
    .writeFailedLog = "failed to update tariff KVA fixed charge",
    .beginFailed = "failed updating tariff KVA fixed charge: ",
    .writeFailed = "failed updating tariff KVA fixed charge: ",
    .noteText = "{} updated KVA monthly fixed charge: {}",
    .list = database::GetKVAFixedForTariff,
    .storedPortal = database::KVAFixedPortal,
    .phrases = kvaPhrases,
    .write = database::UpdateKvaFixedCharge,
    .logForm = kvaLog,
};

}  // namespace

Result<database::TariffFixed> UpdateFixedCharge(const Context& ctx, database::Pool& pool,
                                                const database::TariffFixed& f) {
  return updateCharge(ctx, pool, f, kFixed);
}

Result<database::KVAFixed> UpdateKVAFixed(const Context& ctx, database::Pool& pool, const database::KVAFixed& k) {
  return updateCharge(ctx, pool, k, kKVA);
}

// Builds all rows first and inserts them with one call on the caller's handle, so they belong to
// the caller's transaction if it has one open. Portal and tariff name come from t, the tariff
// itself, not from the request. A count of 0 or less builds no row, and the insert is then called
// with an empty list.
Result<database::FixedCharges> createFixedCharge(const Context& ctx, database::Database& db,
                                                 const database::Tariff& t, const NewTariff& nt) {
  database::FixedCharges out;
  for (int n = 1; n <= nt.Fixed; ++n) {
    database::TariffFixed f;
    f.Portal = t.Portal;
    f.Tariff = t.Tariff;
    // Only the rows after the first are numbered: a count of 3 gives "Fixed Charge", "Fixed Charge
    // 2" and "Fixed Charge 3".
    f.Desc = n == 1 ? "Fixed Charge" : fmt::format("Fixed Charge {}", n);
    f.Taxable = nt.Taxable;
    f.COA = "4900";
    f.ArCOA = "1102";
    out.push_back(std::move(f));
  }
  if (auto st = database::InsertFixedChargeForTariff(db, out); !st) {
    clog::Get(&ctx).Error("failed to insert tariff fixed charges", {{"error", st.error().msg}});
    return Fail(st.error(), "failed to insert tariff fixed charge(s): ");
  }
  return out;
}

// Works as createFixedCharge does, but with a count of its own, nt.KvaFixed, and without using
// nt.Taxable.
Result<database::KVAFixedCharges> createKvaFixed(const Context& ctx, database::Database& db,
                                                 const database::Tariff& t, const NewTariff& nt) {
  database::KVAFixedCharges out;
  for (int n = 1; n <= nt.KvaFixed; ++n) {
    database::KVAFixed k;
    k.Portal = t.Portal;
    k.Tariff = t.Tariff;
    k.Voltage = 120;
    k.Phases = 1;
    for (size_t i = 0; i < k.Levy.size(); ++i) k.Levy[i] = {fmt::format("Levy {}", i + 1), 0, "4900", "1110"};
    // Cut down to whole seconds: a time ending in 05.9 is kept as 05.
    k.LastMod = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    out.push_back(std::move(k));
  }
  if (auto st = database::InsertKvaFixedCharge(db, out); !st) {
    clog::Get(&ctx).Error("failed to insert tariff kVa fixed charges", {{"error", st.error().msg}});
    return Fail(st.error(), "failed to insert tariff kVa fixed charge(s): ");
  }
  return out;
}

}  // namespace vorla::tariff
