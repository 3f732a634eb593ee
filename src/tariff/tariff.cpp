/*
 * Answers tariff queries and carries out tariff creation, deletion and meter moves on top of the
 * database layer. Reads start from the tariff row and then attach rate plans, charges and a meter
 * count to that same object. The single-tariff reads stop at the first detail that fails, while
 * the listing logs the failure and carries on. Writes do their lookups and refusals on the pool
 * first, then hand a lambda to internal::runTx; results the lambda leaves in captured locals are
 * returned only once runTx reports success.
 */
#include "tariff/tariff.h"

#include <fmt/format.h>

#include "common/jsonbody.h"
#include "database/locations.h"
#include "common/timefmt.h"
#include "systemusers/systemuser.h"
#include "tariff/internal.h"

namespace vorla::tariff {

using database::kUnassigned;

// Missing or odd fields are judged by the jsonbody readers, not here: no range or emptiness check
// is made on the values, so CreateNewTariff has to reject a blank name itself.
Result<NewTariff> NewTariffFromJSON(std::string_view text) {
  auto obj = jsonbody::ParseObject(text);
  if (!obj) return std::unexpected(obj.error());
  NewTariff nt;
  // The braced list runs every reader, left to right, before the loop looks at a single status.
  // Later fields are therefore still read after a bad one, and the error returned is that of the
  // first failing field in this order: with both "rate" and "type" invalid, the caller hears about
  // "rate".
  for (auto st : {jsonbody::Text(*obj, "portal", nt.Portal), jsonbody::Text(*obj, "name", nt.Name),
                  jsonbody::Text(*obj, "desc", nt.Desc), jsonbody::Text(*obj, "muni", nt.Muni),
                  jsonbody::Float(*obj, "rate", nt.Rate), jsonbody::Text(*obj, "units", nt.Units),
                  jsonbody::Int(*obj, "type", nt.Type), jsonbody::Flag(*obj, "fuel_charge", nt.FuelCharge),
                  jsonbody::Flag(*obj, "levy_1", nt.Levy1), jsonbody::Flag(*obj, "levy_2", nt.Levy2),
                  jsonbody::Flag(*obj, "levy_3", nt.Levy3), jsonbody::Flag(*obj, "taxable", nt.Taxable),
                  jsonbody::Int(*obj, "fixed", nt.Fixed), jsonbody::Int(*obj, "kva_fixed", nt.KvaFixed)}) {
    if (!st) return std::unexpected(st.error());
  }
  return nt;
}

nlohmann::ordered_json LogObject(const NewTariff& nt) {
  // The braces become a JSON object because every element is a pair whose first item is a string;
  // one entry of another shape would turn the whole value into an array. The ordered type keeps
  // the keys in the sequence written here.
  return {
      {"portal", nt.Portal},      {"name", nt.Name},       {"desc", nt.Desc},
      {"muni", nt.Muni},          {"rate", nt.Rate},       {"units", nt.Units},
      {"type", nt.Type},          {"fuel_charge", nt.FuelCharge}, {"levy_1", nt.Levy1},
      {"levy_2", nt.Levy2},       {"levy_3", nt.Levy3},    {"taxable", nt.Taxable},
      {"fixed", nt.Fixed},        {"kva_fixed", nt.KvaFixed},
  };
}

// Works byte by byte, so white space inside the name goes too and "Night rate" gives "NIGHTRATE".
// Bytes outside a to z pass unchanged, which leaves UTF-8 sequences intact but does not upper-case
// accented letters.
std::string NormaliseName(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    out += c;
  }
  return out;
}

Result<database::Tariffs> GetCurrentTariffs(const Context& ctx, database::Database& db, const Tariff& q) {
  auto log = clog::Get(&ctx);
  log.Debug("Fetching current tariffs and rateplans for portal",
            {{"portal", q.Portal}, {"muni", q.Muni}, {"search_for", q.SearchFor}});
  Result<database::Tariffs> tariffs;
  // SearchFor takes precedence and Muni then only narrows the search. An empty Muni becomes "%",
  // the LIKE pattern that matches any text, because an empty pattern would match only an empty
  // value.
  if (!q.SearchFor.empty()) {
    tariffs = database::SearchTariffs(db, q.Portal, q.Muni.empty() ? "%" : q.Muni, q.SearchFor);
  } else if (!q.Muni.empty()) {
    log.Debug("fetching current tariffs for muni", {{"muni", q.Muni}});
    tariffs = database::TariffsByMuni(db, q.Portal, q.Muni);
  } else {
    log.Debug("fetching current tariffs for portal", {{"portal", q.Portal}});
    tariffs = database::CurrentTariffs(db, q.Portal);
  }
  if (!tariffs) {
    log.Error("failed fetching tariff information for portal", {{"portal", q.Portal},
                                                                 {"muni", q.Muni},
                                                                 {"search_for", q.SearchFor},
                                                                 {"error", tariffs.error().msg}});
    return Fail(tariffs.error(), "failed getting tariff information: ");
  }
  // The level is tested first so that the whole list is not turned into JSON when debug output is
  // off.
  if (log.Enabled(clog::Level::Debug)) log.Debug("returned tariffs", {{"tariff", database::LogArray(*tariffs)}});

  // The reference matters: details are written into the list that is returned. Each of the four
  // reads stands alone, so a tariff whose plans cannot be read still gets its charges and meter
  // count, and the call as a whole still succeeds. Callers can't tell an empty field from a failed
  // read except through the log.
  for (auto& t : *tariffs) {
    // Built as a lambda so the JSON is made only when a read fails, and then shows the tariff with
    // whatever has been filled in so far.
    const auto tariffLog = [&] { return database::LogObject(t); };
    if (auto plans = database::CurrentRatePlansForTariff(db, t); plans) {
      t.Rate = std::move(*plans);
    } else {
      log.Error("failed fetching rate plan information for tariff",
                {{"tariff", tariffLog()}, {"error", plans.error().msg}});
    }
    // The charge is fetched only when the tariff is reported to have one; otherwise Fixed keeps
    // the value it came with. The kVA charges below have no such test and are always queried.
    if (database::HasFixedCharge(db, t)) {
      if (auto fixed = database::GetFixedChargeForTariff(db, t); fixed) {
        t.Fixed = std::move(*fixed);
      } else {
        log.Error("failed fetching fixed charge information for tariff",
                  {{"tariff", tariffLog()}, {"error", fixed.error().msg}});
      }
    }
    if (auto kva = database::GetKVAFixedForTariff(db, t); kva) {
      t.KVAFixed = std::move(*kva);
    } else {
      log.Error("failed fetching KVA fixed charge information for tariff",
                {{"tariff", tariffLog()}, {"error", kva.error().msg}});
    }
    if (auto n = database::CountMetersOnTariff(db, t); n) {
      t.MeterCount = *n;
    } else {
      log.Error("failed getting count of meters on tariff", {{"tariff", tariffLog()}, {"error", n.error().msg}});
    }
  }
  if (log.Enabled(clog::Level::Debug)) log.Debug("returning to caller", {{"out", database::LogArray(*tariffs)}});
  return tariffs;
}

// Shared by GetTariff and GetTariffByStartDate, which call it after setting the plans. It fills t
// in steps, so on failure t may hold the fixed charges but no meter count; both callers then
// return the error and drop the tariff.
Status getTariffDetails(const clog::Logger& log, database::Database& db, database::Tariff& t) {
  if (database::HasFixedCharge(db, t)) {
    auto fixed = database::GetFixedChargeForTariff(db, t);
    if (!fixed) {
      log.Error("failed to get monthly fixed info for requested tariff",
                {{"tariff", database::LogObject(t)}, {"error", fixed.error().msg}});
      return Fail(fixed.error(), "failed to get fixed charge information for tariff: ");
    }
    t.Fixed = std::move(*fixed);
  }
  auto kva = database::GetKVAFixedForTariff(db, t);
  if (!kva) {
    log.Error("failed to get monthly KVA fixed info for requested tariff",
              {{"tariff", database::LogObject(t)}, {"error", kva.error().msg}});
    return Fail(kva.error(), "failed to get KVA fixed information for tariff: ");
  }
  t.KVAFixed = std::move(*kva);
  auto n = database::CountMetersOnTariff(db, t);
  if (!n) {
    log.Error("failed to get count of meters currently on tariff",
              {{"tariff", database::LogObject(t)}, {"error", n.error().msg}});
    return Fail(n.error(), "failed getting count of meters on tariff: ");
  }
  t.MeterCount = *n;
  return {};
}

Result<database::Tariff> GetTariff(const Context& ctx, database::Database& db, const Tariff& q, int rpType) {
  auto log = clog::Get(&ctx);
  log.Debug("Fetching tariffs", {{"portal", q.Portal}, {"tariff_name", q.SearchFor}});
  auto t = database::GetTariff(db, q.Portal, q.SearchFor);
  if (!t) {
    log.Error("failed to get the requested tariff",
              {{"portal", q.Portal}, {"tariff", q.SearchFor}, {"error", t.error().msg}});
    return Fail(t.error(), "failed getting tariff information: ");
  }
  // Starts as a successful empty list, so an rpType outside the three kinds falls through the
  // switch, passes the error test and yields a tariff without plans rather than a failure.
  Result<database::RatePlans> plans = database::RatePlans{};
  switch (rpType) {
    case kCurrentPlans: plans = database::CurrentRatePlansForTariff(db, *t); break;
    case kHistoricalPlans: plans = database::HistoricalRatePlansForTariff(db, *t); break;
    case kFuturePlans: plans = database::FutureRatePlansForTariff(db, *t); break;
    default: break;
  }
  if (!plans) {
    log.Error("failed to get rate plan info for requested tariff",
              {{"tariff", database::LogObject(*t)}, {"error", plans.error().msg}});
    return Fail(plans.error(), "failed getting historical rate plans for tariff: ");
  }
  // Moved only after the error test above, since dereferencing a failed result is undefined. The
  // plans must also be in place before the details are read, so that log lines written there show
  // them.
  t->Rate = std::move(*plans);
  if (auto st = getTariffDetails(log, db, *t); !st) return std::unexpected(st.error());
  if (log.Enabled(clog::Level::Debug)) log.Debug("returning to caller", {{"out", database::LogObject(*t)}});
  return t;
}

Result<database::Tariff> GetTariffByStartDate(const Context& ctx, database::Database& db, const RatePlan& rp) {
  auto log = clog::Get(&ctx);
  // The text form, in the database's zone, serves the log lines only; the plan lookup further down
  // compares the time value itself.
  const std::string start = timefmt::FormatRFC3339(rp.StartDate, db.Zone());
  log.Debug("Fetching tariffs", {{"portal", rp.Portal}, {"tariff_name", rp.Tariff}, {"start_time", start}});
  auto t = database::GetTariff(db, rp.Portal, rp.Tariff);
  if (!t) {
    log.Error("failed to get the requested tariff",
              {{"portal", rp.Portal}, {"tariff", rp.Tariff}, {"error", t.error().msg}});
    return Fail(t.error(), "failed to get tariff information: ");
  }
  auto plans = database::GetRatePlansForTariffByStartDate(db, rp.StartDate, *t);
  if (!plans) {
    log.Error("failed to get rate plan info for requested tariff with given start date",
              {{"tariff", database::LogObject(*t)}, {"start_time", start}, {"error", plans.error().msg}});
    return Fail(plans.error(), "failed to get rate plans for tariff: ");
  }
  t->Rate = std::move(*plans);
  if (auto st = getTariffDetails(log, db, *t); !st) return std::unexpected(st.error());
  if (log.Enabled(clog::Level::Debug)) log.Debug("returning to caller", {{"out", database::LogObject(*t)}});
  return t;
}

Result<database::Tariff> CreateNewTariff(const Context& ctx, database::Pool& pool, const NewTariff& nt) {
  auto log = clog::Get(&ctx);
  log.Info("creating new tariff", {{"tariff", LogObject(nt)}});

  database::Tariff t;
  t.Portal = nt.Portal;
  t.Tariff = NormaliseName(nt.Name);
  t.Desc = nt.Desc;
  t.Muni = nt.Muni;
  // Tested after normalising, because a name such as " \t " is not empty as typed but becomes
  // empty here.
  if (t.Tariff.empty()) {
    log.Error("tariff name is made only of white space", {{"new_tariff", LogObject(nt)}});
    return Fail("tariff name is required", ErrorKind::InvalidInput);
  }
  // Used both by the lookup before the transaction and by a duplicate-key insert inside it, so the
  // two ways of finding a taken name give the same log line, text and Conflict kind.
  const auto exists = [&] {
    log.Error("tariff already exists", {{"new_tariff", LogObject(nt)}});
    return Fail("tariff " + t.Tariff + " already exists", ErrorKind::Conflict);
  };

  // Only a missing tariff is absence; the table's unique key settles a race
  // between two creations of one name.
  if (auto found = database::GetTariff(pool, t.Portal, t.Tariff); found) return exists();
  else if (found.error().kind != ErrorKind::NotFound) {
    // The lookup itself failed here, so it is unknown whether the name is taken, and creation
    // stops before a transaction is opened.
    log.Error("failed to check for an existing tariff", {{"error", found.error().msg}});
    return Fail(found.error(), "failed to add new tariff: ");
  }

  database::Tariff created;
  auto st = internal::runTx(
      ctx, pool,
      {.beginLog = "could not start new DB transaction", .commitLog = "failed committing on the transaction"},
      [&](database::Tx& tx) -> Status {
        // Copying t on entry gives the body a fresh tariff each time it runs, with no plans or
        // charges left from an earlier run. The row is inserted before its plans and charges,
        // which are created from this same object.
        created = t;
        if (auto ins = database::InsertTariff(tx, created); !ins) {
          // Another creation can insert the name between the lookup and this insert; the
          // duplicate-key code turns that into a Conflict, while other insert errors keep their
          // own kind and gain a prefix.
          if (ins.error().dbCode == database::kDuplicateKey) return exists();
          log.Error("failed to add new tariff", {{"error", ins.error().msg}});
          return Fail(ins.error(), "failed to add new tariff: ");
        }
        auto plans = createRatePlan(ctx, tx, created, nt);
        if (!plans) return std::unexpected(plans.error());
        created.Rate = std::move(*plans);
        // The counts are signed, so zero and negative values both mean no charges and leave the
        // list empty: Fixed = 2 calls createFixedCharge once, which gets the count through nt, and
        // Fixed = -1 skips it.
        if (nt.Fixed > 0) {
          auto fixed = createFixedCharge(ctx, tx, created, nt);
          if (!fixed) return std::unexpected(fixed.error());
          created.Fixed = std::move(*fixed);
        }
        if (nt.KvaFixed > 0) {
          auto kva = createKvaFixed(ctx, tx, created, nt);
          if (!kva) return std::unexpected(kva.error());
          created.KVAFixed = std::move(*kva);
        }
        return {};
      });
  // A failed commit also ends up here, so a filled-in tariff is never handed out for a transaction
  // that did not complete.
  if (!st) return std::unexpected(st.error());
  return created;
}

// Only Portal and SearchFor select the tariff; Muni is merely logged. The name is passed on as
// given, without NormaliseName.
Status DeleteEmptyTariff(const Context& ctx, database::Pool& pool, const Tariff& q) {
  auto log = clog::Get(&ctx);
  log.Info("attempting to delete empty tariff",
           {{"tariff", {{"portal", q.Portal}, {"muni", q.Muni}, {"search_for", q.SearchFor}}}});
  auto t = database::GetTariff(pool, q.Portal, q.SearchFor);
  if (!t) {
    log.Error("failed to get the requested tariff",
              {{"portal", q.Portal}, {"tariff", q.SearchFor}, {"error", t.error().msg}});
    return Fail(t.error(), "failed deleting tariff: ");
  }
  auto n = database::CountMetersOnTariff(pool, *t);
  if (!n) {
    log.Error("failed getting count of meters on tariff", {{"tariff", database::LogObject(*t)}, {"error", n.error().msg}});
    return Fail(n.error(), "failed deleting tariff: ");
  }
  // One meter is enough to refuse: a count of 1 gives "found 1 meter(s) on tariff" with kind
  // Conflict, and no transaction is started.
  if (*n >= 1) {
    log.Error("asked to delete non-empty tariff", {{"tariff", database::LogObject(*t)}});
    return Fail(fmt::format("cannot delete requested tariff, found {} meter(s) on tariff", *n), ErrorKind::Conflict);
  }
  // Gives begin and commit failures the same prefix that the body puts on its own error, so each
  // database failure of this operation reads "failed deleting tariff: ...".
  const auto wrap = [](const Error& e) { return e.Wrap("failed deleting tariff: "); };
  return internal::runTx(ctx, pool,
                         {.beginLog = "could not start new DB transaction",
                          .commitLog = "failed committing on the transaction",
                          .beginFailed = wrap,
                          .commitFailed = wrap},
                         [&](database::Tx& tx) -> Status {
                           if (auto st = database::DeleteTariff(tx, *t); !st) {
                             log.Error("failed deleting tariff",
                                       {{"tariff", database::LogObject(*t)}, {"error", st.error().msg}});
                             return Fail(st.error(), "failed deleting tariff: ");
                           }
                           return {};
                         });
}

Result<int64_t> MoveMetersToTariff(const Context& ctx, database::Pool& pool, const std::string& portal,
                                   const std::string& oldTariff, const std::string& newTariff) {
  auto log = clog::Get(&ctx);
  log.Info("moving meters from current tariff to new tariff",
           {{"portal", portal}, {"old_tariff", oldTariff}, {"new_tariff", newTariff}});
  // Both tariffs are looked up before the transaction, so an unknown name on either side ends the
  // call with no meter touched.
  auto from = database::GetTariff(pool, portal, oldTariff);
  if (!from) {
    log.Error("failed to lookup current tariff", {{"tariff", oldTariff}, {"error", from.error().msg}});
    return Fail(from.error(), "failed to lookup tariff " + oldTariff + ": ");
  }
  auto to = database::GetTariff(pool, portal, newTariff);
  if (!to) {
    log.Error("failed to lookup new tariff", {{"tariff", newTariff}, {"error", to.error().msg}});
    return Fail(to.error(), "failed to lookup tariff " + newTariff + ": ");
  }
  const std::string login = systemusers::Get(ctx).Login;
  // Uses the names from the stored rows rather than the arguments. The text is the same for every
  // meter, so it is built once outside the loop.
  const std::string note = "tariff updated " + from->Tariff + " &rarr; " + to->Tariff;

  // Each meter and its location change only their tariff, under the row's
  // lock inside this transaction, so a link change of the same rows made
  // meanwhile (a customer moved in, a meter swapped) is kept.
  int64_t moved = 0;
  auto st = internal::runTx(
      ctx, pool,
      {.beginLog = "could not start new DB transaction", .commitLog = "failed committing on the transaction"},
      [&](database::Tx& tx) -> Status {
        // Resets the captured counter on entry, so that a repeated run of the body would not add
        // to an earlier count.
        moved = 0;
        auto meters = database::GetMeterLinksOnTariff(tx, *from);
        if (!meters) {
          log.Error("failed to get meters on tariff", {{"tariff", database::LogObject(*from)}, {"error", meters.error().msg}});
          return Fail(meters.error(), "failed to get list of meters on tariff " + from->Tariff + ": ");
        }
        if (log.Enabled(clog::Level::Debug)) {
          nlohmann::ordered_json list = nlohmann::ordered_json::array();
          for (const auto& m : *meters) list.push_back(database::LogObject(m));
          log.Debug("meters on tariff to move", {{"tariff", database::LogObject(*from)}, {"meters", list}});
        }
        // The list only supplies the Uniq of each candidate. Any failure inside the loop returns
        // from the body, so the move succeeds for all the meters still on the old tariff or for
        // none.
        for (const auto& listed : *meters) {
          // The result has two layers: the outer one reports a database error, the inner one is
          // empty when the meter is no longer on the old tariff. With 5 meters listed and 1 gone
          // by now, 4 are moved and the call succeeds.
          auto locked = database::LockMeterOnTariff(tx, listed.Uniq, *from);
          if (!locked) {
            log.Error("failed to update meter tariff", {{"error", locked.error().msg}});
            return Fail(locked.error(), "failed to update meter tariff: ");
          }
          if (!*locked) continue;  // moved to another tariff meanwhile
          // From here the locked row is used instead of the listed one, because its location,
          // account and serial number may have changed since the list was read.
          const auto& m = **locked;
          if (auto w = database::SetMeterTariff(tx, m.Uniq, to->Tariff); !w) {
            log.Error("failed to update meter tariff", {{"error", w.error().msg}});
            return Fail(w.error(), "failed to update meter tariff: ");
          }
          // A meter without a location has no second row to update. For the others a location that
          // cannot be read is an error, not a skip, since the meter and its location would
          // otherwise name different tariffs.
          if (m.LocID != kUnassigned) {
            auto loc = database::GetLocationByIDForUpdate(tx, portal, m.LocID);
            if (!loc) {
              log.Error("failed to lookup location information", {{"error", loc.error().msg}});
              return Fail(loc.error(), "failed to lookup location information: ");
            }
            if (auto w = database::SetLocationTariff(tx, loc->Uniq, to->Tariff); !w) {
              log.Error("failed to update location tariff", {{"error", w.error().msg}});
              return Fail(w.error(), "failed to update location tariff: ");
            }
          }
          // The note is written through the same transaction as the change, so a note that cannot
          // be stored fails the move. Its error is returned without a further prefix.
          if (auto n = internal::recordNote(ctx, tx, portal, login, m.Account, m.LocID, m.SerialNumber, note); !n)
            return n;
          // Counted last, after the meter, its location and its note are all written; skipped
          // meters never reach this line.
          ++moved;
        }
        return {};
      });
  if (!st) return std::unexpected(st.error());
  return moved;
}

}  // namespace vorla::tariff
