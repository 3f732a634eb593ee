/*
 * Gives the acting user by reference, an empty record standing in.
 */
#include "systemusers/systemuser.h"

namespace vorla::systemusers {

const SystemUser& Get(const Context& ctx) {
  static const SystemUser kNobody;
  return ctx.user ? *ctx.user : kNobody;
}

}  // namespace vorla::systemusers
