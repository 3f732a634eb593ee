/*
 * Decodes token requests, carries a token command from queue row to recorded result, and renders
 * requests and results as JSON. Command looks up the meter, inserts the queue row and polls it,
 * then applies the meter change and writes the transaction row; this order leaves the meter
 * untouched until tokens have arrived. Where a portal is configured for fake tokens, the service
 * fills its own row before polling. UpdateMeterKRN changes the meter without using the queue.
 */
#include "connector/sts/sts.h"

#include <openssl/rand.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>

#include "clog/clog.h"
#include "common/jsonparse.h"
#include "common/strings.h"
#include "config/config.h"
#include "connector/sts/queue.h"
#include "database/meters.h"
#include "systemusers/tenancy.h"

namespace vorla::connector::sts {

namespace {

using Json = nlohmann::ordered_json;  // replies and log forms: key order is visible
using In = nlohmann::json;            // decoded request bodies

constexpr int kDefaultTimeoutMs = 6000;
// The meter update and the transaction row that follow the tokens each get a
// deadline of their own: the tokens exist by then, so the request's running
// out of time must not keep them from being recorded.
constexpr std::chrono::seconds kFollowUpTimeout{5};

Context FollowUp(const Context& ctx) {
  // The copy keeps the rest of ctx, such as cfg and user. The five seconds start at this call, so
  // build the context right before the statement that uses it.
  Context c = ctx;
  c.cancelled = nullptr;
  c.deadline = std::chrono::steady_clock::now() + kFollowUpTimeout;
  return c;
}

std::chrono::milliseconds TokenTimeout(const Context& ctx) {
  int ms = ctx.cfg ? ctx.cfg->Svc.StsTokenTimeoutMs : kDefaultTimeoutMs;
  if (ms <= 0) ms = kDefaultTimeoutMs;
  return std::chrono::milliseconds(ms);
}

bool FakeTokensFor(const Context& ctx, const std::string& portal) {
  if (!ctx.cfg) return false;
  auto it = ctx.cfg->StsConfig.find(portal);
  return it != ctx.cfg->StsConfig.end() && it->second.GenFakeTokens;
}

// Type and substatus of the transaction row of a command.
std::pair<std::string, std::string> TransactionKind(std::string_view command) {
  // "toprepaid" and "topostpaid" reach the last line and get an empty substatus. "addcredit" does
  // not come here, since Command writes no row for it.
  if (command == kIssue) return {"FREE", "FREE"};
  if (command == kChangeTI) return {"MGMT", "STSTI"};
  if (command == kChangeSGC) return {"MGMT", "SGCCHANGE"};
  if (command == kClear) return {"MGMT", "CLEAR"};
  if (command == kTamper) return {"MGMT", "TAMPER"};
  return {"MGMT", ""};
}

// The meter change that follows the tokens of a command.
Status UpdateMeterAfterTokens(const Context& ctx, database::Database& db, const std::string& portal,
                              const std::string& id, std::string_view command, const std::string& newVal) {
  // Commands without a meter change, such as "issue" or "clear", succeed here without touching the
  // database.
  if (command == kChangeTI) return database::SetMeterSTSTI(ctx, db, portal, id, newVal);
  if (command == kToPrepaid) return database::SetMeterPrePaid(ctx, db, portal, id, true);
  if (command == kToPostpaid) return database::SetMeterPrePaid(ctx, db, portal, id, false);
  if (command == kChangeSGC) return database::SetMeterSGC(ctx, db, portal, id, newVal);
  return {};
}

Status TypeError(std::string_view key, std::string_view want) {
  return Fail("json: cannot unmarshal value into field " + std::string(key) + " of type " + std::string(want),
              ErrorKind::InvalidInput);
}

Status SetString(std::string& out, const In& v, std::string_view key) {
  if (!v.is_string()) return TypeError(key, "string");
  out = v.get<std::string>();
  return {};
}

Status SetInt(int64_t& out, const In& v, std::string_view key) {
  // is_number_integer holds for unsigned values too, so the upper bound is tested apart:
  // 9223372036854775808 would turn negative when read as int64_t. A number written 5.0 counts as
  // floating and is refused.
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return TypeError(key, "int");
    out = v.get<int64_t>();
    return {};
  }
  return TypeError(key, "int");
}

Status SetFloat(float& out, const In& v, std::string_view key) {
  if (!v.is_number()) return TypeError(key, "float32");
  double d = v.get<double>();
  // Tested as a double before the cast, because converting a value beyond float's range is
  // undefined.
  if (!std::isfinite(d) || std::fabs(d) > std::numeric_limits<float>::max()) return TypeError(key, "float32");
  out = static_cast<float>(d);
  return {};
}

}  // namespace

Result<TokenReq> DecodeTokenReq(std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return Fail("EOF", ErrorKind::InvalidInput);
  TokenReq req;
  struct Field {
    std::string_view key;
    std::function<Status(const In&)> set;
  };
  // The setters write straight into req. The parser's key filter and the matching loop both read
  // this table, so a new field needs just one entry here.
  const Field fields[] = {
      {"portal", [&](const In& v) { return SetString(req.Portal, v, "portal"); }},
      {"serial_number", [&](const In& v) { return SetString(req.SerialNumber, v, "serial_number"); }},
      {"units", [&](const In& v) { return SetFloat(req.Units, v, "units"); }},
      {"sgc", [&](const In& v) { return SetString(req.SGC, v, "sgc"); }},
      {"ti", [&](const In& v) { return SetString(req.TI, v, "ti"); }},
      {"krn", [&](const In& v) { return SetInt(req.KRN, v, "krn"); }},
      {"ken", [&](const In& v) { return SetInt(req.KEN, v, "ken"); }},
      {"old_sgc", [&](const In& v) { return SetString(req.OldSGC, v, "old_sgc"); }},
      {"new_sgc", [&](const In& v) { return SetString(req.NewSGC, v, "new_sgc"); }},
  };

  // The first value only, as a stream decoder reads it; members that name no
  // field are read past.
  JSONOptions opts;
  opts.input = JSONInput::FirstValue;
  // The filter ignores case as the loop's second pass does; a stricter one would drop "Portal"
  // before the loop could accept it.
  opts.keep = [&](std::string_view key) {
    for (const auto& f : fields)
      if (EqualFold(f.key, key)) return true;
    return false;
  };
  auto parsed = ParseJSON(body, opts);
  if (!parsed) return std::unexpected(parsed.error().AsError());
  const In& j = *parsed;
  if (j.is_null()) return req;
  if (!j.is_object()) return Fail("json: cannot unmarshal non-object into TokenReq", ErrorKind::InvalidInput);
  for (const auto& [key, value] : j.items()) {
    const Field* match = nullptr;
    // Members come sorted by key, so when both "Portal" and "portal" are present the lower-case
    // one is handled later and its value wins, unless it is null.
    for (const auto& f : fields) {
      if (f.key == key) { match = &f; break; }
    }
    if (!match) {
      for (const auto& f : fields) {
        if (EqualFold(f.key, key)) { match = &f; break; }
      }
    }
    if (!match || value.is_null()) continue;
    if (auto st = match->set(value); !st) return std::unexpected(st.error());
  }
  return req;
}

Json LogObject(const TokenReq& r) {
  return {{"portal", r.Portal}, {"serial_number", r.SerialNumber}, {"units", r.Units}, {"sgc", r.SGC},
          {"ti", r.TI},         {"krn", r.KRN},                    {"ken", r.KEN},     {"old_sgc", r.OldSGC},
          {"new_sgc", r.NewSGC}};
}

Json ToJSON(const Data& d) {
  Json j = {{"sts_command", d.Command}, {"serialnumber", d.SerialNumber}};
  if (!d.ErrorMsg.empty()) j["error_message"] = d.ErrorMsg;
  if (!d.Token1.empty()) j["token1"] = d.Token1;
  if (!d.Token2.empty()) j["token2"] = d.Token2;
  return j;
}

// The mask has a fixed length: the log shows that a token exists, but not how long it is.
Json LogObject(const Data& d) {
  Json j = {{"sts_command", d.Command}, {"serialnumber", d.SerialNumber}};
  if (!d.ErrorMsg.empty()) j["error_message"] = d.ErrorMsg;
  if (!d.Token1.empty()) j["token1"] = "********";
  if (!d.Token2.empty()) j["token2"] = "********";
  return j;
}

// The length test comes first so that index 7 can be read. "Error: 12" is a refusal; "Error: " and
// "Error: none" are not.
bool IsRefusal(std::string_view token1) {
  constexpr std::string_view prefix = "Error: ";
  return token1.size() > prefix.size() && token1.substr(0, prefix.size()) == prefix &&
         token1[prefix.size()] >= '0' && token1[prefix.size()] <= '9';
}

// Pads on the left to eight characters: 12.5 becomes four spaces and "12.5". Longer numbers widen
// the text instead of being cut, and the largest float still fits the buffer.
std::string FormatKWH(float v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%8.1f", static_cast<double>(v));
  return buf;
}

// 256 is no multiple of 10, so keeping the bytes 250 to 255 would make the digits 0 to 5 more
// frequent. The leading "T" also means that IsRefusal never takes a fake token for a refusal.
std::string getToken() {
  std::string token = "T";
  while (token.size() < 20) {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) continue;
    for (unsigned char b : bytes) {
      if (b >= 250) continue;  // keeps the digits uniform
      token.push_back(static_cast<char>('0' + b % 10));
      if (token.size() == 20) break;
    }
  }
  return token;
}

// Plays the generator's part for the row Command has just inserted. If the write fails, the poll
// that follows simply goes on waiting. The log lines leave the token values out.
void generateFakeTokens(const Context& ctx, database::Database& db, int64_t uniq) {
  auto log = clog::Get(&ctx);
  std::string tokens[2];
  for (int i = 0; i < 2; ++i) {
    log.Debug("generating token", {{"offset", i}});
    tokens[i] = getToken();
    log.Debug("generated token");
  }
  if (auto st = database::WriteSTSTokens(ctx, db, uniq, tokens[0], tokens[1]); !st) {
    log.Warn("failed to write fake tokens into the STS queue", {{"uniq", uniq}, {"error", st.error().msg}});
  }
}

Result<Data> Command(const Context& ctx, database::Database& db, const std::string& portal,
                     const std::string& login, const std::string& id, const std::string& command,
                     const std::string& sgc, const std::string& newVal, float kwh) {
  auto log = clog::Get(&ctx);
  log.Debug("STS token to generate",
            {{"command", command}, {"serialnumber", id}, {"kwh", kwh}, {"old", sgc}, {"new SGC/TI value", newVal}});

  STSToken t;
  t.Portal = portal;
  t.ID = id;
  t.Command = command;
  t.RequestDateTime = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  if (command == kChangeSGC) t.NewSGC = newVal;
  if (command == kChangeTI) t.TI = newVal;
  t.KWH = FormatKWH(kwh);

  auto info = database::GetMeterSTSInfo(ctx, db, t.ID);
  // A foreign meter gets the same error as a missing one and takes the same branch below, so the
  // reply does not reveal that it exists. The check applies only when ctx carries a user.
  if (info && ctx.user && !systemusers::CanActInPortal(ctx, info->Portal)) {
    // Another tenant's meter: answered as one that does not exist.
    log.Warn("meter belongs to a portal the user may not act in",
             {{"portal", portal}, {"serialnumber", id}, {"meter_portal", info->Portal}});
    info = std::unexpected(Error(database::kNoRows, ErrorKind::NotFound));
  }
  if (!info) {
    log.Error("failed to get STS related meter info", {{"error", info.error().msg}});
    return Fail(info.error(), "failed to get meter STS info: ");
  }
  t.SGC = sgc.empty() ? info->SGC : sgc;
  // For "ststi" t.TI already holds the new value and must not be overwritten by the meter's
  // current one.
  if (t.TI.empty()) t.TI = info->TI;

  // Missing or unreadable links are "unassigned".
  auto links = database::GetAccountLocIDFromMeter(ctx, db, id);

  // Counted before the insert, so the new row does not count itself. Two recent requests give an
  // offset of 120.
  t.Offset = 60 * GetRecentSTSTrans(ctx, db, t);

  auto uniq = InsertSTSMq(ctx, db, "REQ0", t);
  if (!uniq) {
    log.Error("failed inserting new entry into the STS mq table", {{"error", uniq.error().msg}});
    return Fail(uniq.error(), "failed adding request to STS queue: ");
  }
  log.Debug("unique id got back from stsmq", {{"uniq", *uniq}});

  // Has to stand between the insert, which yields the row to fill, and the poll, which reads it.
  if (FakeTokensFor(ctx, portal)) generateFakeTokens(ctx, db, *uniq);

  Context pollCtx = ctx;
  auto giveUp = std::chrono::steady_clock::now() + TokenTimeout(ctx);
  // The earlier deadline wins: with a 6 s timeout, a request with 3 s left polls for 3 s and one
  // with 30 s left for 6 s. Only the copy changes.
  if (!pollCtx.deadline || giveUp < *pollCtx.deadline) pollCtx.deadline = giveUp;
  if (auto st = CheckOmrixTokens(pollCtx, db, *uniq, t); !st) {
    log.Error("failed getting a response from omrix", {{"error", st.error().msg}});
    return Fail(st.error(), "failed getting a response from omrix: ");
  }

  Data d;
  d.Command = command;
  d.SerialNumber = id;
  // A successful poll has appended a non-empty token1, so front() has an element. The reference
  // points into t.Token, which must not grow while it is in use.
  const std::string& token1 = t.Token.front();
  // A refusal returns before the meter update and the transaction row, so neither happens.
  if (IsRefusal(token1)) {
    log.Error(kRefused, {{"error", token1}});
    return Fail(kRefused);
  }
  d.Token1 = token1;
  if (t.Token.size() > 1) d.Token2 = t.Token[1];

  // Only logged on failure: the tokens exist by now, and failing the command would withhold them
  // from the caller.
  if (auto st = UpdateMeterAfterTokens(FollowUp(ctx), db, portal, id, command, newVal); !st) {
    log.Warn("failed to update meter after STS tokens", {{"serialnumber", id}, {"error", st.error().msg}});
  }

  if (command != kAddCredit) {
    // t.KWH is reused for the transaction's wh, a thousand times the queued figure: 12.5 units
    // become "12500.0" after one space.
    t.KWH = FormatKWH(kwh * 1000.0f);
    auto [type, substatus] = TransactionKind(command);
    if (auto st = InsertTokenToTransactions(FollowUp(ctx), db, links.Account, login, links.LocID, t, type, substatus);
        !st) {
      return Fail(st.error(), "failed to insert tokens into transactions table: ");
    }
  }
  return d;
}

Result<Data> UpdateMeterKRN(const Context& ctx, database::Database& db, const std::string& portal,
                            const std::string& id, const std::string& krn) {
  auto log = clog::Get(&ctx);
  log.Debug("updating meter KRN", {{"serialnumber", id}, {"KRN", krn}});
  // The update changes no row for a meter the portal does not have, nor for
  // one that already has this KRN; only the first is a failure.
  Status st = database::MeterInPortal(ctx, db, portal, id);
  // Runs only if the lookup succeeded; otherwise st keeps the lookup's error for the branch below.
  if (st) st = database::SetMeterKRN(ctx, db, portal, id, krn);
  if (!st) {
    log.Error("failed to update meter KRN", {{"error", st.error().msg}});
    return Fail(st.error(), "failed to update meter KRN: ");
  }
  return Data{std::string("changekrn"), id, "", "", ""};
}

}  // namespace vorla::connector::sts
