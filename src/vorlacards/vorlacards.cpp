/*
 * Resolves batches, a range or serial numbers to cards and then either verifies the cards or sells
 * them to a buyer. Both paths run the list through CardList and Unique and end in Summary, which
 * builds the reply. Verify refuses the whole list when one card fails, while Activate passes over
 * cards that are not eligible and sells the rest. A sale is one transaction: buyer and balance,
 * card locks, sold marks, two ledger entries, balance adjustment, so a failed step takes the
 * earlier ones back with it.
 */
#include "vorlacards/vorlacards.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <unordered_set>

#include "clog/clog.h"
#include "database/gl.h"
#include "database/portals.h"
#include "database/systemusers.h"
#include "vendors/vendors.h"
#include "vorlacards/quote.h"

namespace vorla::vorlacards {

namespace {

using currency::Money;
using database::Database;

database::Time Now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

nlohmann::ordered_json JSONOf(const Data& d, bool withNumbers) {
  nlohmann::ordered_json j = {{"activated", d.Activated},
                              {"verified", d.Verified},
                              {"generated", d.Generated},
                              {"value", d.Value}};
  if (!withNumbers) {
    // The log form gives the number of cards here, which keeps the card numbers themselves out of
    // the log.
    j["cards"] = d.Cards.size();
  } else if (d.Cards.empty()) {
    // A reply without cards carries null, not an empty array; readers of the JSON see the
    // difference.
    j["cards"] = nullptr;
  } else {
    j["cards"] = d.Cards;
  }
  j["batch"] = d.Batch;
  if (!d.Charset.empty()) j["charset"] = d.Charset;
  if (d.Length != 0) j["length"] = d.Length;
  return j;
}

// Sum of the cards' remaining values, from zero of the currency.
Result<Money> Total(const VorlaCards& cards, const std::string& currency) {
  Money total(0, currency);
  for (const auto& c : cards) {
    auto t = total.Add(c.RemainingValue);
    if (!t) return std::unexpected(t.error());
    total = *t;
  }
  return total;
}

// The reply of a verification or an activation of cards.
Result<Data> Summary(const VorlaCards& cards, const std::string& currency, int64_t Data::*count) {
  auto total = Total(cards, currency);
  if (!total) return std::unexpected(total.error());
  Data d;
  // The member pointer picks the counter to fill: Verify passes Verified, Activate passes
  // Activated, and the other counters keep their defaults.
  d.*count = static_cast<int64_t>(cards.size());
  d.Value = total->Display();
  for (const auto& c : cards) d.Cards.push_back(c.Coupon);
  return d;
}

}  // namespace

nlohmann::ordered_json ToJSON(const Data& d) { return JSONOf(d, true); }
nlohmann::ordered_json LogObject(const Data& d) { return JSONOf(d, false); }

// The option decides what values means: batch numbers, the two ends of a range, or, for any other
// option, the serial numbers themselves. The result may hold duplicates, for example when a batch
// is named twice, so the callers pass it through Unique.
Result<std::vector<int64_t>> CardList(const Context& ctx, Database& db, const std::string& portal,
                                      const std::string& option, const std::vector<int64_t>& values) {
  constexpr const char* kPrefix = "failed to get vorlacards: ";
  if (option == kOptionBatch) {
    std::vector<int64_t> out;
    for (int64_t batch : values) {
      auto ids = database::GetVorlaCardsByBatch(ctx, db, portal, batch);
      if (!ids) return Fail(ids.error(), kPrefix);
      out.insert(out.end(), ids->begin(), ids->end());
    }
    return out;
  }
  if (option == kOptionRange) {
    if (values.empty()) return std::vector<int64_t>();
    // Just the first and last value count, in either order: 20, 7, 10 asks for 10 to 20. A single
    // value is a range of one serial number.
    const auto [lower, upper] = std::minmax(values.front(), values.back());
    auto ids = database::GetVorlaCardsByRange(ctx, db, portal, lower, upper);
    if (!ids) return Fail(ids.error(), kPrefix);
    return ids;
  }
  return values;
}

// Keeps the first occurrence of each serial and the order given: 5, 3, 5 becomes 5, 3. A repeated
// card would otherwise be counted and totalled twice.
std::vector<int64_t> Unique(const std::vector<int64_t>& serials) {
  std::vector<int64_t> out;
  std::unordered_set<int64_t> seen;
  for (int64_t s : serials) {
    if (seen.insert(s).second) out.push_back(s);
  }
  return out;
}

Result<VorlaCards> VerifyCards(const Context& ctx, Database& db, const std::string& portal,
                               const std::string& currency, const std::vector<int64_t>& serials) {
  if (serials.empty()) return VorlaCards{};
  auto found = database::GetEligibleCards(ctx, db, portal, serials, currency);
  // The lookup failed as a whole, so no single card is to blame; the message names the first
  // serial.
  if (!found) return Fail(found.error(), "failed to get vorlacard '" + std::to_string(serials.front()) + "': ");
  VorlaCards out;
  out.reserve(serials.size());
  for (size_t i = 0; i < serials.size(); ++i) {
    // Relies on GetEligibleCards giving one entry per serial in the order asked, each with a card
    // or its own error. The first error in that order ends the verification.
    auto& card = (*found)[i];
    if (!card) return Fail(card.error(), "failed to get vorlacard '" + std::to_string(serials[i]) + "': ");
    out.push_back(std::move(*card));
  }
  return out;
}

Result<Data> Verify(const Context& ctx, Database& db, const std::string& portal, const std::string& option,
                    const std::vector<int64_t>& values) {
  auto log = clog::Get(&ctx);
  log.Info("Vorla Cards to verify", {{"mode", option}, {"card slice", values}});
  auto list = CardList(ctx, db, portal, option, values);
  if (!list) return std::unexpected(list.error());
  auto p = database::GetPortal(ctx, db, portal);
  if (!p) return std::unexpected(p.error());
  auto cards = VerifyCards(ctx, db, p->Portal, p->Currency.MnyTxt, Unique(*list));
  if (!cards) return Fail(cards.error(), "failed to verify vorlacards: ");
  return Summary(*cards, p->Currency.MnyTxt, &Data::Verified);
}

// Builds the ledger entry's transaction text from the values as requested, so a batch sale lists
// batch numbers and not serials: 12 and 7 give "VC:12, 7".
std::string SaleTransID(const std::vector<int64_t>& values) {
  std::string id = "VC:";
  for (size_t i = 0; i < values.size(); ++i) {
    std::string part = (i ? ", " : "") + std::to_string(values[i]);
    // A number is added whole or not at all, since a cut one would read as a different number. The
    // first that does not fit ends the list, even if a later one is shorter.
    if (id.size() + part.size() > kGLTransIDWidth) break;
    id += part;
  }
  return id;
}

Result<Data> Activate(const Context& ctx, Database& db, const std::string& portal, const std::string& option,
                      const std::string& seller, const std::string& buyer, const std::vector<int64_t>& values) {
  auto log = clog::Get(&ctx);
  log.Info("Vorla Cards to Activate", {{"card slice", values}});
  auto p = database::GetPortal(ctx, db, portal);
  if (!p) return std::unexpected(p.error());
  const std::string& currency = p->Currency.MnyTxt;
  constexpr const char* kActivateFailed = "failed to activate vorlacards: ";
  constexpr const char* kChargeFailed = "failed to update the vendor balance for Vorlacards: ";

  // These three outlive the transaction body, because the reply, the log and the choice of error
  // text need them after it has ended.
  VorlaCards sold;
  std::optional<Money> charged;
  database::TxStep failedAt = database::TxStep::Body;
  auto st = database::WithTx(
      ctx, db,
      [&](database::Tx& tx) -> Status {
        // WithTx may run the body more than once; cards left from an undone attempt would be
        // charged and reported again.
        sold.clear();
        charged.reset();
        auto list = CardList(ctx, tx, portal, option, values);
        if (!list) return std::unexpected(list.error());
        const std::vector<int64_t> serials = Unique(*list);

        // The buyer and the balance to charge are known before any card is
        // touched: a sale that cannot be charged marks nothing.
        auto buyerUser = database::GetSystemUser(ctx, tx, portal, buyer);
        if (!buyerUser) {
          // In an aborted transaction the original error goes back unchanged, because the text
          // below would replace it with a missing user.
          if (tx.Aborted()) return std::unexpected(buyerUser.error());
          log.Error("failed to get the buyer", {{"login", buyer}, {"portal", portal}, {"error", buyerUser.error().msg}});
          return Fail(kChargeFailed + std::string("no system user found with login ") + Quote(buyer) +
                      " for portal " + Quote(portal) + " sale not valid");
        }
        auto balance = vendors::GetVendorBalance(ctx, tx, *buyerUser);
        // Two cases meet here: the read failed, or it succeeded and found no balance. The second
        // has no error of its own, so one is made for it.
        if (!balance || !*balance) {
          const Error e = balance ? Error("the buyer's vendor group keeps no vendor balance") : balance.error();
          log.Error("failed to get the vendors balance", {{"error", e.msg}});
          return Fail(e, std::string(kChargeFailed) + "failed to get vendor balance for vorlacards: ");
        }

        // The cards' locks in serial-number order, so two sales of
        // overlapping cards cannot wait for each other.
        std::vector<int64_t> lockOrder = serials;
        std::ranges::sort(lockOrder);
        auto locked = database::LockEligibleCards(ctx, tx, portal, lockOrder, currency);
        if (!locked) return Fail(locked.error(), kActivateFailed);
        const database::Time now = Now();
        std::vector<int64_t> marked;
        for (int64_t serial : serials) {
          auto it = locked->find(serial);
          // A serial missing from the locked cards is not eligible and is left out without an
          // error, so the reply can count fewer cards than were asked for.
          if (it == locked->end()) continue;
          marked.push_back(serial);
          sold.push_back(it->second);
        }
        if (!marked.empty()) {
          if (auto m = database::MarkCardsSold(ctx, tx, portal, marked, seller, buyerUser->Login, now); !m)
            return Fail(m.error(), std::string(kActivateFailed) + "failed to activate VCs: ");
        }
        // This is a success: charged stays empty, no ledger entry is made, and the reply shows
        // zero cards and a zero total.
        if (sold.empty()) return {};  // nothing sold, nothing to charge

        auto total = Total(sold, currency);
        if (!total) return Fail(total.error(), kChargeFailed);
        database::GL gl;
        gl.Portal = p->Portal;
        gl.Login = seller;
        gl.Account = buyerUser->Login;
        gl.Created = now;
        gl.Source = kGLSource;
        gl.TransID = SaleTransID(values);
        gl.COA = kCOASale;
        gl.Debit = *total;
        gl.Credit = Money(0, currency);
        gl.Description = "VorlaCard sale from " + seller + " to " + buyerUser->Login;
        // The level is tested first so that the log object is not built when debug logging is off.
        if (log.Enabled(clog::Level::Debug)) log.Debug("Vorlacard GL entry: ", {{"GL", database::LogObject(gl, tx.Zone())}});
        // Two entries that balance: for a total of 30 the first debits kCOASale with 30, the
        // second credits kCOAPrepaid with 30. The remaining fields, the transaction text among
        // them, are shared.
        for (int leg = 0; leg < 2; ++leg) {
          if (leg == 1) {
            gl.COA = kCOAPrepaid;
            gl.Debit = Money(0, currency);
            gl.Credit = *total;
          }
          if (auto a = database::AddGLEntry(ctx, tx, gl); !a) {
            log.Error("failed to insert debit GL entry:",
                      {{"debit GL", database::LogObject(gl, tx.Zone())}, {"error", a.error().msg}});
            return Fail(a.error(), std::string(kChargeFailed) + "failed to add GL entry for vorlacards: ");
          }
        }
        // The balance is charged with the same total as the ledger entries, inside the same
        // transaction, so the two cannot part when one of them fails.
        if (auto a = vendors::AdjustVendorBalance(ctx, tx, **balance, vendors::BalAdjType::Debit, *total); !a) {
          log.Error("failed to update the vendor balance", {{"error", a.error().msg}});
          return Fail(a.error(), std::string(kChargeFailed) + "failed to update vendor balance for vorlacards: ");
        }
        // Set as the last step, so it holds an amount only when the body got through the whole
        // sale.
        charged = *total;
        return {};
      },
      &failedAt);
  if (!st) {
    if (failedAt == database::TxStep::Begin) {
      log.Error("failed to start a new database transaction", {{"error", st.error().msg}});
      // Failures from the body mostly carry their prefix already and go back as they are below; a
      // transaction that did not start has none yet.
      return Fail(st.error(), kActivateFailed);
    }
    if (failedAt == database::TxStep::Commit) {
      log.Error("failed to commit the transaction to the DB", {{"error", st.error().msg}});
    } else {
      log.Error("failed to activate Vorla Cards", {{"error", st.error().msg}});
    }
    return std::unexpected(st.error());
  }
  if (charged) log.Info("Vorla Cards sold", {{"cards", sold.size()}, {"buyer", buyer}, {"amount", charged->ToJSON()}});
  return Summary(sold, currency, &Data::Activated);
}

}  // namespace vorla::vorlacards
