/*
 * Maps rows of the portals table to Portal values, renders them as JSON, and finds which portal a
 * name or a record belongs to. A settings read runs from GetPortal through QueryRow to
 * ScanPortalFrom, whose Reader remembers the first required column that failed, so a portal comes
 * back complete or not at all. With a RequestMemo in the context, GetPortal asks it first and
 * leaves a successful read there, and the Context form of IsValidPortal can then answer from it.
 * The memo's list is shared between threads and is touched only under its mutex, which is not held
 * during a database read.
 */
#include "database/portals.h"

#include "common/timefmt.h"

namespace vorla::database {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kSelectPortalUniq = "SELECT uniq FROM portals WHERE portal = ?";
constexpr std::string_view kSelectPortalID = "SELECT uniq FROM portals WHERE portal=?";
constexpr std::string_view kSelectPortalCurrency = "SELECT mnytext FROM portals WHERE portal = ?";
constexpr std::string_view kSelectCustomerPortal = "SELECT portal FROM customers WHERE account = ?";
constexpr std::string_view kSelectLocationPortal = "SELECT portal FROM locations WHERE locid = ?";
constexpr std::string_view kSelectMeterPortal = "SELECT portal FROM meters WHERE serialnumber = ?";
constexpr std::string_view kSelectPortal = "SELECT " VORLA_PORTAL_COLUMNS("") " FROM portals WHERE portal = ?";

// Reads required columns, keeping the first failure.
struct Reader {
  const Row& row;
  // Stays empty while reads succeed; once set it is not overwritten, so the error reported is that
  // of the earliest failing read.
  std::optional<Error> err;

  // A failed read returns an empty string and mapping goes on, so the caller must test err before
  // using what it has gathered.
  std::string Req(size_t i) {
    auto v = row.StrictStr(i);
    if (v) return std::move(*v);
    if (!err) err = v.error();
    return {};
  }
  double ReqFloat(size_t i) {
    auto v = row.StrictFloat(i);
    if (v) return *v;
    if (!err) err = v.error();
    return 0;
  }
};

// Leaves the key out altogether for an empty text, so a reader of the JSON cannot tell an empty
// column from one read as empty.
void PutText(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace

Json ToJson(const struct Portal& p, const date::time_zone* zone) {
  Json j = Json::object();
  PutText(j, "portal", p.Portal);
  PutText(j, "name", p.Name);
  PutText(j, "header", p.Header);
  PutText(j, "sub_header", p.SubHeader);
  PutText(j, "footer", p.Footer);
  PutText(j, "welcome_page", p.WelcomePage);
  PutText(j, "theme", p.Theme);
  Json groups = Json::array();
  // An absent group becomes null and keeps its place, so the array has six entries and index 2 is
  // always group3name.
  for (const auto& g : p.Groups) groups.push_back(g ? Json(*g) : Json(nullptr));
  j["groups"] = std::move(groups);
  j["color_a"] = Json::array({p.ColorA[0], p.ColorA[1]});
  j["color_b"] = Json::array({p.ColorB[0], p.ColorB[1]});
  PutText(j, "vc_name", p.VCName);
  j["created"] = timefmt::FormatRFC3339(p.Created, zone);
  j["last_mod"] = timefmt::FormatRFC3339(p.LastMod, zone);
  Json cur = Json::object();
  PutText(cur, "mny_txt", p.Currency.MnyTxt);
  PutText(cur, "mny_symbol", p.Currency.MnySymbol);
  PutText(cur, "mny_place", p.Currency.MnyPlace);
  PutText(cur, "pre_mny_symbol", p.Currency.PreMnySymbol);
  if (p.Currency.PostMnySymbol) cur["post_mny_symbol"] = *p.Currency.PostMnySymbol;
  j["currency"] = std::move(cur);
  if (p.Contact) j["contact"] = *p.Contact;
  PutText(j, "default_sgc", p.DefaultSGC);
  PutText(j, "sts_mode", p.STSMode);
  if (p.TaxPerc != 0) j["tax_perc"] = p.TaxPerc;
  PutText(j, "pay_info_module", p.PayInfoModule);
  PutText(j, "receipt_module", p.ReceiptModule);
  PutText(j, "receipt_header", p.ReceiptHeader);
  if (p.DailyInterest != 0) j["daily_interest"] = p.DailyInterest;
  PutText(j, "tax_abbrev", p.TaxAbbrev);
  return j;
}

Json LogObject(const struct Portal& p, const date::time_zone* zone) {
  Json j = Json::object();
  j["portal"] = p.Portal;
  j["name"] = p.Name;
  j["header"] = p.Header;
  j["subheader"] = p.SubHeader;
  j["footer"] = p.Footer;
  j["welcome_page"] = p.WelcomePage;
  j["theme"] = p.Theme;
  Json groups = Json::array();
  // Absent groups are skipped here, unlike in ToJson: with only groups 1 and 4 set the log shows
  // two entries, and their positions no longer tell the group number.
  for (const auto& g : p.Groups)
    if (g) groups.push_back(*g);
  j["groups"] = std::move(groups);
  j["color_a"] = Json::array({p.ColorA[0], p.ColorA[1]});
  j["color_b"] = Json::array({p.ColorB[0], p.ColorB[1]});
  j["vc_name"] = p.VCName;
  j["created"] = timefmt::FormatRFC3339(p.Created, zone);
  j["last_mod"] = timefmt::FormatRFC3339(p.LastMod, zone);
  Json cur = Json::object();
  cur["money_text"] = p.Currency.MnyTxt;
  cur["money_symbol"] = p.Currency.MnySymbol;
  cur["money_place"] = p.Currency.MnyPlace;
  cur["pre_money_symbol"] = p.Currency.PreMnySymbol;
  if (p.Currency.PostMnySymbol) cur["post_money_symbol"] = *p.Currency.PostMnySymbol;
  j["currency"] = std::move(cur);
  if (p.Contact) j["contact"] = *p.Contact;
  j["default_sgc"] = p.DefaultSGC;
  j["sts_mode"] = p.STSMode;
  j["tax_perc"] = p.TaxPerc;
  j["pay_info_module"] = p.PayInfoModule;
  j["receipt_module"] = p.ReceiptModule;
  j["receipt_header"] = p.ReceiptHeader;
  j["daily_interest"] = p.DailyInterest;
  j["tax_abbrev"] = p.TaxAbbrev;
  return j;
}

bool IsValidPortal(Database& db, const std::string& portal) {
  auto row = db.QueryRow(Context{}, kSelectPortalUniq, portal);
  if (!row) return false;
  auto uniq = row->StrictInt(0);
  return uniq && *uniq != 0;
}

Result<int64_t> GetPortalUniq(Database& db, const std::string& portal) {
  // An empty name is refused before any statement runs, with kind InvalidInput, which sets it
  // apart from a failed read.
  if (portal.empty()) return Fail("bad portal name", ErrorKind::InvalidInput);
  auto row = db.QueryRow(Context{}, kSelectPortalID, portal);
  if (!row) return Fail(row.error(), "failed to get portal ID: ");
  auto uniq = row->StrictInt(0);
  if (!uniq) return Fail(uniq.error(), "failed to get portal ID: ");
  return *uniq;
}

std::string getPortalCurrencyText(const Context& ctx, Database& db, const std::string& portal) {
  auto row = db.QueryRow(ctx, kSelectPortalCurrency, portal);
  if (!row) return "";
  return row->StrictStr(0).value_or("");
}

std::string getPortal(Database& db, const std::string& account, const std::string& locid,
                      const std::string& serial) {
  std::string found;
  // A hit overwrites found, while an empty key, a failed read or a missing row leaves it as it
  // was. If the account gives "north" and the meter gives "south", the result is "south"; if the
  // meter has no row, it stays "north".
  auto lookup = [&](std::string_view sql, const std::string& key) {
    if (key.empty()) return;
    auto row = db.QueryRow(Context{}, sql, key);
    if (!row) return;
    if (auto p = row->StrictStr(0)) found = std::move(*p);
  };
  lookup(kSelectCustomerPortal, account);
  lookup(kSelectLocationPortal, locid);
  lookup(kSelectMeterPortal, serial);
  return found;
}

// Offsets are relative to o and follow VORLA_PORTAL_COLUMNS, so a column added or moved there must
// be changed here too. The list has 34 columns: with o = 5 the portal key is read at 5 and
// taxabbrev at 38. Columns read through rd are required; those read straight from r do not set
// rd.err.
Result<struct Portal> ScanPortalFrom(const Row& r, size_t o) {
  struct Portal p;
  Reader rd{r, std::nullopt};
  p.Portal = rd.Req(o + 0);
  p.Name = rd.Req(o + 1);
  p.Header = r.Str(o + 2);
  p.SubHeader = r.Str(o + 3);
  p.Footer = r.Str(o + 4);
  p.WelcomePage = r.Str(o + 5);
  p.Theme = rd.Req(o + 6);
  // Group columns sit at offsets 7 to 12, so g = 5 reads o + 12, just before the colours.
  for (size_t g = 0; g < 6; ++g) p.Groups[g] = r.OptStr(o + 7 + g);
  // The table groups colours by number and the struct by letter, so the two arrays are filled
  // alternately.
  p.ColorA[0] = rd.Req(o + 13);  // color1a
  p.ColorB[0] = rd.Req(o + 14);  // color1b
  p.ColorA[1] = rd.Req(o + 15);  // color2a
  p.ColorB[1] = rd.Req(o + 16);  // color2b
  p.VCName = rd.Req(o + 17);
  p.Created = r.TimeAt(o + 18);
  p.LastMod = r.TimeAt(o + 19);
  p.Currency.MnyTxt = rd.Req(o + 20);
  p.Currency.MnySymbol = rd.Req(o + 21);
  p.Currency.MnyPlace = rd.Req(o + 22);
  p.Currency.PreMnySymbol = rd.Req(o + 23);
  p.Currency.PostMnySymbol = r.OptStr(o + 24);
  p.Contact = r.OptStr(o + 25);
  p.DefaultSGC = rd.Req(o + 26);
  p.STSMode = rd.Req(o + 27);
  p.TaxPerc = rd.ReqFloat(o + 28);
  p.PayInfoModule = rd.Req(o + 29);
  p.ReceiptModule = rd.Req(o + 30);
  p.ReceiptHeader = r.Str(o + 31);
  p.DailyInterest = rd.ReqFloat(o + 32);
  p.TaxAbbrev = rd.Req(o + 33);
  if (rd.err) return std::unexpected(*rd.err);
  return p;
}

// Returns a shared pointer copied under the lock, so the portal stays alive for the caller
// whatever happens to the list afterwards. Null means the name has not been kept, not that the
// portal does not exist.
std::shared_ptr<const struct Portal> RequestMemo::FindPortal(std::string_view name) const {
  std::lock_guard lk(mu_);
  for (const auto& [n, p] : portals_)
    if (n == name) return p;
  return nullptr;
}

// The first portal kept under a name stays. Two threads that both missed may both read the row and
// both arrive here; the second copy is dropped.
void RequestMemo::KeepPortal(const std::string& name, std::shared_ptr<const struct Portal> p) {
  std::lock_guard lk(mu_);
  for (const auto& [n, kept] : portals_)
    if (n == name) return;
  portals_.emplace_back(name, std::move(p));
}

bool IsValidPortal(const Context& ctx, Database& db, const std::string& portal) {
  // Only a hit decides; on a miss the database is asked, and that answer is not kept.
  if (ctx.memo && ctx.memo->FindPortal(portal)) return true;
  return IsValidPortal(db, portal);
}

Result<struct Portal> GetPortal(const Context& ctx, Database& db, const std::string& portal) {
  if (ctx.memo) {
    // Hands out a copy, so a caller may change its Portal without touching the one other steps
    // share.
    if (auto kept = ctx.memo->FindPortal(portal)) return *kept;
  }
  auto row = db.QueryRow(ctx, kSelectPortal, portal);
  if (!row) return Fail(row.error(), "failed to parse portal information: ");
  auto p = ScanPortalFrom(*row, 0);
  if (!p) return Fail(p.error(), "failed to parse portal information: ");
  // Only a successful read is kept, under the name asked for; after a failure the next call
  // queries again.
  if (ctx.memo) ctx.memo->KeepPortal(portal, std::make_shared<const struct Portal>(*p));
  return p;
}

}  // namespace vorla::database
