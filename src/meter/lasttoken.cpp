/*
 * Answers with the token and energy of the last transaction of a meter that carried one. The
 * portal check comes before the com type and account checks, so a user from outside the portal
 * gets the not-found error and learns neither. The transaction is then searched by the portal,
 * account and serial number of the meter record.
 */
#include "meter/lasttoken.h"

#include "clog/clog.h"
#include "database/meters.h"
#include "database/transactions.h"
#include "systemusers/tenancy.h"

namespace vorla::meter {

nlohmann::ordered_json ToJSON(const Token& t) {
  return {{"serial_number", t.SerialNumber}, {"token", t.Token}, {"units", t.Units}};
}

double WhToKWh(int64_t wh) {
  // Hundredths of a kWh are tens of Wh: round wh / 10 half away from zero.
  int64_t q = wh / 10, r = wh % 10;
  // Integer division cuts toward zero and the remainder takes the sign of wh, so each sign needs
  // its own test: 1235 gives q 123 and r 5, hence 1.24, and -1235 gives -1.24, while 1234 stays at
  // 1.23.
  if (r >= 5) ++q;
  if (r <= -5) --q;
  return static_cast<double>(q) / 100.0;
}

Result<Token> GetLastToken(const Context& ctx, database::Database& db, const std::string& serialNumber) {
  auto log = clog::Get(&ctx);
  log.Debug("looking up last token for STS meter", {{"meter", serialNumber}});
  auto m = database::GetMeter(ctx, db, serialNumber, "");
  if (m && ctx.user && !systemusers::CanActInPortal(ctx, m->Portal)) {
    log.Warn("meter belongs to a portal the user may not act in", {{"meter", serialNumber}, {"meter_portal", m->Portal}});
    // Replacing m sends the refusal through the same branch as a failed lookup.
    m = Fail("no meter found with serial number: " + serialNumber + " or ID: ", ErrorKind::NotFound);
  }
  if (!m) {
    log.Error("failed looking up meter information", {{"error", m.error().msg}});
    return Fail(m.error(), "failed looking up meter information ");
  }
  if (m->Com != "STS") {
    log.Error("meter is not an STS meter", {{"meter", database::LogObject(*m)}});
    return Fail("meter is not an STS meter", ErrorKind::InvalidInput);
  }
  if (m->Account == database::kUnassigned) {
    log.Error("meter is not attached to a customer account", {{"meter", database::LogObject(*m)}});
    return Fail("meter is not attached to a customer acocunt", ErrorKind::InvalidInput);
  }
  auto tr = database::GetLastTransactionWithToken(ctx, db, m->Portal, m->Account, m->SerialNumber);
  if (!tr) {
    log.Error("failed looking up last transaction with an STS token", {{"error", tr.error().msg}});
    return Fail(tr.error(), "failed looking up last transaction: ");
  }
  return Token{m->SerialNumber, tr->STSToken, WhToKWh(tr->Wh)};
}

}  // namespace vorla::meter
