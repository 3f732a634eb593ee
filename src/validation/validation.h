// Checks of contact details given by users: e-mail addresses and phone numbers.
#pragma once

#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"

namespace vorla::validation {

// ValidateEmail is true when the whole address matches the accepted address
// form: a local part of letters, digits and the usual specials, "@", and one
// or more dot-separated domain labels of at most 63 letters, digits and inner
// hyphens.
bool ValidateEmail(std::string_view address);

// NormalizePhoneDigits keeps the decimal digits of any script as ASCII digits
// and drops everything else, the plus sign included.
std::string NormalizePhoneDigits(std::string_view number);

// ValidatePhoneNum normalises the number to its digits and accepts it when it
// parses as a valid number for one of the portal's SMS region codes (tried in
// order). Fails with "\"<digits>\" does not appear to be a valid phone number",
// also when the portal has no SMS configuration or no region codes.
Result<std::string> ValidatePhoneNum(const Context& ctx, std::string_view portal, std::string_view number);

// IsValidNumberForRegion parses digits as a phone number with region as the
// default region: the parser's error when it refuses them, else whether the
// number is a valid one.
Result<bool> IsValidNumberForRegion(std::string_view digits, std::string_view region);

}  // namespace vorla::validation
