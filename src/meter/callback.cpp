/*
 * Applies the connector's answer to an AMI command that was queued earlier. Callback decodes the
 * body, checks that every listed meter has an open queue row for the call-back's UUID, and only
 * then changes anything. A success goes to the handler of its command, which sets states, writes
 * life notes or stores reads; a failed connect or disconnect puts the meter back to the opposite
 * state. Queue rows are finished after these steps. Once the checks have passed, a failed step for
 * one meter is logged and does not stop the others.
 */
#include "meter/callback.h"

#include <limits>
#include <string_view>

#include "clog/bodyfield.h"
#include "clog/clog.h"
#include "common/jsonparse.h"
#include "common/strings.h"
#include "common/timefmt.h"
#include "connector/connector.h"
#include "database/meterreads.h"
#include "database/meters.h"
#include "database/mq.h"
#include "life/life.h"
#include "meter/readwriter.h"
#include "meter/states.h"

namespace vorla::meter {

namespace {

// The result words are compared exactly, so "Success" is refused at the end of Callback. The queue
// rows are finished with the upper-case words "SUCCESS" and "FAIL" instead.
constexpr std::string_view kSuccess = "success";
constexpr std::string_view kFail = "fail";

// Sets the state of every meter row with the serial number. A failure is
// logged here; the caller only decides whether to go on with the meter.
Status updateMeterState(const Context& ctx, database::Database& db, const std::string& serial,
                        std::string_view state) {
  auto st = database::UpdateMeterState(ctx, db, serial, state);
  if (!st) clog::Get(&ctx).Error("error updating meter state", {{"meter", serial}, {"error", st.error().msg}});
  return st;
}

// Portal, account and location of the meter, "unassigned" for what is missing.
database::MeterLinks lookupLinks(const Context& ctx, database::Database& db, const std::string& serial) {
  auto links = database::GetAccountLocIDFromMeter(ctx, db, serial);
  // A failed look-up is only a warning: the links are used as they came back, so the meter's note
  // and read are still attempted.
  if (links.Err) {
    clog::Get(&ctx).Warn("account and locid look up failed for meter, assuming 'unassigned'",
                         {{"meter", serial}, {"error", links.Err->msg}});
  }
  return links;
}

// A life note by the "system" login; RecordLifeNote logs its own failure.
void recordNote(const Context& ctx, database::Database& db, const database::MeterLinks& links,
                const std::string& serial, const std::string& event, std::string description) {
  auto note = life::NewNote(links.Portal, links.Account, links.LocID, serial, event);
  if (!note) {
    clog::Get(&ctx).Error("failed creating life note", {{"serialnumber", serial}, {"error", note.error().msg}});
    return;
  }
  note->Description = std::move(description);
  (void)life::RecordLifeNote(ctx, db, *note);
}

// The read that came with a meter entry, when it has a register and a time.
void storeRead(const Context& ctx, database::Database& db, const std::string& source, const MeterData& e,
               const database::MeterLinks& links, const database::Meter& m) {
  // Both parts are needed: a register of 0 with a valid time is dropped, and so is 12.5 without a
  // time. A connect or disconnect answer may carry no read, so this is no error and nothing is
  // logged.
  if (!(e.Reading > 0) || database::IsZero(e.ReadingTimeStamp)) return;
  database::MeterRead read;
  read.Portal = links.Portal;
  read.Account = links.Account;
  read.LocID = links.LocID;
  read.Source = source;
  read.SerialNumber = e.SerialNumber;
  // The register goes in as reported. The meter's factor is stored beside it and is not multiplied
  // in here.
  read.SumForwardActive = e.Reading;
  read.Multiplier = m.Factor;
  read.MeterState = e.MeterState;
  read.BillingTimestamp = e.ReadingTimeStamp;
  if (auto st = InsertMeterRead(ctx, db, read); !st) {
    clog::Get(&ctx).Error("failed inserting meter read",
                          {{"read", database::LogObject(read)}, {"error", st.error().msg}});
  }
}

// Handles a successful connect. The portal argument is only logged; notes and reads take their
// portal from the meter's own links. The same holds for the two handlers below.
void connected(const Context& ctx, database::Database& db, const std::string& portal, const std::string& source,
               const MetersData& entries) {
  const auto log = clog::Get(&ctx);
  log.Debug("meters to set to connected state", {{"portal", portal}, {"meters", LogArray(entries)}});
  for (const auto& e : entries) {
    auto m = database::GetMeter(ctx, db, e.SerialNumber, "");
    if (!m) {
      log.Error("failed to fetch meter information", {{"serial_number", e.SerialNumber}, {"error", m.error().msg}});
      continue;
    }
    // The state is set under the stored serial number, which can differ from the reported one in
    // letter case, so the meter has to be loaded first. A meter that cannot be loaded gets no
    // state, note or read.
    if (!updateMeterState(ctx, db, m->SerialNumber, kStateConnected)) continue;
    const auto links = lookupLinks(ctx, db, e.SerialNumber);
    recordNote(ctx, db, links, e.SerialNumber, "connected", "Connected meter " + e.SerialNumber);
    storeRead(ctx, db, source, e, links, *m);
  }
}

// Handles a successful disconnect. Here the state and the note come before the meter is loaded, so
// a failed load costs only the read; the load is needed just for the factor.
void disconnected(const Context& ctx, database::Database& db, const std::string& portal, const std::string& source,
                  const MetersData& entries) {
  const auto log = clog::Get(&ctx);
  log.Info("meters to set to disconnected state", {{"portal", portal}, {"meters", LogArray(entries)}});
  for (const auto& e : entries) {
    if (!updateMeterState(ctx, db, e.SerialNumber, kStateDisconnected)) continue;
    const auto links = lookupLinks(ctx, db, e.SerialNumber);
    recordNote(ctx, db, links, e.SerialNumber, "disconnected", "Disconnected meter " + e.SerialNumber);
    auto m = database::GetMeter(ctx, db, e.SerialNumber, "");
    if (!m) {
      log.Error("failed to look up meter details", {{"meter", e.SerialNumber}, {"error", m.error().msg}});
      continue;
    }
    storeRead(ctx, db, source, e, links, *m);
  }
}

// Handles a successful read: stores the register first, then brings the meter's state in line with
// the one the read reported.
void addMeterRead(const Context& ctx, database::Database& db, const std::string& portal, const std::string& source,
                  const MetersData& entries) {
  const auto log = clog::Get(&ctx);
  log.Info("meter reads to import", {{"portal", portal}, {"meters", LogArray(entries)}});
  for (const auto& e : entries) {
    const auto links = lookupLinks(ctx, db, e.SerialNumber);
    auto m = database::GetMeter(ctx, db, e.SerialNumber, "");
    if (!m) {
      log.Error("failed to look up meter details", {{"meter", e.SerialNumber}, {"error", m.error().msg}});
      continue;
    }
    storeRead(ctx, db, source, e, links, *m);
    log.Debug("checking for meter state", {{"meter_callback", LogObject(e)}});
    // An empty state means that the entry reported none, and an equal one needs no update and no
    // note. The meter was loaded before the update, so its state is still the old one when the
    // note below names it.
    if (e.MeterState.empty() || e.MeterState == m->MeterState) continue;
    log.Info("meter state from read does not match current state", {{"serial_number", e.SerialNumber},
                                                                      {"current_state", m->MeterState},
                                                                      {"new_state", e.MeterState}});
    if (auto st = updateMeterState(ctx, db, e.SerialNumber, e.MeterState); !st) {
      log.Error("failed updating meter state", {{"meter", LogObject(e)}, {"error", st.error().msg}});
    }
    recordNote(ctx, db, links, e.SerialNumber, "update",
               "Updating meter state for " + e.SerialNumber + " from " + m->MeterState + " to " + e.MeterState +
                   " to match read");
  }
}

void finishMQ(const Context& ctx, database::Database& db, const CallbackData& cb, const MeterData& e,
              std::string_view result) {
  // The serial number is used as a LIKE pattern, where "%" stands for all meters of the request,
  // as the sending side uses it. Without the escape, a serial number such as "A_1" would also
  // finish the row of "AB1".
  if (auto st = database::UpdateMqRecord(ctx, db, cb.UUID, database::EscapeLike(e.SerialNumber), result); !st) {
    clog::Get(&ctx).Error("failed updating mq record", {{"UUID", cb.UUID}, {"error", st.error().msg}});
  }
}

// ---- decoding ----------------------------------------------------------------

// The field a key names among keys: exact, else without regard to case; -1 for none.
template <size_t N>
int FieldIndex(const std::string_view (&keys)[N], std::string_view key) {
  // Two passes let an exact match win over one that differs in case. With the call-back's keys,
  // "uuid" gives 0 in the first pass, "UUID" gives 0 in the second, and an unknown key gives -1.
  for (size_t i = 0; i < N; ++i)
    if (keys[i] == key) return static_cast<int>(i);
  for (size_t i = 0; i < N; ++i)
    if (EqualFold(keys[i], key)) return static_cast<int>(i);
  return -1;
}

// The message names the JSON type and not the value: a number given for the UUID reads "cannot
// decode number into uuid (text)".
Error TypeError(const nlohmann::json& v, std::string_view key, std::string_view want) {
  return Error("cannot decode " + std::string(v.type_name()) + " into " + std::string(key) + " (" +
               std::string(want) + ")");
}

// Copies a JSON text into out. On a wrong type out keeps its old value, and the caller must check
// the returned status.
Status Text(const nlohmann::json& v, std::string_view key, std::string& out) {
  if (!v.is_string()) return std::unexpected(TypeError(v, key, "text"));
  out = v.get<std::string>();
  return {};
}

Result<MeterData> DecodeMeterData(const nlohmann::json& j) {
  if (!j.is_object()) return std::unexpected(TypeError(j, "data", "meter entry"));
  // The position of a key here is its case number in the switch below, so a new or moved key needs
  // both places changed.
  static constexpr std::string_view kKeys[] = {"serial_number", "reading", "read_timestamp", "meter_state"};
  MeterData m;
  for (const auto& [key, v] : j.items()) {
    const int f = FieldIndex(kKeys, key);
    // A null counts as a missing key and leaves the field at its default.
    if (f < 0 || v.is_null()) continue;
    Status st;
    switch (f) {
      case 0: st = Text(v, kKeys[f], m.SerialNumber); break;
      case 1:
        if (!v.is_number()) return std::unexpected(TypeError(v, kKeys[f], "number"));
        m.Reading = v.get<double>();
        break;
      case 2: {
        if (!v.is_string()) return std::unexpected(TypeError(v, kKeys[f], "time"));
        auto t = timefmt::ParseRFC3339(v.get_ref<const std::string&>());
        if (!t) return Fail("cannot parse " + EchoJSON(v) + " as an RFC 3339 time for read_timestamp");
        m.ReadingTimeStamp = *t;
        break;
      }
      case 3: st = Text(v, kKeys[f], m.MeterState); break;
    }
    // Only the text cases report through st; the others return their errors directly. One bad
    // field refuses the entry, and DecodeCallback then refuses the whole body.
    if (!st) return std::unexpected(st.error());
  }
  return m;
}

}  // namespace

Result<CallbackData> DecodeCallback(const std::string& body) {
  // As in DecodeMeterData, the order of the keys fixes the case numbers of the switch. The same
  // list is the filter for the parser.
  static constexpr std::string_view kKeys[] = {"uuid", "command", "result", "error_code", "error_msg", "data"};
  JSONOptions opts;
  opts.keep = [](std::string_view key) { return FieldIndex(kKeys, key) >= 0; };  // others are read past
  auto parsed = ParseJSON(body, opts);
  if (!parsed) {
    // A limit error is passed on as its own error, because Callback tests the error's kind. Other
    // parse failures are reduced to their message.
    if (parsed.error().Limit()) return std::unexpected(parsed.error().AsError());
    if (body.empty()) return Fail("unexpected end of JSON input");
    return Fail(parsed.error().msg);
  }
  const nlohmann::json& j = *parsed;
  CallbackData cb;
  // A body of "null" decodes to an empty call-back. Callback then has no meters to check and ends
  // at the invalid result error, since the result is empty.
  if (j.is_null()) return cb;
  if (!j.is_object()) return std::unexpected(TypeError(j, "call-back", "object"));
  for (const auto& [key, v] : j.items()) {
    const int f = FieldIndex(kKeys, key);
    if (f < 0 || v.is_null()) continue;
    Status st;
    switch (f) {
      case 0: st = Text(v, kKeys[f], cb.UUID); break;
      case 1: st = Text(v, kKeys[f], cb.Command); break;
      case 2: st = Text(v, kKeys[f], cb.Result); break;
      case 3:
        // The parser holds integers without a minus sign as unsigned, so -5 takes this branch and
        // 7 the next one. 9223372036854775808 is one above the int64_t maximum and is refused, as
        // is 1.0, which is a floating-point number.
        if (v.is_number_integer() && !v.is_number_unsigned()) {
          cb.ErrorCode = v.get<int64_t>();
        } else if (v.is_number_unsigned() &&
                   v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          cb.ErrorCode = static_cast<int64_t>(v.get<uint64_t>());
        } else {
          return std::unexpected(TypeError(v, kKeys[f], "integer"));
        }
        break;
      case 4: st = Text(v, kKeys[f], cb.ErrorMsg); break;
      case 5: {
        if (!v.is_array()) return std::unexpected(TypeError(v, kKeys[f], "list"));
        // Keys that differ only in case name the same field, so a second list replaces the first
        // and does not add to it.
        cb.Data.clear();
        for (const auto& item : v) {
          // A null entry is kept as an empty one, so it still has to pass the queue check in
          // Callback.
          if (item.is_null()) {
            cb.Data.emplace_back();
            continue;
          }
          auto m = DecodeMeterData(item);
          if (!m) return std::unexpected(m.error());
          cb.Data.push_back(std::move(*m));
        }
        break;
      }
    }
    if (!st) return std::unexpected(st.error());
  }
  return cb;
}

// The log uses its own key here: the body's "read_timestamp" appears as "reading_timestamp".
nlohmann::ordered_json LogObject(const MeterData& m) {
  return {{"serial_number", m.SerialNumber},
          {"reading", m.Reading},
          {"reading_timestamp", timefmt::FormatRFC3339(m.ReadingTimeStamp, nullptr)},
          {"meter_state", m.MeterState}};
}

nlohmann::ordered_json LogArray(const MetersData& ms) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& m : ms) arr.push_back(LogObject(m));
  return arr;
}

nlohmann::ordered_json LogObject(const CallbackData& c) {
  return {{"UUID", c.UUID},         {"command", c.Command},    {"result", c.Result},
          {"error_code", c.ErrorCode}, {"error_msg", c.ErrorMsg}, {"data", LogArray(c.Data)}};
}

// Runs one call-back from raw body to finished queue rows. An error is returned for a body that
// cannot be decoded, a failed or refused queue check, an unknown command of a success, or an
// unknown result. Failures on single meters after the checks are only logged, and the connector
// still gets success.
Status Callback(const Context& reqCtx, database::Database& db, const std::string& portal, const std::string& source,
                const std::string& body) {
  const auto log = clog::Get(&reqCtx);
  // The fields are built only when the level is on, which spares the work on the body otherwise.
  if (log.Enabled(clog::Level::Info)) {
    clog::Fields f{{"portal", portal}, {"source", source}};
    clog::AddBody(f, "body", body);
    log.Info("handling AMI callback response", f);
  }

  auto decoded = DecodeCallback(body);
  if (!decoded) {
    clog::Fields f = clog::BodyFields("body", body);
    f["error"] = decoded.error().msg;
    log.Error("failed unmarshaling data from request", f);
    // Returned unchanged, without the prefix below, so that the caller can still tell an oversized
    // body by its kind.
    if (decoded.error().kind == ErrorKind::TooLarge) return std::unexpected(decoded.error());
    return Fail(decoded.error(), "failed parsing data from request body, possibly invalid JSON: ");
  }
  const CallbackData& cb = *decoded;

  // Every meter must have an open row of this request before anything changes.
  for (const auto& e : cb.Data) {
    // The check is a loop of its own so that a refusal comes before the first change: if the third
    // of three meters has no open row, the first two stay untouched as well. A call-back sent
    // again is refused here once its rows are finished.
    auto open = database::ValidateMqUUID(reqCtx, db, database::EscapeLike(e.SerialNumber), cb.UUID);
    if (!open) {
      log.Error("error while attempting to validate the UUID against the mq table",
                {{"UUID", cb.UUID}, {"error", open.error().msg}});
      return Fail(open.error(), "error while attempting to validate the UUID: ");
    }
    if (!*open) {
      log.Error("given UUID was either not found or has already returned", {{"UUID", cb.UUID}});
      return Fail("the given UUID was either not found or has already returned");
    }
  }

  // Once accepted, the call-back is applied whole even if the connector
  // stops waiting for the answer.
  Context ctx = reqCtx.Detached();

  if (cb.Result == kSuccess) {
    if (cb.Command == connector::kRead) {
      addMeterRead(ctx, db, portal, source, cb.Data);
    } else if (cb.Command == connector::kConnect) {
      connected(ctx, db, portal, source, cb.Data);
    } else if (cb.Command == connector::kDisconnect) {
      disconnected(ctx, db, portal, source, cb.Data);
    } else if (cb.Command == connector::kGetState) {
      // A state query only stores the reported state. Its life note was written when the command
      // was queued.
      for (const auto& e : cb.Data) (void)updateMeterState(ctx, db, e.SerialNumber, e.MeterState);
    } else if (cb.Command == connector::kAddCredit || cb.Command == connector::kSetCredit ||
               cb.Command == connector::kEnrollPPM || cb.Command == connector::kUnenrollPPM) {
      // Nothing beyond completing the queue rows.
    } else {
      log.Error("unknown AMI command given", {{"command", cb.Command}});
      return Fail("unknown AMI command given \"" + cb.Command + "\"");
    }
    // The rows are finished last, as they are what the check above looks for. They record the
    // connector's result, so a meter whose state or read could not be stored is still finished as
    // "SUCCESS".
    for (const auto& e : cb.Data) finishMQ(ctx, db, cb, e, "SUCCESS");
    return {};
  }

  if (cb.Result == kFail) {
    for (const auto& e : cb.Data) {
      // The sending side has already moved the meter towards the new state, so a failed connect
      // goes back to disconnected and a failed disconnect back to connected. Other commands
      // changed no state when sent and get only the note and the finished row.
      if (cb.Command == connector::kConnect) {
        if (!updateMeterState(ctx, db, e.SerialNumber, kStateDisconnected)) continue;
      } else if (cb.Command == connector::kDisconnect) {
        if (!updateMeterState(ctx, db, e.SerialNumber, kStateConnected)) continue;
      }
      const auto links = lookupLinks(ctx, db, e.SerialNumber);
      recordNote(ctx, db, links, e.SerialNumber, "error", "Command " + cb.Command + " reported as failed");
      finishMQ(ctx, db, cb, e, "FAIL");
    }
    return {};
  }

  // Reached with any other result word, before a state, note or queue row has been changed.
  log.Error("invalid result value given", {{"result", cb.Result}});
  return Fail("invalid result value given, only \"success\" and \"fail\" supported");
}

}  // namespace vorla::meter
