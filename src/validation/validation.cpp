/*
 * Checks e-mail addresses against one regular expression and phone numbers with libphonenumber.
 * ValidatePhoneNum first reduces its input to ASCII digits, then tries them against the portal's
 * configured regions until one accepts them. It returns those digits, not the parsed number, so no
 * country code is added to a national number. IsValidNumberForRegion skips the reduction and takes
 * its single region from the caller.
 */
#include "validation/validation.h"

#include <phonenumbers/phonenumber.pb.h>
#include <phonenumbers/phonenumberutil.h>
#include <re2/re2.h>

#include <vector>

#include "clog/clog.h"
#include "common/strings.h"
#include "config/config.h"

namespace vorla::validation {
namespace {

using i18n::phonenumbers::PhoneNumber;
using i18n::phonenumbers::PhoneNumberUtil;

const RE2& EmailExpression() {
  // Built on the first call and reused afterwards, so later checks do not compile the pattern
  // again.
  static const RE2 re(
      R"(^[a-zA-Z0-9.!#$%&'*+/=?^_`{|}~-]+@[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?(?:\.[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)*$)");
  return re;
}
// Compiled while the program starts, before any request or worker runs.
[[maybe_unused]] const bool kEmailExpressionReady = EmailExpression().ok();

// Keeps the well-formed UTF-8 sequences of s and drops every other byte, so
// the digit normaliser only ever sees valid text.
std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // A length of 0 means no well-formed sequence starts at i. One byte is then skipped, so the
    // loop still advances: "7", 0xFF, "1" becomes "71".
    const size_t len = UTF8SequenceAt(s, i);
    if (len > 0) {
      out.append(s.data() + i, len);
      i += len;
    } else {
      ++i;
    }
  }
  return out;
}

// Gives the wording for both the log and the returned errors. Success has no text of its own and
// would fall into the default, so callers test for NO_PARSING_ERROR first.
const char* ParseErrorText(PhoneNumberUtil::ErrorType e) {
  switch (e) {
    case PhoneNumberUtil::INVALID_COUNTRY_CODE_ERROR:
      return "invalid country code";
    case PhoneNumberUtil::NOT_A_NUMBER:
      return "the phone number supplied is not a number";
    case PhoneNumberUtil::TOO_SHORT_AFTER_IDD:
      return "phone number had an IDD, but after this was not long enough to be a viable phone number";
    case PhoneNumberUtil::TOO_SHORT_NSN:
      return "the string supplied is too short to be a phone number";
    case PhoneNumberUtil::TOO_LONG_NSN:
      return "the string supplied is too long to be a phone number";
    default:
      return "the phone number could not be parsed";
  }
}

}  // namespace

bool ValidateEmail(std::string_view address) {
  // A partial match is enough because the pattern is anchored at both ends; text before or after
  // the address, even a trailing line break, makes it fail.
  return RE2::PartialMatch(re2::StringPiece(address.data(), address.size()), EmailExpression());
}

std::string NormalizePhoneDigits(std::string_view number) {
  std::string text = ValidUTF8(number);
  // The library maps every Unicode decimal digit to its ASCII digit and strips
  // the rest; the final filter keeps the result to ASCII digits whatever the
  // Unicode versions of the libraries underneath.
  PhoneNumberUtil::GetInstance()->NormalizeDigitsOnly(&text);
  std::string digits;
  digits.reserve(text.size());
  for (char c : text) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  return digits;
}

Result<std::string> ValidatePhoneNum(const Context& ctx, std::string_view portal, std::string_view number) {
  const std::string digits = NormalizePhoneDigits(number);

  // An absent configuration or unknown portal leaves this empty list in place, so the loop runs
  // zero times and the number is refused.
  static const std::vector<std::string> kNone;
  const std::vector<std::string>* regions = &kNone;
  if (ctx.cfg != nullptr) {
    if (auto it = ctx.cfg->Coms.SMS.find(std::string(portal)); it != ctx.cfg->Coms.SMS.end()) {
      regions = &it->second.RegionCode;
    }
  }

  const clog::Logger log = clog::Get(&ctx);
  const PhoneNumberUtil* util = PhoneNumberUtil::GetInstance();
  for (const std::string& region : *regions) {
    log.Debug("trying to validate phone number for region", {{"phone_number", digits}, {"region", region}});
    PhoneNumber parsed;
    const auto err = util->Parse(digits, region, &parsed);
    if (err != PhoneNumberUtil::NO_PARSING_ERROR) {
      log.Warn("failed to parse the provided phone number",
               {{"num", digits}, {"region_code", region}, {"error", ParseErrorText(err)}});
      continue;
    }
    // The first region that yields a valid number wins. A number that parses but is not valid
    // moves on to the next region, as a parse failure does.
    if (util->IsValidNumber(parsed)) return digits;
  }
  return Fail("\"" + digits + "\" does not appear to be a valid phone number", ErrorKind::InvalidInput);
}

// The region only guides the parsing; the validity test uses the numbering plan of the country
// code found. False therefore means parsed but not valid, while an error means not parsed at all.
Result<bool> IsValidNumberForRegion(std::string_view digits, std::string_view region) {
  const PhoneNumberUtil* util = PhoneNumberUtil::GetInstance();
  PhoneNumber parsed;
  const auto err = util->Parse(std::string(digits), std::string(region), &parsed);
  if (err != PhoneNumberUtil::NO_PARSING_ERROR) return Fail(ParseErrorText(err), ErrorKind::InvalidInput);
  return util->IsValidNumber(parsed);
}

}  // namespace vorla::validation
