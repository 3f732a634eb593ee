/*
 * Turns a set of message values into the text of a notice. DecodeTokens reads the values from a
 * JSON body; FormatTokens picks the language from the customer or the portal and hands over to
 * formatSMS, which fetches the template. There parseMsgData maps the values to placeholder names
 * and Format puts them in place of "[name]". Nothing is kept between calls. Only the SMS text is
 * filled in; the email text stays empty.
 */
#include "comms/msgfmt/msgfmt.h"

#include <date/date.h>
#include <date/tz.h>

#include <cstdio>
#include <limits>

#include "clog/clog.h"
#include "common/jsonparse.h"
#include "common/strings.h"
#include "common/timefmt.h"
#include "config/config.h"
#include "database/customers.h"
#include "database/reference.h"

namespace vorla::msgfmt {

namespace {

// Fixed notation with rounding: 2 gives "2.00" and 3.14159 gives "3.14".
std::string TwoDecimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// The calendar day as the zone sees it: 22:30 UTC on 1 May is already 2 May in a zone three hours
// ahead. Without a zone it is the UTC day.
std::string DayOf(database::Time t, const date::time_zone* zone) {
  date::sys_days day;
  if (zone != nullptr) {
    auto local = zone->to_local(t);
    // Relabels the local day as a sys_days without shifting it, so both branches share one format
    // call.
    day = date::sys_days(date::floor<date::days>(local).time_since_epoch());
  } else {
    day = date::floor<date::days>(t);
  }
  return date::format("%Y-%m-%d", day);
}

// The language of a notice without a customer.
std::string PortalLang(const Context& ctx, const std::string& portal) {
  if (portal == "*" || ctx.cfg == nullptr) return "en";
  auto it = ctx.cfg->Portals.find(portal);
  if (it == ctx.cfg->Portals.end() || it->second.Lang.empty()) return "en";
  return it->second.Lang;
}

// Tries the template in the wanted language, then in "en". Only NotFound leads to the second try;
// any other error is returned at once, so a database failure is not hidden behind an English text.
Result<std::string> formatSMS(const Context& ctx, database::Database& db, const std::string& contentID,
                              const std::string& lang, const Tokens& t) {
  const clog::Logger log = clog::Get(&ctx);
  database::Content tmpl;
  auto st = database::FetchMessageTemplate(db, t.Portal, contentID, lang, tmpl);
  if (!st) {
    if (st.error().kind != ErrorKind::NotFound) {
      log.Error("failed fetching message template", {{"template", contentID}, {"error", st.error().msg}});
      return Fail(st.error());
    }
    log.Error("failed fetching message template for language",
              {{"template", contentID}, {"language", lang}, {"error", st.error().msg}});
    st = database::FetchMessageTemplate(db, t.Portal, contentID, "en", tmpl);
    if (!st) {
      log.Error("failed fetching message template for language",
                {{"template", contentID}, {"language", "en"}, {"error", st.error().msg}});
      return Fail(st.error());
    }
  }
  return Format(tmpl.Content, parseMsgData(t, db.Zone()));
}

// One field of the tokens body.
struct Field {
  std::string_view key;
  enum Type { Text, Float, Int, Date } type;
  // Untyped, so type must name the real type of the member pointed to: Assign casts by it, and a
  // wrong pair in the table would write through the wrong type without a compiler error.
  void* target;
};

// Stores v in the field's member, or fails without touching it. Null never gets here, as
// DecodeTokens skips it. The error texts name the field and the JSON type, not the value.
Status Assign(const Field& f, const nlohmann::json& v) {
  const std::string key(f.key);
  switch (f.type) {
    case Field::Text:
      if (!v.is_string()) return Fail("cannot read JSON " + std::string(v.type_name()) + " into text field " + key, ErrorKind::InvalidInput);
      *static_cast<std::string*>(f.target) = v.get<std::string>();
      return {};
    case Field::Float:
      // Whole numbers are accepted too, so both 5 and 5.0 fill a Float field.
      if (!v.is_number()) return Fail("cannot read JSON " + std::string(v.type_name()) + " into number field " + key, ErrorKind::InvalidInput);
      *static_cast<double*>(f.target) = v.get<double>();
      return {};
    case Field::Int:
      // Comes first because is_number_integer is also true for unsigned values:
      // 9223372036854775808 would pass it and turn negative in the conversion to int64_t.
      if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Fail("number out of range for integer field " + key, ErrorKind::InvalidInput);
      }
      // Refuses 3.0 as well, since the parser holds it as a floating-point number.
      if (!v.is_number_integer()) return Fail("cannot read JSON " + std::string(v.type_name()) + " into integer field " + key, ErrorKind::InvalidInput);
      *static_cast<int64_t*>(f.target) = v.get<int64_t>();
      return {};
    case Field::Date: {
      if (!v.is_string()) return Fail("cannot read JSON " + std::string(v.type_name()) + " into time field " + key, ErrorKind::InvalidInput);
      auto tm = timefmt::ParseRFC3339(v.get<std::string>());
      if (!tm) return Fail("time field " + key + " is not an RFC 3339 time", ErrorKind::InvalidInput);
      *static_cast<database::Time*>(f.target) = *tm;
      return {};
    }
  }
  return {};
}

}  // namespace

// The STS token is masked, but an empty one stays empty, so the log still tells whether there was
// one.
nlohmann::ordered_json LogObject(const Tokens& t) {
  return {{"portal", t.Portal},
          {"account", t.Account},
          {"serial_number", t.SerialNumber},
          {"amount", t.Amount},
          {"start_date", timefmt::FormatRFC3339(t.StartDate, nullptr)},
          {"units", t.Units},
          {"to_wallet", t.ToWallet},
          {"unit", t.Unit},
          {"currency_wallet", t.CurrencyAmt},
          {"unit_amt", t.UnitAmt},
          {"est_currency_amt", t.EstCurrencyAmt},
          {"sts_token", t.STSToken.empty() ? "" : "*****"},  // a credential
          {"arrears", t.ToArrears},
          {"arrears_bal", t.ArrearsBal},
          {"avg_unit_usage", t.AvgUnitUsage},
          {"avg_curr_usage", t.AvgCurrUsage},
          {"eta_days", t.ETADays}};
}

Result<Tokens> DecodeTokens(std::string_view body) {
  Tokens t;
  // The targets point into t, so the table is valid only while t stays in place. A new field needs
  // one entry here, and the loops below pick it up.
  const Field fields[] = {
      {"portal", Field::Text, &t.Portal},
      {"account", Field::Text, &t.Account},
      {"serial_number", Field::Text, &t.SerialNumber},
      {"amount", Field::Text, &t.Amount},
      {"start_date", Field::Date, &t.StartDate},
      {"units", Field::Float, &t.Units},
      {"to_wallet", Field::Text, &t.ToWallet},
      {"unit", Field::Text, &t.Unit},
      {"currency_amt", Field::Text, &t.CurrencyAmt},
      {"unit_amt", Field::Float, &t.UnitAmt},
      {"est_currency_amt", Field::Text, &t.EstCurrencyAmt},
      {"sts_token", Field::Text, &t.STSToken},
      {"arrears", Field::Text, &t.ToArrears},
      {"arrears_bal", Field::Text, &t.ArrearsBal},
      {"avg_unit_usage", Field::Float, &t.AvgUnitUsage},
      {"avg_curr_usage", Field::Text, &t.AvgCurrUsage},
      {"eta_days", Field::Int, &t.ETADays},
  };
  JSONOptions opts;
  opts.input = JSONInput::FirstValue;
  // Compares in the same way as the second pass below; a stricter test here would miss keys which
  // that pass accepts.
  opts.keep = [&](std::string_view key) {
    for (const auto& f : fields)
      if (EqualFold(f.key, key)) return true;
    return false;
  };
  auto parsed = ParseJSON(body, opts);
  if (!parsed) return std::unexpected(parsed.error().AsError());
  const nlohmann::json& j = *parsed;
  // A body of plain null counts as no values and gives default Tokens, not an error.
  if (j.is_null()) return t;
  if (!j.is_object()) return Fail(std::string("cannot read JSON ") + j.type_name() + " as an object", ErrorKind::InvalidInput);
  // Exact keys first; a key in other letter case fills a field no exact key named.
  bool exact[std::size(fields)] = {};
  for (size_t pass = 0; pass < 2; ++pass) {
    for (const auto& [key, value] : j.items()) {
      for (size_t i = 0; i < std::size(fields); ++i) {
        const bool match = pass == 0 ? fields[i].key == key : (!exact[i] && EqualFold(fields[i].key, key));
        if (!match) continue;
        // Marked even when the value is null, so the exact key still wins: {"account": null,
        // "ACCOUNT": "7"} leaves Account at its default.
        if (pass == 0) exact[i] = true;
        if (!value.is_null()) {
          if (auto st = Assign(fields[i], value); !st) return Fail(st.error());
        }
        break;
      }
    }
  }
  return t;
}

nlohmann::ordered_json ToJSON(const Msg& m) { return {{"sms", m.SMS}, {"email", m.Email}}; }

// Splits the token at each "-" and writes every part in groups of four, joined by " - ".
// "12345678901234567890" becomes "1234 5678 9012 3456 7890".
std::string formatSTStoken(std::string_view token) {
  std::string out;
  while (true) {
    const size_t dash = token.find('-');
    std::string_view part = token.substr(0, dash);
    // Rounds up to whole groups, with at least five: 20 characters need 5, 21 need 6. A shorter
    // part keeps the spaces of its missing groups, so an empty token gives four spaces.
    const size_t slots = std::max<size_t>(5, (part.size() + 3) / 4);
    for (size_t i = 0; i < slots; ++i) {
      if (i > 0) out.push_back(' ');
      if (i * 4 < part.size()) out.append(part.substr(i * 4, 4));
    }
    if (dash == std::string_view::npos) break;
    out.append(" - ");
    token.remove_prefix(dash + 1);
  }
  return out;
}

// The keys are the names templates use and differ in places from the JSON names: "units" is the
// unit's name, while "unit_amt" is the quantity. Where a ready-made text exists it goes before the
// number, which is otherwise written with two decimals.
std::map<std::string, std::string> parseMsgData(const Tokens& t, const date::time_zone* zone) {
  std::map<std::string, std::string> d;
  d["portal"] = t.Portal;
  d["account"] = t.Account;
  d["serial_number"] = t.SerialNumber;
  d["unit_amt"] = !t.ToWallet.empty() ? t.ToWallet : TwoDecimals(t.Units);
  d["units"] = t.Unit;
  d["sts_token"] = formatSTStoken(t.STSToken);
  d["wallet"] = !t.CurrencyAmt.empty() ? t.CurrencyAmt : TwoDecimals(t.UnitAmt);
  d["eta_days"] = std::to_string(t.ETADays);
  d["curr_wallet"] = t.EstCurrencyAmt;
  d["amount"] = t.Amount;
  d["amt"] = t.Amount;
  // With no date the key is left out, so Format leaves "[start_date]" standing in the text instead
  // of showing a false day.
  if (!database::IsZero(t.StartDate)) d["start_date"] = DayOf(t.StartDate, zone);
  d["arrears_balance"] = t.ArrearsBal;
  d["arrears"] = t.ToArrears;
  d["avg_usage"] = !t.AvgCurrUsage.empty() ? t.AvgCurrUsage : TwoDecimals(t.AvgUnitUsage);
  return d;
}

// Goes through the text once, copying what lies between placeholders. Inserted values are not
// searched again, so a "[" inside a value does no harm. An unknown name stays as written, brackets
// included.
std::string Format(std::string_view text, const std::map<std::string, std::string>& data) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t open = text.find('[', pos);
    if (open == std::string_view::npos) break;
    const size_t close = text.find(']', open + 1);
    // An unclosed "[" ends the search, and the rest is copied as it is after the loop.
    if (close == std::string_view::npos) break;
    // The innermost "[" before the "]" opens the placeholder.
    const size_t start = text.rfind('[', close);
    // start is never before pos, because the backward search finds at least the "[" at open. With
    // account "7", "Hi [x [account]" copies "Hi [x " here and ends as "Hi [x 7".
    out.append(text.substr(pos, start - pos));
    auto it = data.find(std::string(text.substr(start + 1, close - start - 1)));
    if (it != data.end()) {
      out.append(it->second);
    } else {
      out.append(text.substr(start, close - start + 1));
    }
    pos = close + 1;
  }
  out.append(text.substr(pos));
  return out;
}

// With an account the customer must exist, and a failed lookup ends the call; without one the
// portal's language is used.
Result<Msg> FormatTokens(const Context& ctx, database::Database& db, const std::string& contentID,
                         const Tokens& t) {
  const clog::Logger log = clog::Get(&ctx);
  std::string lang;
  if (!t.Account.empty()) {
    auto c = database::GetCustomer(ctx, db, t.Portal, t.Account);
    if (!c) {
      log.Error("failed looking up customer account information", {{"error", c.error().msg}});
      return Fail(c.error(), "failed looking up customer account information: ");
    }
    lang = c->DefaultLang;
  } else {
    lang = PortalLang(ctx, t.Portal);
  }
  // The level is tested first, so the log object is not built when debug lines are off.
  if (log.Enabled(clog::Level::Debug)) {
    log.Debug("formatting message with information",
              {{"portal", t.Portal}, {"template", contentID}, {"lang", lang}, {"tokens", LogObject(t)}});
  }
  auto text = formatSMS(ctx, db, contentID, lang, t);
  if (!text) return Fail(text.error());
  return Msg{std::move(*text), ""};
}

}  // namespace vorla::msgfmt
