/*
 * Turns a JSON array of reported meter states into structs and compares each with the com type its
 * meter is registered under, writing a life note where the two disagree. Decoding is all or
 * nothing: one element of the wrong shape gives an error and no states. Checking goes entry by
 * entry instead, so a failure on one meter leaves the rest to be compared.
 */
#include "meter/custom_coms.h"

#include "clog/clog.h"
#include "common/jsonbody.h"
#include "common/jsonparse.h"
#include "common/strings.h"
#include "database/meters.h"
#include "life/life.h"
#include "meter/coms.h"
#include "systemusers/tenancy.h"

namespace vorla::meter::comtype {

namespace jb = vorla::jsonbody;

nlohmann::ordered_json ToJSON(const PPMState& s) {
  nlohmann::ordered_json j{{"serial_number", s.SerialNumber}, {"com_type_source", s.ComTypeSource}};
  if (s.PPMActive) j["ppm_active"] = true;
  return j;
}

Result<std::vector<PPMState>> DecodePPMStates(const std::string& body) {
  // Members of an entry that name no field are read past.
  JSONOptions opts;
  opts.keep = [](std::string_view key) {
    for (std::string_view k : {"serial_number", "com_type_source", "ppm_active"})
      if (EqualFold(k, key)) return true;
    return false;
  };
  auto parsed = ParseJSON(body, opts);
  if (!parsed) return std::unexpected(parsed.error().AsError());
  const nlohmann::json& j = *parsed;
  std::vector<PPMState> out;
  // Tested before the array check, as JSON null is not an array: such a body gives an empty list,
  // not an error.
  if (j.is_null()) return out;
  if (!j.is_array()) return Fail(std::string("cannot read JSON ") + j.type_name() + " as an array", ErrorKind::InvalidInput);
  for (const auto& el : j) {
    PPMState s;
    // A null entry keeps its place as a state with empty strings and a false flag. VerifyPPMState
    // writes no note for it, since its source is not kSourceMultiSpeak.
    if (el.is_null()) {
      out.push_back(s);
      continue;
    }
    if (!el.is_object())
      return Fail(std::string("cannot read JSON ") + el.type_name() + " as an object", ErrorKind::InvalidInput);
    if (auto st = jb::Text(el, "serial_number", s.SerialNumber); !st) return Fail(st.error());
    if (auto st = jb::Text(el, "com_type_source", s.ComTypeSource); !st) return Fail(st.error());
    if (auto st = jb::Flag(el, "ppm_active", s.PPMActive); !st) return Fail(st.error());
    out.push_back(std::move(s));
  }
  return out;
}

void VerifyPPMState(const Context& ctx, database::Database& db, const std::vector<PPMState>& states) {
  auto log = clog::Get(&ctx);
  for (const auto& s : states) {
    auto m = database::GetMeter(ctx, db, s.SerialNumber, "");
    // Without a user in ctx the portal check is skipped and a meter of any portal is compared.
    if (m && ctx.user && !systemusers::CanActInPortal(ctx, m->Portal)) {
      // A report about another tenant's meter is taken as one about no meter.
      m = Fail("no meter found with serial number: " + s.SerialNumber + " or ID: ", ErrorKind::NotFound);
    }
    if (!m) {
      log.Error("failed looking up meter info", {{"serial_number", s.SerialNumber}, {"error", m.error().msg}});
      continue;
    }
    // Other sources are dropped only after the lookup, so an unknown serial number is logged
    // whatever its source.
    if (s.ComTypeSource != kSourceMultiSpeak) continue;

    const bool mlpp = m->Com == kComMLPP;
    // Two pairs go on: MLPP with ppm_active false, and MultiSpeak with ppm_active true. A meter of
    // any other com type is passed over whatever was reported.
    if (!(mlpp && !s.PPMActive) && !(m->Com == kComMultiSpeak && s.PPMActive)) continue;
    auto note = life::NewNote(m->Portal, m->Account, m->LocID, m->SerialNumber, "com-type-mismatch");
    if (!note) {
      log.Error("failed adding life note", {{"serial_number", m->SerialNumber}, {"error", note.error().msg}});
      continue;
    }
    if (mlpp) {
      note->Description = "meter " + m->SerialNumber + " set to MultiSpeak_MLPP, but not in MLPP mode";
      (void)life::RecordLifeNote(ctx, db, *note);
    } else {
      note->Description = "meter " + m->SerialNumber + " set to MultiSpeak, but is currently in MLPP mode";
      if (auto st = database::InsertLifeNote(ctx, db, *note); !st)
        log.Error("failed adding life note", {{"life_note", life::LogObject(*note)}, {"error", st.error().msg}});
    }
  }
}

}  // namespace vorla::meter::comtype
