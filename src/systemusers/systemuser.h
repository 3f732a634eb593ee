// The system user: one back-office user of the API, one row of systemusers,
// identified by portal and login. The authenticated user travels in the
// request context (Context::user); its login is the one stored on the row that
// authenticated, never the text a client typed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "currency/currency.h"
#include "database/database.h"

namespace vorla::systemusers {

struct SystemUser {
  std::string Portal;
  std::string Login;
  std::string Passwd;  // stored form: SHA-1 hex digest, or legacy plain text
  std::string Token;
  std::string Name;
  std::string Phone1, Phone2;
  std::string Sms1, Sms2;
  std::string VendPhoneCID;
  std::string Email;
  std::string Location;
  std::string SystemRole;
  int64_t SecLevel = 0;
  bool Active = false;
  bool EditData = false;
  std::string Group1, Group2, Group3;
  int64_t TimeOut = 0;
  bool Vendor = false;
  std::string VendorNumber;
  std::optional<currency::Money> VendorLimit;
  std::optional<currency::Money> SpecialLimit;
  std::string BlockedAccounts;
  std::string StationIDList;
  std::string StaleDays, Notes, ReceiptFormat;
  int64_t ReceiptFontSize = 0;
  std::string Charts;
  database::Time LastLogin = database::ZeroTime();
  std::string FromIP;
  database::Time Created = database::ZeroTime();
  database::Time LastMod = database::ZeroTime();
  std::string YubiKey, Target;
  // IsSystem marks the built-in "system" user of every portal. Only the
  // authentication by the configured system token sets it; a row of the
  // table never carries it, whatever its login reads.
  bool IsSystem = false;
};

// Log form: never the password, token, phone numbers or e-mail address.
nlohmann::ordered_json LogObject(const SystemUser& u);

// Get returns the acting user of the context, or an empty record.
const SystemUser& Get(const Context& ctx);

}  // namespace vorla::systemusers
