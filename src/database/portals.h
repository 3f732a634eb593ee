// Portals: one tenant's settings, one row of table portals, and the look-ups
// that find a portal or the portal that owns a record.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/database.h"

namespace vorla::database {

// The money settings of a portal; MnyTxt is the currency code of every money
// value of the portal.
struct PortalCurrency {
  std::string MnyTxt;
  std::string MnySymbol;
  std::string MnyPlace;
  std::string PreMnySymbol;
  std::optional<std::string> PostMnySymbol;
};

struct Portal {
  std::string Portal;
  std::string Name;
  std::string Header;
  std::string SubHeader;
  std::string Footer;
  std::string WelcomePage;
  std::string Theme;
  std::array<std::optional<std::string>, 6> Groups;
  std::array<std::string, 2> ColorA;  // color1a, color2a
  std::array<std::string, 2> ColorB;  // color1b, color2b
  std::string VCName;
  Time Created = ZeroTime();
  Time LastMod = ZeroTime();
  PortalCurrency Currency;
  std::optional<std::string> Contact;
  std::string DefaultSGC;
  std::string STSMode;
  double TaxPerc = 0;
  std::string PayInfoModule;
  std::string ReceiptModule;
  std::string ReceiptHeader;
  double DailyInterest = 0;
  std::string TaxAbbrev;
};

// The columns of a portal row, each prefixed with a ("" or "p." for a
// statement that reads the portal beside another table's row), in the order
// ScanPortalFrom maps them.
#define VORLA_PORTAL_COLUMNS(a)                                                                                      \
  a "portal, " a "portalname, " a "header, " a "subheader, " a "footer, " a "welcomepage, " a "theme, " a            \
  "group1name, " a "group2name, " a "group3name, " a "group4name, " a "group5name, " a "group6name, " a "color1a, " a \
  "color1b, " a "color2a, " a "color2b, " a "vcname, " a "created, " a "lastmod, " a "mnytext, " a "mnysymbol, " a  \
  "mnyplace, " a "premnysymbol, " a "postmnysymbol, " a "contact, " a "defaultsgc, " a "stsmode, " a "taxperc, " a  \
  "payinfomodule, " a "receiptmodule, " a "receiptheader, " a "dailyinterest, " a "taxabbrev"

// ScanPortalFrom maps the portal columns starting at column first of row.
// A required column that is NULL fails the read, naming its column.
Result<struct Portal> ScanPortalFrom(const Row& row, size_t first);

// JSON form: empty texts, zero numbers and absent optional texts left out;
// times in RFC 3339 in zone (the database's zone).
nlohmann::ordered_json ToJson(const struct Portal& p, const date::time_zone* zone);
// Log form.
nlohmann::ordered_json LogObject(const struct Portal& p, const date::time_zone* zone);

// True when the portal has a row whose uniq is not 0; any failure is false.
bool IsValidPortal(Database& db, const std::string& portal);

// The portal's uniq. Errors: "bad portal name" for an empty key,
// "failed to get portal ID: ..." when the read fails or finds no row.
Result<int64_t> GetPortalUniq(Database& db, const std::string& portal);

// The portal's currency code; empty when there is no row or the read fails.
std::string getPortalCurrencyText(const Context& ctx, Database& db, const std::string& portal);

// The portal owning the customer account, the location and the meter, looked
// up in that order for the non-empty ones; the last found wins; empty when
// none is found.
std::string getPortal(Database& db, const std::string& account, const std::string& locid,
                      const std::string& serial);

// The rows a request reads more than once, kept for the request's context
// (Context::memo): the portal rows, which this service never changes. A
// request reads its portal once whichever of its steps ask for it. Safe for
// the threads of one request.
class RequestMemo {
 public:
  std::shared_ptr<const struct Portal> FindPortal(std::string_view name) const;
  void KeepPortal(const std::string& name, std::shared_ptr<const struct Portal> p);

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::shared_ptr<const struct Portal>>> portals_;
};

// IsValidPortal with the request's memo: a portal the request has read is
// valid without a statement.
bool IsValidPortal(const Context& ctx, Database& db, const std::string& portal);

// The portal's settings, read once per request when the context has a memo.
// Error: "failed to parse portal information: ..."
// when there is no row or a column that must be set is NULL.
Result<struct Portal> GetPortal(const Context& ctx, Database& db, const std::string& portal);

}  // namespace vorla::database
