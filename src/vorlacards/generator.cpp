/*
 * Draws random card numbers, stores a run's cards in one transaction and then appends their export
 * lines. Random bytes are reduced to digits by rejection, completed with a Luhn check digit when
 * the charset asks for it, and couponGenerator looks each number up until one is free.
 * VorlacardGenerator keeps a fixed order: portal, checks, opening the export file, transaction,
 * append. The lookup cannot settle a race between two runs, so the table's unique key has the last
 * word and a refused number leads to another draw.
 */
#include "vorlacards/generator.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <limits>

#include "clog/clog.h"
#include "database/portals.h"
#include "database/vorlacards.h"
#include "vorlacards/export.h"

namespace vorla::vorlacards {

namespace {

using database::VorlaCard;

constexpr const char* kRandFailed = "failed to generate random number: ";

database::Time Now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

Status RandomBytes(unsigned char* buf, size_t n) {
  // RAND_bytes takes its length as an int, so a larger count is refused before the cast could
  // change it.
  if (n > static_cast<size_t>(std::numeric_limits<int>::max())) return Fail(std::string(kRandFailed) + "too many bytes");
  if (RAND_bytes(buf, static_cast<int>(n)) != 1) {
    const unsigned long code = ERR_get_error();
    // This text stays when OpenSSL's error queue is empty and there is no code to translate.
    char why[256] = "the random source failed";
    if (code != 0) ERR_error_string_n(code, why, sizeof why);
    return Fail(std::string(kRandFailed) + why);
  }
  return {};
}

}  // namespace

Result<int64_t> generateRandNum(int64_t bound) {
  if (bound <= 0) return Fail(std::string(kRandFailed) + "bound must be above zero");
  // Values at or above the last whole multiple of bound are drawn again, so
  // every value keeps the same chance.
  const uint64_t b = static_cast<uint64_t>(bound);
  // With b = 10 the maximum 18446744073709551615 leaves remainder 5, so the limit ends in 610 and
  // the six values from there up are drawn again. The remainder v % b is below bound, so it fits
  // the signed result.
  const uint64_t limit = std::numeric_limits<uint64_t>::max() - std::numeric_limits<uint64_t>::max() % b;
  for (;;) {
    uint64_t v = 0;
    if (auto st = RandomBytes(reinterpret_cast<unsigned char*>(&v), sizeof v); !st) return std::unexpected(st.error());
    if (v < limit) return static_cast<int64_t>(v % b);
  }
}

Result<std::string> RandomDigits(int64_t n, std::string_view alphabet) {
  std::string out;
  // Zero or fewer characters is a success with an empty string; generateLuhn relies on it for a
  // length of 1, where the check digit stands alone.
  if (n <= 0) return out;
  if (alphabet.empty() || alphabet.size() > 256) return Fail(std::string(kRandFailed) + "unusable alphabet");
  // Bytes at or above the last whole multiple of the alphabet's size are
  // drawn again.
  const unsigned size = static_cast<unsigned>(alphabet.size());
  // Ten characters give 256 - 6 = 250, so bytes 250 to 255 are skipped; without that the first six
  // characters would come up more often. A size of 256 skips nothing.
  const unsigned limit = 256 - 256 % size;
  out.reserve(static_cast<size_t>(n));
  std::array<unsigned char, 64> buf{};
  while (out.size() < static_cast<size_t>(n)) {
    if (auto st = RandomBytes(buf.data(), buf.size()); !st) return std::unexpected(st.error());
    for (unsigned char b : buf) {
      if (b >= limit) continue;
      out.push_back(alphabet[b % size]);
      if (out.size() == static_cast<size_t>(n)) break;
    }
  }
  return out;
}

Result<int> calculateLuhnSum(std::string_view digits, int parity) {
  int sum = 0;
  for (size_t i = 0; i < digits.size(); ++i) {
    const char c = digits[i];
    if (c < '0' || c > '9') return Fail("invalid digit", ErrorKind::InvalidInput);
    int d = c - '0';
    if (static_cast<int>(i % 2) == parity) {
      // A doubled digit above 9 counts as the sum of its own digits, which is the same as taking 9
      // off: 7 becomes 14, then 5.
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
  }
  return sum;
}

Result<std::pair<std::string, std::string>> calculateLuhn(std::string_view digits) {
  // The rightmost of the digits is doubled, and every second one leftward.
  const int parity = static_cast<int>((digits.size() + 1) % 2);
  auto sum = calculateLuhnSum(digits, parity);
  if (!sum) return std::unexpected(sum.error());
  // For "125" the sum is 2 + 2 + 1 = 5, so the check digit is 5 and the number "1255". A sum that
  // already ends in 0 needs the case of its own, since 10 - 0 would give two digits.
  const int check = *sum % 10 == 0 ? 0 : 10 - *sum % 10;
  std::string check_digit = std::to_string(check);
  return std::pair{check_digit, std::string(digits) + check_digit};
}

Result<std::string> generateLuhn(int64_t length) {
  auto digits = RandomDigits(length - 1, "0123456789");
  if (!digits) return std::unexpected(digits.error());
  auto number = calculateLuhn(*digits);
  if (!number) return std::unexpected(number.error());
  return number->second;
}

Result<std::string> couponGenerator(const Context& ctx, database::Database& db, const std::string& charset,
                                    int64_t length) {
  for (int draw = 0; draw < kMaxDraws; ++draw) {
    auto number = charset == kCharsetLuhn ? generateLuhn(length) : RandomDigits(length, kAlphabet);
    if (!number) return Fail(number.error(), kRandFailed);
    // VorlacardGenerator passes its open transaction as db, so the lookup belongs to the same
    // transaction as the inserts.
    auto taken = database::CheckVorlaCardCoupon(ctx, db, *number);
    if (!taken) return Fail(taken.error(), "failed to check vorlacard: failed to get vorlacard: ");
    if (!*taken) return number;
  }
  return Fail("no free card number found in " + std::to_string(kMaxDraws) + " draws", ErrorKind::Conflict);
}

Result<Data> VorlacardGenerator(const Context& ctx, database::Database& db, const GenerateRequest& req) {
  auto log = clog::Get(&ctx);
  auto p = database::GetPortal(ctx, db, req.Portal);
  if (!p) return std::unexpected(p.error());
  // The amount is taken over as it stands and labelled with the portal's currency; nothing is
  // converted.
  const currency::Money value(req.Value.Amount(), p->Currency.MnyTxt);
  // Read once, outside the transaction body, so a retry keeps the same creation time and it agrees
  // with the run date in the export file name.
  const database::Time now = Now();

  Data out;
  out.Batch = req.Batch;
  out.Value = value.Display();
  out.Charset = req.Charset;
  out.Length = req.Length;
  // A run for no cards succeeds with Generated at 0, before the value, length and export option
  // are looked at.
  if (req.Qty <= 0) return out;

  // Everything that can refuse the run is checked before a card is stored.
  if (value.Amount() <= 0) {
    return Fail("failed to generate vorlacard: the card value must be above zero, not " + value.Display(),
                ErrorKind::InvalidInput);
  }
  // A Luhn number has at least its check digit, so its length is raised to 1; a negative length
  // becomes 0 for plain digits. The cast to unsigned below needs a value that is not negative.
  const int64_t length = req.Charset == kCharsetLuhn ? std::max<int64_t>(req.Length, 1) : std::max<int64_t>(req.Length, 0);
  if (static_cast<uint64_t>(length) > database::kMaxCouponLength) {
    return Fail("failed to generate vorlacard: card numbers of " + std::to_string(req.Length) +
                    " characters are longer than the " + std::to_string(database::kMaxCouponLength) +
                    " a card holds",
                ErrorKind::InvalidInput);
  }
  ExportFile file;
  if (!req.ExportOption.empty()) {
    // Opening may create the file, so a run whose transaction fails later can leave an empty one.
    // The run date is taken in the database's zone, while ExportLine writes the expiry date in
    // UTC.
    auto f = OpenExport(req.ExportOption, req.ExportDir, p->Portal, CompactDate(now, db.Zone()));
    if (!f) {
      log.Error("card export file refused", {{"error", f.error().msg}});
      return Fail(f.error(), "failed to export vorlacard: ");
    }
    file = std::move(*f);
  }

  VorlaCards made;
  auto st = database::WithTx(ctx, db, [&](database::Tx& tx) -> Status {
    // The body runs again after a deadlock; cards of the undone attempt would otherwise be
    // reported and exported as well.
    made.clear();
    for (int64_t i = 0; i < req.Qty; ++i) {
      VorlaCard card;
      card.Portal = p->Portal;
      card.Batch = req.Batch;
      card.Value = value;
      card.RemainingValue = value;
      card.Created = now;
      card.LastMod = now;
      card.Expires = req.Expires;
      card.CreatedBy = req.Login;
      // A number another run has stored meanwhile is refused by the table's
      // unique key: it counts as taken, and the next draw is made.
      for (int draw = 0;; ++draw) {
        // This counts numbers refused by the insert; couponGenerator has the same limit for its
        // lookups, so one card can take up to 100 * 100 = 10000 draws.
        if (draw == kMaxDraws) {
          return Fail("failed to generate vorlacard: no free card number found in " + std::to_string(kMaxDraws) +
                          " draws",
                      ErrorKind::Conflict);
        }
        auto number = couponGenerator(ctx, tx, req.Charset, length);
        if (!number) return Fail(number.error(), "failed to generate vorlacard: ");
        card.Coupon = std::move(*number);
        auto id = database::InsertVorlaCards(ctx, tx, card);
        if (id) {
          // The serial number exists only after the insert, and the export line needs it.
          card.SerialNumber = *id;
          break;
        }
        if (database::IsOutOfRange(id.error())) {
          return Fail("failed to generate vorlacard: the card value " + value.Display() +
                          " is beyond what a card holds",
                      ErrorKind::InvalidInput);
        }
        // Just a taken number falls through to the next draw; other errors end the run and its
        // transaction.
        if (id.error().dbCode != database::kCouponTaken) return Fail(id.error(), "failed to insert vorlacards: ");
      }
      made.push_back(std::move(card));
    }
    return {};
  });
  if (!st) {
    log.Error("failed to store the new Vorla Cards", {{"error", st.error().msg}});
    // Deadlocks still there after the retries: other runs were storing the
    // same numbers at once (a crowded number space), which is the draw
    // failing to find a free number, not a fault to show as the server's text.
    if (database::IsRetryable(st.error()))
      return Fail("failed to generate vorlacard: no free card number found: other runs were taking the numbers drawn",
                  ErrorKind::Conflict);
    return std::unexpected(st.error());
  }
  log.Info("Vorla Cards made", {{"portal", p->Portal}, {"batch", req.Batch}, {"generated", made.size()}});

  for (const auto& c : made) out.Cards.push_back(c.Coupon);
  out.Generated = static_cast<int64_t>(made.size());
  if (file.IsOpen()) {
    std::string lines;
    for (const auto& c : made) lines += ExportLine(req.ExportOption, c);
    // The cards are committed by now and a failed write does not undo them, so the message must
    // say that they are stored.
    if (auto w = file.Append(lines); !w) {
      log.Error("failed to write the card export file", {{"error", w.error().msg}, {"generated", made.size()}});
      return Fail(w.error(), "failed to export vorlacard: the cards are stored: error exporting wuk file: ");
    }
  }
  return out;
}

}  // namespace vorla::vorlacards
