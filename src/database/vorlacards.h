// Data access on vorlacards, the prepaid cards: one row per card, its serial
// number the row's uniq and its card number (coupon) unique over all
// portals. Which cards a request names, whether a card may be sold and how a
// sale is charged are the vorlacards domain's rules (src/vorlacards).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "currency/currency.h"
#include "database/database.h"

namespace vorla::database {

// VorlaCard is one prepaid card. Coupon, the card number, is a secret: the
// log form leaves it out.
struct VorlaCard {
  int64_t SerialNumber = 0;  // uniq
  std::string Portal;
  int64_t Batch = 0;
  std::string Coupon;
  currency::Money Value;  // face value, in the portal's currency
  std::string ActivatedBy;
  std::string SoldTo;
  std::string UsedByAccount;
  currency::Money RemainingValue;
  Time Created = ZeroTime();
  bool Activated = false;
  Time ActivatedDate = ZeroTime();
  Time Redeemed = ZeroTime();  // not stored by this service
  Time Expires = ZeroTime();
  Time LastMod = ZeroTime();
  int64_t Transaction = 0;  // not stored by this service
  std::string CreatedBy;    // createdbylogin
};

using VorlaCards = std::vector<VorlaCard>;

// Log form: every field but the card number; times in RFC 3339 in zone.
nlohmann::ordered_json LogObject(const VorlaCard& c, const date::time_zone* zone);

// The widest card number the table holds.
inline constexpr size_t kMaxCouponLength = 64;

// GetVorlaCardsByBatch lists the serial numbers of one batch of the portal.
// Errors: "failed to get list of VCs: ...", "failed to parse VC information: ...".
Result<std::vector<int64_t>> GetVorlaCardsByBatch(const Context& ctx, Database& db, const std::string& portal,
                                                  int64_t batch);

// GetVorlaCardsByRange lists the serial numbers of the portal from lower to
// upper, both included. Errors: "failed to get list of VCs: ...", "failed to
// parse VC info: ...".
Result<std::vector<int64_t>> GetVorlaCardsByRange(const Context& ctx, Database& db, const std::string& portal,
                                                  int64_t lower, int64_t upper);

// GetEligibleCard reads the card of the portal with that serial number when
// it may be sold: not activated, its expiry after the database's current
// time and value left on it. value and remainingvalue read as money of
// currency, NULL as 0. No such card: kNoRows (kind NotFound); other errors
// unwrapped.
Result<VorlaCard> GetEligibleCard(const Context& ctx, Database& db, const std::string& portal, int64_t serial,
                                  const std::string& currency);

// LockEligibleCard is GetEligibleCard inside a transaction, taking the
// card's row lock (the row as last committed), so a card can be sold by one
// transaction at a time. No such card: kNoRows (kind NotFound). Errors:
// "failed to get list of VCs to activate: ..." (the statement), "failed to
// parse VC info: ..." (the row; a NULL value or remaining value included).
Result<VorlaCard> LockEligibleCard(const Context& ctx, Database& db, const std::string& portal, int64_t serial,
                                   const std::string& currency);

// MarkCardSold records the sale of an unactivated card: seller, buyer,
// activated, activation and change time. It changes nothing when the card is
// activated already and then fails with kind Conflict. Other errors
// unwrapped.
Status MarkCardSold(const Context& ctx, Database& db, const std::string& portal, int64_t serial,
                    const std::string& seller, const std::string& buyer, Time now);

// The same for many cards at once, in blocks of up to kCardBlock serial
// numbers, one statement a block. GetEligibleCards gives each serial number
// of the list its card or its error (kNoRows, kind NotFound, when it cannot
// be sold); the statement's error fails the call unwrapped.
// LockEligibleCards locks the eligible cards of the list (each block in
// serial-number order: a list in ascending order locks in that order) and
// gives them by serial number, the cards not eligible left out; errors as
// LockEligibleCard's. MarkCardsSold marks the cards of the list (distinct
// serial numbers) sold; one of them activated already fails it with kind
// Conflict.
inline constexpr size_t kCardBlock = 512;
Result<std::vector<Result<VorlaCard>>> GetEligibleCards(const Context& ctx, Database& db, const std::string& portal,
                                                        const std::vector<int64_t>& serials,
                                                        const std::string& currency);
Result<std::map<int64_t, VorlaCard>> LockEligibleCards(const Context& ctx, Database& db, const std::string& portal,
                                                       const std::vector<int64_t>& serials,
                                                       const std::string& currency);
Status MarkCardsSold(const Context& ctx, Database& db, const std::string& portal, const std::vector<int64_t>& serials,
                     const std::string& seller, const std::string& buyer, Time now);

// CheckVorlaCardCoupon tells whether a card of any portal has the number.
// The read's error comes unwrapped.
Result<bool> CheckVorlaCardCoupon(const Context& ctx, Database& db, const std::string& coupon);

// InsertVorlaCards stores one new card and gives its serial number. Errors:
// "failed to insert VCs: ..." (a card number already taken keeps the
// server's code 1062 in dbCode; the text never names the number), "failed
// to get uniq id: ...".
Result<int64_t> InsertVorlaCards(const Context& ctx, Database& db, const VorlaCard& card);

// The server's code of a row refused by a unique key.
inline constexpr int kCouponTaken = 1062;

}  // namespace vorla::database
