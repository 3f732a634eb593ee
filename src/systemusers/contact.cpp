/*
 * Checks a user record's contact details: phone numbers are rewritten in place through a
 * validator, while the e-mail address is only tested.
 */
#include "systemusers/contact.h"

#include "validation/validation.h"

namespace vorla::systemusers {

using database::SystemUser;

Status ValidatePhone(const Context& ctx, SystemUser& user) {
  struct Number {
    std::string* field;
    const char* prefix;
  };
  // The pointers lead into the caller's record, so if Sms1 fails, Phone1 and Phone2 stay
  // normalised and Sms2 stays unchecked.
  for (const Number& n : {Number{&user.Phone1, "failed to validate phone number: "},
                          Number{&user.Phone2, "failed to validate phone number: "},
                          Number{&user.Sms1, "failed to validate sms number: "},
                          Number{&user.Sms2, "failed to validate sms number: "}}) {
    if (n.field->empty()) continue;
    auto v = validation::ValidatePhoneNum(ctx, user.Portal, *n.field);
    if (!v) {
      // The rejected number is wiped, so the record no longer holds it after the failure.
      n.field->clear();
      return Fail(v.error(), n.prefix);
    }
    *n.field = std::move(*v);
  }
  return {};
}

Status ValidateEmail(const SystemUser& user) {
  if (user.Email.empty()) return {};
  if (!validation::ValidateEmail(user.Email))
    return Fail("\"" + user.Email + "\" is not a valid email address", ErrorKind::InvalidInput);
  return {};
}

}  // namespace vorla::systemusers
