/*
 * Turns a Message into the text of a customer notice. DecodeMessage builds the Message from JSON,
 * and FormatMessage picks among formatReceipt, formatNotice and formatArrears by the identifying
 * fields that are set. Each of these looks up the customer and the records the notice needs, and
 * ends with a prefixed error when a lookup it depends on fails. The values found go into a
 * msgfmt::Tokens, which format turns into text. No state is kept between calls.
 */
#include "comms/notification/notification.h"

#include "clog/clog.h"
#include "comms/msgfmt/msgfmt.h"
#include "common/jsonbody.h"
#include "config/config.h"
#include "currency/currency.h"
#include "database/arrears.h"
#include "database/customers.h"
#include "database/meters.h"
#include "database/portals.h"
#include "database/transactions.h"
#include "tariff/unitprice.h"
#include "wallet/balance.h"

namespace vorla::notification {

namespace {

using database::Database;
using nlohmann::ordered_json;

// Wallet kinds as Meter::AMIWallet spells them, compared exactly. A meter with another value
// matches neither branch, so the wallet amounts in its tokens keep their defaults.
constexpr const char* kWalletCurrency = "currency";
constexpr const char* kWalletUnits = "units";
constexpr const char* kEstimateSwitch = "estimate-kwh-value";

// Shared last step of the three notices. Only SMS is handed on, because FormatTokens leaves Email
// empty; FormatMessage later returns the same text for both channels. On failure the values are
// logged through msgfmt::LogObject, which masks the STS token.
Result<std::string> format(const Context& ctx, Database& db, const std::string& tmpl, const msgfmt::Tokens& t) {
  auto msg = msgfmt::FormatTokens(ctx, db, tmpl, t);
  if (!msg) {
    clog::Get(&ctx).Error("failed to format message", {{"message", msgfmt::LogObject(t)}, {"error", msg.error().msg}});
    return Fail(msg.error(), "failed to format message: ");
  }
  return std::move(msg->SMS);
}

// Reads an optional section. An absent key or a null is a success without a call of fn, so the
// section keeps its defaults: {"receipt": null} leaves TransID at 0, and FormatMessage then skips
// the receipt. A value that is not an object is a type error.
Status decodeObject(const jsonbody::Json& j, std::string_view key, const std::function<Status(const jsonbody::Json&)>& fn) {
  const jsonbody::Json* v = jsonbody::Field(j, key);
  if (!v || v->is_null()) return {};
  if (!v->is_object()) return jsonbody::TypeError(key, *v, "object");
  return fn(*v);
}

}  // namespace

Result<Message> DecodeMessage(std::string_view body) {
  auto j = jsonbody::ParseObject(body);
  if (!j) return std::unexpected(j.error());
  Message m;
  if (auto st = jsonbody::Text(*j, "template", m.Template); !st) return std::unexpected(st.error());
  if (auto st = jsonbody::Text(*j, "portal", m.Portal); !st) return std::unexpected(st.error());
  // Fields are written straight into m. A half-filled section never gets out, because the first
  // failing field ends the decoding and only its error is returned.
  auto st = decodeObject(*j, "balance_notice", [&](const jsonbody::Json& o) -> Status {
    BalanceNotice& b = m.Balance;
    if (auto s = jsonbody::Text(o, "account", b.Account); !s) return s;
    if (auto s = jsonbody::Text(o, "serial_number", b.SerialNumber); !s) return s;
    if (auto s = jsonbody::Float(o, "balance", b.Balance); !s) return s;
    if (auto s = jsonbody::Text(o, "name", b.Name); !s) return s;
    if (auto s = jsonbody::Float(o, "usage", b.Usage); !s) return s;
    if (auto s = jsonbody::Int(o, "days", b.Days); !s) return s;
    return jsonbody::Float(o, "arrears", b.Arrears);
  });
  if (!st) return std::unexpected(st.error());
  st = decodeObject(*j, "receipt", [&](const jsonbody::Json& o) { return jsonbody::Int(o, "trans_id", m.Receipt.TransID); });
  if (!st) return std::unexpected(st.error());
  st = decodeObject(*j, "arrears", [&](const jsonbody::Json& o) -> Status {
    ArrearsNotice& a = m.Arrears;
    if (auto s = jsonbody::Int(o, "arrears_id", a.ArrearsID); !s) return s;
    if (auto s = jsonbody::Text(o, "amount", a.Amount); !s) return s;
    if (auto s = jsonbody::Text(o, "account", a.Account); !s) return s;
    return jsonbody::TimeRFC3339(o, "start_date", a.StartDate);
  });
  if (!st) return std::unexpected(st.error());
  return m;
}

// Uses the keys of DecodeMessage. formatNotice and formatArrears pick "balance_notice" and
// "arrears" out of the result, so renaming either here would make them log null. The doubled
// braces keep a section an object: {"trans_id", 5} in single braces would become a two-element
// array.
ordered_json LogObject(const Message& m, const date::time_zone* zone) {
  return {{"template", m.Template},
          {"portal", m.Portal},
          {"balance_notice",
           {{"account", m.Balance.Account},
            {"serial_number", m.Balance.SerialNumber},
            {"balance", m.Balance.Balance},
            {"name", m.Balance.Name},
            {"usage", m.Balance.Usage},
            {"days", m.Balance.Days},
            {"arrears", m.Balance.Arrears}}},
          {"receipt", {{"trans_id", m.Receipt.TransID}}},
          {"arrears",
           {{"arrears_id", m.Arrears.ArrearsID},
            {"account", m.Arrears.Account},
            {"amount", m.Arrears.Amount},
            {"start_date", timefmt::FormatRFC3339(m.Arrears.StartDate, zone)}}}};
}

Result<std::pair<std::string, std::string>> FormatMessage(const Context& ctx, Database& db, const Message& m) {
  auto log = clog::Get(&ctx);
  log.Debug("formatting message", {{"message", LogObject(m, db.Zone())}});
  Result<std::string> text = std::string();
  // Separate checks, not alternatives: each one that applies runs its notice and overwrites text,
  // so their order decides the result. With TransID 7 and ArrearsID 3 both notices are formatted
  // and the arrears text is returned.
  if (m.Receipt.TransID != 0) text = formatReceipt(ctx, db, m);
  if (!m.Balance.Account.empty()) text = formatNotice(ctx, db, m);
  if (m.Arrears.ArrearsID != 0) text = formatArrears(ctx, db, m);
  if (!text) return std::unexpected(text.error());
  return std::pair{*text, *text};
}

// Works outward from the stored transaction to its customer, that customer's meter and the wallet
// balance; each step needs the one before. The purchase figures come from the transaction, but the
// wallet and arrears balances are read while formatting, so a receipt formatted later can show
// other balances.
Result<std::string> formatReceipt(const Context& ctx, Database& db, const Message& m) {
  auto log = clog::Get(&ctx);
  auto t = database::GetTransaction(ctx, db, m.Receipt.TransID);
  // The receipt carries the customer's STS token: a transaction of another
  // portal is answered as one that does not exist.
  if (t && t->Portal != m.Portal) t = Fail(database::kNoRows, ErrorKind::NotFound);
  if (!t) {
    log.Error("failed to lookup transaction details", {{"transaction_id", m.Receipt.TransID}, {"error", t.error().msg}});
    return Fail(t.error(), "failed to lookup transaction information: ");
  }
  auto cust = database::GetCustomer(ctx, db, t->Portal, t->Account);
  if (!cust) {
    log.Error("failed to lookup customer information from transaction",
              {{"transaction_id", m.Receipt.TransID}, {"error", cust.error().msg}});
    return Fail(cust.error(), "failed to lookup customer information: ");
  }
  const database::CustomerRef ref{cust->Portal, cust->Account};
  auto meter = database::GetMeterOfCustomer(ctx, db, ref);
  if (!meter) {
    log.Error("failed to lookup meter information for customer",
              {{"customer", database::LogObject(*cust)}, {"error", meter.error().msg}});
    return Fail(meter.error(), "failed to lookup meter information: ");
  }
  auto bal = wallet::GetCurrentBalanceByMeter(ctx, db, ref, *meter);
  if (!bal) {
    log.Error("failed to get current wallet balance for account",
              {{"account", cust->Account}, {"meter", meter->SerialNumber}, {"error", bal.error().msg}});
    return Fail(bal.error(), "failed to lookup wallet information: ");
  }
  auto arrears = database::GetArrearsBalanceOfCustomer(ctx, db, ref);
  // A failed arrears lookup does not end the notice; a zero amount in the transaction's currency
  // takes its place.
  const currency::Money arrearsBal = arrears ? *arrears : currency::Money(0, t->Currency);
  if (log.Enabled(clog::Level::Debug)) {
    log.Debug("information to be used in formatting the message",
              {{"template", m.Template},
               {"transaction", database::LogObject(*t, db.Zone())},
               {"customer", database::LogObject(*cust)},
               {"meter", database::LogObject(*meter)},
               {"wallet_balance", wallet::LogObject(*bal)},
               {"arrears_balance", arrearsBal.Display()}});
  }
  msgfmt::Tokens tk;
  tk.Portal = t->Portal;
  tk.Account = cust->Account;
  tk.SerialNumber = meter->SerialNumber;
  tk.Amount = t->Amount.Display();
  // Watt-hours become kilowatt-hours: Wh 12500 gives 12.5. Dividing as double keeps the fraction
  // that an integer division would drop.
  tk.Units = static_cast<double>(t->Wh) / 1000.0;
  tk.Unit = meter->Units;
  tk.STSToken = t->STSToken;
  tk.ToArrears = t->Arrears.Display();
  tk.ArrearsBal = arrearsBal.Display();
  if (meter->AMIWallet == kWalletCurrency) {
    // Among currency wallets, a meter whose Com is not "STS" shows the transaction's Other amount
    // as ToWallet and no unit name; an STS meter keeps its Unit and leaves ToWallet empty.
    if (meter->Com != "STS") {
      tk.ToWallet = t->Other.Display();
      tk.Unit.clear();
    }
    if (bal->CurrWall) tk.CurrencyAmt = bal->CurrWall->Display();
  } else if (meter->AMIWallet == kWalletUnits) {
    tk.UnitAmt = bal->UnitWall;
    tk.EstCurrencyAmt = bal->EstAmt;
  }
  return format(ctx, db, m.Template, tk);
}

// Combines stored records with figures from the message: customer, portal and meter are looked up,
// while Balance, Usage and Days are taken from m as given. What Balance and Usage measure depends
// on the meter's wallet kind: 150 is money for a currency wallet and units for a unit wallet.
Result<std::string> formatNotice(const Context& ctx, Database& db, const Message& m) {
  auto log = clog::Get(&ctx);
  const BalanceNotice& b = m.Balance;
  auto cust = database::GetCustomer(ctx, db, m.Portal, b.Account);
  if (!cust) {
    log.Error("failed to lookup customer information", {{"account", b.Account}, {"error", cust.error().msg}});
    return Fail(cust.error(), "failed to lookup customer information: ");
  }
  auto portal = database::GetPortal(ctx, db, cust->Portal);
  if (!portal) {
    log.Error("failed to lookup portal information",
              {{"customer", database::LogObject(*cust)}, {"error", portal.error().msg}});
    return Fail(portal.error(), "failed to lookup portal information: ");
  }
  // Without a serial number the notice goes on with this default-constructed Meter, whose fields
  // then feed the tokens in place of a stored meter's.
  database::Meter meter;
  if (!b.SerialNumber.empty()) {
    auto mt = database::GetMeter(ctx, db, b.SerialNumber, "");
    // Only a meter of the customer's portal is shown.
    if (mt && mt->Portal != cust->Portal)
      mt = Fail("no meter found with serial number: " + b.SerialNumber + " or ID: ", ErrorKind::NotFound);
    if (!mt) {
      log.Error("failed looking up meter information", {{"serial_number", b.SerialNumber}, {"error", mt.error().msg}});
      return Fail(mt.error(), "failed to lookup meter information: ");
    }
    meter = std::move(*mt);
  }
  if (log.Enabled(clog::Level::Debug)) {
    log.Debug("information to be used in formatting the message",
              {{"portal", database::LogObject(*portal, db.Zone())},
               {"customer", database::LogObject(*cust)},
               {"meter", database::LogObject(meter)},
               {"balance_info", LogObject(m, db.Zone())["balance_notice"]}});
  }
  msgfmt::Tokens tk;
  tk.Portal = cust->Portal;
  tk.Account = cust->Account;
  tk.SerialNumber = meter.SerialNumber;
  tk.Unit = meter.Units;
  tk.ETADays = b.Days;
  const std::string& code = portal->Currency.MnyTxt;
  if (meter.AMIWallet == kWalletCurrency) {
    tk.Unit.clear();
    tk.CurrencyAmt = currency::NewCurrency(code, b.Balance).Display();
    tk.AvgCurrUsage = currency::NewCurrency(code, b.Usage).Display();
  } else if (meter.AMIWallet == kWalletUnits) {
    tk.UnitAmt = b.Balance;
    // EstCurrencyAmt stays empty in three cases: the switch is not found for the portal or there
    // is no configuration, the pricing fails, or the value is zero. A pricing failure is only a
    // warning and becomes zero, so the IsZero test covers the last two.
    if (ctx.cfg && ctx.cfg->InLogicArray(cust->Portal, kEstimateSwitch)) {
      auto v = tariff::GetCurrencyValueForUnits(ctx, db, database::CustomerRef{cust->Portal, cust->Account},
                                                b.Balance);
      if (!v) log.Warn("failed to estimate currency value of unit wallet", {{"error", v.error().msg}});
      const currency::Money value = v ? *v : currency::Money(0, code);
      log.Debug("GetCurrencyValueForUnits returned", {{"value", value.Display()}});
      if (!value.IsZero()) tk.EstCurrencyAmt = value.Display();
    }
    tk.AvgUnitUsage = b.Usage;
  }
  return format(ctx, db, m.Template, tk);
}

// The debt is looked up by the customer's portal and account as well as by ArrearsID, so the
// customer has to be found first. No meter or wallet is read, and their tokens keep their
// defaults.
Result<std::string> formatArrears(const Context& ctx, Database& db, const Message& m) {
  auto log = clog::Get(&ctx);
  auto cust = database::GetCustomer(ctx, db, m.Portal, m.Arrears.Account);
  if (!cust) {
    log.Error("failed to lookup customer information",
              {{"portal", m.Portal}, {"account", m.Arrears.Account}, {"error", cust.error().msg}});
    return Fail(cust.error(), "failed to lookup customer information: ");
  }
  auto debt = database::GetArrearsDetails(ctx, db, cust->Portal, cust->Account, m.Arrears.ArrearsID);
  if (!debt) {
    log.Error("failed to lookup arrears information",
              {{"portal", m.Portal}, {"arrears_details", LogObject(m, db.Zone())["arrears"]}, {"error", debt.error().msg}});
    return Fail(debt.error(), "failed to lookup arrears information: ");
  }
  if (log.Enabled(clog::Level::Debug))
    log.Debug("information to be used in formatting the message",
              {{"cust", database::LogObject(*cust)}, {"arrears", database::LogObject(*debt, db.Zone())}});
  msgfmt::Tokens tk;
  tk.Portal = cust->Portal;
  tk.Account = cust->Account;
  // A stored debt may have no amount; the token then stays an empty text.
  if (debt->Amount) tk.Amount = debt->Amount->Display();
  tk.StartDate = debt->StartDate;
  return format(ctx, db, m.Template, tk);
}

}  // namespace vorla::notification
