/*
 * Turns the JSON body of a vendor payment into a typed payment, checks it against the portal, the
 * group and the balances, and hands the accepted payment to a solver on paymentInfo. The decoders
 * come first and check types and ranges; whether an amount is acceptable is decided later, once
 * the portal's currency is known. The external path chooses a credit or prepaid branch by the
 * group's vend mode, while the internal path builds up one share per cashier in a loop. The solver
 * call comes last on each path, so a refused check ends the request before a solver has run.
 */
#include "vendors/payment/intake.h"

#include <vector>

#include <fmt/format.h>

#include "clog/clog.h"
#include "common/jsonbody.h"
#include "config/config.h"
#include "database/portals.h"
#include "database/systemusers.h"
#include "systemusers/tenancy.h"

namespace vorla::payment {

namespace {

using database::Database;

// Returns a reference, so the fallback is a static that outlives the call. Without a user in the
// context, Login and Portal read as empty strings and the caller needs no null check.
const SystemUser& actingUser(const Context& ctx) {
  static const SystemUser kNone;
  return ctx.user ? *ctx.user : kNone;
}

}  // namespace

// The decoded amount has no currency code at this point, so it is logged as a plain number of
// major units.
nlohmann::ordered_json LogObject(const ExternalVendorPayment& p) {
  return {{"portal", p.Portal},
          {"vendor_number", p.VendorNumber},
          {"from_ip", p.FromIP},
          {"amount", p.Amount.AsMajorUnits()},
          {"comment", p.Comment},
          {"allow_over_payment", p.OverPayment}};
}

// The logins are logged as the body spelled them, which may differ in case from the stored logins
// used further on.
nlohmann::ordered_json LogObject(const InternalVendorPayment& p) {
  nlohmann::ordered_json payments = nlohmann::ordered_json::object();
  for (const auto& [login, amt] : p.Payments) payments[login] = amt.AsMajorUnits();
  return {{"from_ip", p.FromIP},
          {"comment", p.Comment},
          {"allow_over_payment", p.OverPayment},
          {"vendor_number", p.VendorNumber},
          {"payments", payments}};
}

namespace {

// A payment amount of the body: a number, read exactly.
Result<Money> amountOf(std::string_view key, const jsonbody::Json& v, std::string_view type) {
  // A number inside a string, such as "12.50", fails here as a wrong type. A failure of
  // MoneyOfNumber is replaced by the one fixed message, so its own cause is not passed on.
  if (!v.is_number()) return jsonbody::TypeError(key, v, type);
  auto m = MoneyOfNumber(v);
  if (!m) return Fail("json: amount out of range", ErrorKind::InvalidInput);
  return m;
}

}  // namespace

Result<ExternalVendorPayment> DecodeExternalVendorPayment(std::string_view body) {
  auto obj = jsonbody::ParseObject(body);
  if (!obj) return std::unexpected(obj.error());
  ExternalVendorPayment p;
  // The braced list runs all five readers, left to right, before the loop looks at the first
  // status. With several bad keys the reported one is therefore the first in this order, not the
  // first in the body.
  for (auto st : {jsonbody::Text(*obj, "portal", p.Portal), jsonbody::Text(*obj, "vendor_number", p.VendorNumber),
                  jsonbody::Text(*obj, "from_ip", p.FromIP), jsonbody::Text(*obj, "comment", p.Comment),
                  jsonbody::Flag(*obj, "over_payment", p.OverPayment)}) {
    if (!st) return std::unexpected(st.error());
  }
  // An absent or null amount is no decoding error. The refusal of an amount that is not above zero
  // is left to positivePayment.
  if (const jsonbody::Json* amount = jsonbody::Field(*obj, "amount"); amount && !amount->is_null()) {
    auto m = amountOf("amount", *amount, "float64");
    if (!m) return std::unexpected(m.error());
    p.Amount = *m;
  }
  return p;
}

Result<InternalVendorPayment> DecodeInternalVendorPayment(std::string_view body) {
  auto obj = jsonbody::ParseObject(body);
  if (!obj) return std::unexpected(obj.error());
  InternalVendorPayment p;
  // As in the external decoder, the order of this list decides which of several bad keys is
  // reported.
  for (auto st : {jsonbody::Text(*obj, "from_ip", p.FromIP), jsonbody::Text(*obj, "comment", p.Comment),
                  jsonbody::Flag(*obj, "over_payment", p.OverPayment),
                  jsonbody::Text(*obj, "vendor_number", p.VendorNumber)}) {
    if (!st) return std::unexpected(st.error());
  }
  const jsonbody::Json* payments = jsonbody::Field(*obj, "payments");
  // Absent or null payments leave the map empty and the body still decodes; a value of another
  // type than object is refused.
  if (payments && !payments->is_null()) {
    if (!payments->is_object()) return jsonbody::TypeError("payments", *payments, "map[string]float64");
    for (const auto& [login, amount] : payments->items()) {
      // A null amount keeps its login in the map with a default Money, so this cashier still goes
      // through the lookups and checks of ProcessIntVendorPayment.
      if (amount.is_null()) {
        p.Payments[login] = Money();
        continue;
      }
      auto m = amountOf("payments", amount, "float64");
      if (!m) return std::unexpected(m.error());
      // Keys are stored exactly as written, so "ann" and "Ann" remain two entries here.
      // ProcessIntVendorPayment catches the pair once both have been looked up.
      p.Payments[login] = *m;
    }
  }
  return p;
}

// A group that is not external never reaches the switch. Without a configuration the switch counts
// as off, and an external group takes the external form.
bool UsesExternalForm(const Context& ctx, const Vendor& v, const std::string& portal) {
  if (!v.External) return false;
  return !(ctx.cfg && ctx.cfg->InLogicArray(portal, kLegacyVendorMgmt));
}

namespace {

// The payment as money of the portal; refused unless above zero.
Result<Money> positivePayment(const clog::Logger& log, const std::string& code, const Money& amount) {
  // This sets the currency code without converting anything: 1250 units stay 1250 units, now in
  // the portal's currency.
  Money payment(amount.Amount(), code);
  if (!payment.IsPositive()) {
    log.Error("the amount being paid for this vendor is negitive or zero, cannot process payment",
              {{"payment", payment.Display()}});
    return Fail("vendor payment is invalid must be a positive number greater than 0, payment amount receieved: " +
                    payment.Display(),
                ErrorKind::InvalidInput);
  }
  return payment;
}

// The prefix is a parameter because the two payment forms word this failure differently.
Result<std::string> portalCurrency(const Context& ctx, Database& db, const std::string& portal, const char* prefix) {
  auto p = database::GetPortal(ctx, db, portal);
  if (!p) {
    clog::Get(&ctx).Error("failed to get portal information", {{"error", p.error().msg}});
    return Fail(p.error(), prefix);
  }
  return p->Currency.MnyTxt;
}

// The external form's payment: the portal's currency code and the amount as
// its money, which must be above zero.
struct ExternalAmount {
  std::string code;
  Money payment;
};
// The currency comes first because the refusal text of positivePayment shows the amount as money
// of the portal.
Result<ExternalAmount> externalAmount(const Context& ctx, Database& db, const ExternalVendorPayment& p) {
  auto code = portalCurrency(ctx, db, p.Portal, "failed to get portal information: ");
  if (!code) return std::unexpected(code.error());
  auto payment = positivePayment(clog::Get(&ctx), *code, p.Amount);
  if (!payment) return std::unexpected(payment.error());
  return ExternalAmount{std::move(*code), std::move(*payment)};
}

// The group of portal and number: known when it is that one, else read.
Result<Vendor> groupOf(const Context& ctx, Database& db, const std::string& portal, const std::string& number,
                       const Vendor* known) {
  // Portal and number must both match exactly; a different spelling merely costs another read. The
  // group is returned by value, so the caller's object stays untouched.
  if (known && known->Portal == portal && known->Number == number) return *known;
  return vendors::getVendor(ctx, db, portal, number);
}

}  // namespace

Result<ProcessedPayments> ProcessExtVendorPayment(const Context& ctx, Database& db, const ExternalVendorPayment& p,
                                                  const Vendor* known) {
  auto log = clog::Get(&ctx);
  log.Info("processing external vendor group payment", {{"payment", LogObject(p)}});
  // A group of a portal the caller may not act in is answered like one that
  // does not exist.
  auto v = systemusers::CanActInPortal(ctx, p.Portal)
               ? groupOf(ctx, db, p.Portal, p.VendorNumber, known)
               : Result<Vendor>(Fail(Error(database::kNoRows, ErrorKind::NotFound),
                                     "failed to fetch vendor information: "));
  if (!v) {
    log.Error("failed to get vendor information", {{"error", v.error().msg}});
    return Fail(v.error(), "failed to get vendor information: ");
  }
  Result<ProcessedPayments> out = ProcessedPayments{};
  if (v->VendMode == vendors::kVendModeCredit) {
    out = creditVendorPayment(ctx, db, *v, p);
  } else if (v->VendMode == vendors::kVendModePrePaid) {
    out = prepaidVendorPayment(ctx, db, *v, p);
  }
  if (!out) log.Error("failed to apply payment to vendors", {{"error", out.error().msg}});
  return out;
}

// Pays one amount to a Credit group. The limit is checked against the group's total, and the
// amount is then split evenly without regard to what each cashier owes. With debts of 10 and 200,
// a payment of 100 passes the check (100 is not above 210) and gives shares of 50 and 50, the
// first of them above that cashier's debt; settling this is left to the solver.
Result<ProcessedPayments> creditVendorPayment(const Context& ctx, Database& db, const Vendor& v,
                                              const ExternalVendorPayment& p) {
  auto log = clog::Get(&ctx);
  auto amount = externalAmount(ctx, db, p);
  if (!amount) return std::unexpected(amount.error());
  // Both names refer into amount, which therefore has to stay alive and unmoved until the solver
  // has returned.
  const std::string& code = amount->code;
  const Money* payment = &amount->payment;
  auto owed = vendors::GetVendorOutstandingTotal(ctx, db, v);
  if (!owed) {
    log.Error("failed to get total amount owed by vendor", {{"error", owed.error().msg}});
    return Fail(owed.error(), "failed to get total amount owed by vender: ");
  }
  // The comparison is strict, so paying exactly what is owed needs no permission to overpay. A
  // comparison that cannot be made is an error of its own and stops the payment even when
  // overpaying is allowed.
  auto over = payment->GreaterThan(*owed);
  if (!over) return Fail(over.error(), "failed to get total amount owed by vender: ");
  if (*over && !p.OverPayment) {
    log.Error("payment amount exceeds amount owed by vendor, and over payment is not allowed",
              {{"payment_amt", payment->Display()}, {"total_owed", owed->Display()}});
    return Fail(fmt::format("payment amount exceeds amount owed by vendor and over payment is not allowed, payment "
                            "amount: {}, total owed by vendor: {}",
                            payment->Display(), owed->Display()),
                ErrorKind::InvalidInput);
  }
  auto cashiers = vendors::GetVendorsWithOutstandingBal(ctx, db, v, false);
  if (!cashiers) {
    log.Error("failed to get list of vendors with outstanding balance", {{"error", cashiers.error().msg}});
    return Fail(cashiers.error(), "failed to get list of vendors with outstanding balance: ");
  }
  log.LogLazy(clog::Level::Debug, "returned list of vendors with outstanding balance", [&] {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& c : *cashiers) list.push_back(database::LogObject(c));
    return clog::Fields{{"vendors", list}};
  });
  // Split spreads what does not divide evenly over the first parts, so that the parts add up to
  // the payment: 1000 units over three cashiers become 334, 333 and 333.
  auto parts = payment->Split(static_cast<int>(cashiers->size()));
  if (!parts) {
    log.Error("failed to split payment among vendors", {{"error", parts.error().msg}});
    return Fail(parts.error(), "failed to split vendor payment: ");
  }
  std::map<std::string, Money> shares;
  // Parts and cashiers are paired by position, so the list must not be reordered between the split
  // and this loop. From here on a share is found by its login.
  for (size_t i = 0; i < cashiers->size(); ++i) shares.emplace((*cashiers)[i].Login, (*parts)[i]);
  // The group is passed by address and must outlive the solver call. The last flag is false for
  // the external form and true for the internal one.
  paymentInfo info{*payment, p.Comment, p.FromIP, p.OverPayment, &v, false};
  auto out = info.creditPaymentSolver(ctx, shares, db, *cashiers, code);
  if (!out) log.Error("payment solver encountered an error", {{"error", out.error().msg}});
  return out;
}

// No owed total is read for a PrePaid group, and the over-payment flag goes in as false whatever
// the body said. The whole amount goes to the solver as one payment, with no shares.
Result<ProcessedPayments> prepaidVendorPayment(const Context& ctx, Database& db, const Vendor& v,
                                               const ExternalVendorPayment& p) {
  auto amount = externalAmount(ctx, db, p);
  if (!amount) return std::unexpected(amount.error());
  paymentInfo info{amount->payment, p.Comment, p.FromIP, false, &v, false};
  return info.prepaidPaymentSolver(ctx, amount->payment, db, amount->code);
}

// Checks the cashiers one after another while summing their shares, then checks that they belong
// to the named group, and calls the solver last. An error at the last cashier thus refuses the
// whole payment before any share is applied.
Result<ProcessedPayments> ProcessIntVendorPayment(const Context& ctx, Database& db, const InternalVendorPayment& p,
                                                  const Vendor* known) {
  auto log = clog::Get(&ctx);
  const SystemUser& acting = actingUser(ctx);
  log.Info("processing payments for internal vendors/cashiers",
           {{"payment", LogObject(p)}, {"user", database::LogObject(acting)}});
  auto code = portalCurrency(ctx, db, acting.Portal, "failed to lookup portal information: ");
  if (!code) return std::unexpected(code.error());

  // The sum starts as zero of the portal's currency, the same code the shares get below, so that
  // adding them never mixes currencies.
  Money total(0, *code);
  std::vector<SystemUser> cashiers;
  std::map<std::string, Money> shares;  // by the login as stored
  for (const auto& [login, amount] : p.Payments) {
    // Nobody records a payment to himself.
    if (login == acting.Login) continue;
    auto u = database::GetSystemUser(ctx, db, acting.Portal, login);
    if (!u) {
      log.Error("failed to lookup system user", {{"login", login}, {"error", u.error().msg}});
      return Fail(u.error(), "failed to lookup user information: ");
    }
    // The key finds its user without regard to case: the stored login is the
    // cashier's, and two keys must not reach one cashier.
    if (u->Login == acting.Login && u->Portal == acting.Portal) continue;
    // Without this check a second key for the same cashier would raise the total and list him
    // twice, while emplace silently kept the first share: keys "ann" with 30 and "Ann" with 20
    // would give a total of 50 and a share of 30.
    if (shares.contains(u->Login)) {
      return Fail(fmt::format("the payments name the cashier {} more than once", u->Login), ErrorKind::InvalidInput);
    }
    // The group already read serves for the balance only if it is this cashier's own; otherwise
    // the balance is fetched without it.
    const bool inKnown = known && known->Portal == u->Portal && known->Number == u->VendorNumber;
    auto bal = inKnown ? vendors::GetVendorBalanceIn(ctx, db, *u, *known) : vendors::GetVendorBalance(ctx, db, *u);
    if (!bal) {
      log.Error("failed to get current balance for vendor/cashier", {{"login", login}, {"error", bal.error().msg}});
      return Fail(bal.error(), "failed to get current vendor balance: ");
    }
    // There are two layers here: the read can fail, or succeed and hold no balance. The second
    // case is checked before the balance is dereferenced below.
    if (!*bal) {
      return Fail(fmt::format("failed to get current vendor balance: no balance applies to {}: the vend mode of its "
                              "vendor group is neither Credit nor PrePaid",
                              u->Login),
                  ErrorKind::Conflict);
    }
    const Money share(amount.Amount(), *code);
    // A share of zero is accepted, unlike in the external form. It stays among the shares and its
    // cashier goes to the solver with the others.
    if (share.IsNegative()) {
      return Fail(fmt::format("payment amount for {} is negative, a payment must not be below 0: {}", u->Login,
                              share.Display()),
                  ErrorKind::InvalidInput);
    }
    // The comparison is made even when overpaying is allowed, so a balance that cannot be compared
    // with the share stops the payment in either case.
    auto over = share.GreaterThan((*bal)->Balance);
    if (!over) {
      log.Error("failed to calculate total payment amount", {{"error", over.error().msg}});
      return Fail(over.error(), "failed to calculate total payment amount: ");
    }
    if (!p.OverPayment && *over) {
      log.Error("payment amount is greater than what is currently owed and over payment is not allowed",
                {{"login", u->Login}, {"bal", (*bal)->Balance.Display()}, {"amt", share.Display()}});
      return Fail(fmt::format("payment amount is greater than what is currently owed and over payment is not allowed: "
                              "login {} balance {} amt {}",
                              u->Login, (*bal)->Balance.Display(), share.Display()),
                  ErrorKind::InvalidInput);
    }
    auto sum = total.Add(share);
    if (!sum) {
      log.Error("failed to calculate total payment amount", {{"error", sum.error().msg}});
      return Fail(sum.error(), "failed to calculate total payment amount: ");
    }
    total = *sum;
    // The login has to be copied into the map before the user is moved on the next line, since a
    // moved-from login has no dependable content.
    shares.emplace(u->Login, share);
    cashiers.push_back(std::move(*u));
  }

  // The group is found from the number in the body, not from the cashiers, which is why their
  // membership has to be compared with it afterwards.
  auto v = groupOf(ctx, db, acting.Portal, p.VendorNumber, known);
  if (!v) {
    log.Error("failed to lookup vendor group information", {{"vendor_number", p.VendorNumber}, {"error", v.error().msg}});
    return Fail(v.error(), "failed to get vendor group information: ");
  }
  // A single cashier of another group refuses the whole payment; he is not just skipped, because
  // his share is already part of the total.
  for (const auto& c : cashiers) {
    if (c.VendorNumber != v->Number) {
      return Fail(fmt::format("cashier {} is not a member of vendor group {}", c.Login, v->Number),
                  ErrorKind::InvalidInput);
    }
  }
  log.LogLazy(clog::Level::Debug, "internal vendor payment details", [&] {
    nlohmann::ordered_json payments = nlohmann::ordered_json::object(), list = nlohmann::ordered_json::array();
    for (const auto& [login, m] : shares) payments[login] = m.Display();
    for (const auto& c : cashiers) list.push_back(c.Login);
    return clog::Fields{{"payments", payments}, {"vendors", list}, {"total_amount", total.Display()}};
  });
  // If the map was empty or named just the acting user, the shares are empty and the total is
  // zero, and the solver is still called. The group pointer refers to the local v, which lives
  // until the solver returns.
  paymentInfo info{total, p.Comment, p.FromIP, p.OverPayment, &*v, true};
  auto out = info.creditPaymentSolver(ctx, shares, db, cashiers, *code);
  if (!out) log.Error("payment solver encountered an error", {{"error", out.error().msg}});
  return out;
}

}  // namespace vorla::payment
