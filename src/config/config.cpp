// Loading the TOML configuration into Config.
//
// Every record has a field table: (documented name, member). A TOML key fills
// the field whose name equals it once underscores are dropped and both sides
// are lower-cased; a key that fills nothing is an error, so a misspelt setting
// stops start-up instead of being silently ignored. Adding a setting is one
// line in the record's table.
#include "config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <concepts>
#include <cstring>
#include <span>
#include <utility>

#include <fmt/format.h>
#include <toml++/toml.h>

namespace vorla::config {
namespace {

// ---- key matching and error texts -------------------------------------------

std::string NormalizeKey(std::string_view s) {
  // Both sides of the comparison go through here, so "SMS_Retry_Window" and "SMSRetryWindow" both
  // become "smsretrywindow". Two documented names in one table must not become equal this way, or
  // the later row could never be reached.
  std::string out;
  out.reserve(s.size());
  // tolower is defined only for unsigned char values and EOF, so a byte above 0x7F must not reach
  // it as a negative char.
  for (unsigned char c : s) {
    if (c == '_') continue;
    out.push_back(static_cast<char>(std::tolower(c)));
  }
  return out;
}

// These words appear only in error texts, as the type found in the file next to the type the field
// wanted.
std::string_view TomlTypeName(toml::node_type t) {
  switch (t) {
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "datetime";
    default: return "none";
  }
}

// Returns the error half of a result, so a loader can return it directly as its Status. The path
// tells the reader which setting is meant, as in "Coms.SMS.Port".
std::unexpected<Error> TypeError(const toml::node& n, const std::string& path, std::string_view want) {
  return Fail(fmt::format("cannot load TOML value of type {} into field {} of type {}",
                          TomlTypeName(n.type()), path, want),
              ErrorKind::InvalidInput);
}

// The root table is loaded with an empty path, so top-level keys get no leading dot: "Coms" first,
// then "Coms.SMS" one level down.
std::string JoinPath(const std::string& path, std::string_view key) {
  if (path.empty()) return std::string(key);
  std::string out;
  out.reserve(path.size() + 1 + key.size());
  out.append(path).append(".").append(key);
  return out;
}

// Builds the name from sign and width, so an int32_t field is called "int32" and a uint16_t field
// "uint16" in errors.
template <std::integral T>
std::string IntTypeName() {
  return fmt::format("{}int{}", std::is_signed_v<T> ? "" : "u", sizeof(T) * 8);
}

// ---- field tables -----------------------------------------------------------

template <class R>
struct Field {
  std::string_view key;  // documented name
  Status (*load)(R&, const toml::node&, const std::string&);
};

// Record<R> gives a record's name (as named in errors) and its field table.
template <class R>
struct Record;

// Record has no general definition, so the test holds only for types with a specialisation below.
// This is what steers a nested record to the record loader.
template <class R>
concept IsRecord = requires {
  { Record<R>::kName } -> std::convertible_to<std::string_view>;
  Record<R>::kFields;
};

// Loaders, one per field type; declared first so that templates see them all.
Status Load(std::string& out, const toml::node& n, const std::string& path);
// The member's type picks the overload at compile time. A field of a type without a loader fails
// to build instead of failing when a file is read.
Status Load(bool& out, const toml::node& n, const std::string& path);
Status Load(double& out, const toml::node& n, const std::string& path);
Status Load(std::vector<std::string>& out, const toml::node& n, const std::string& path);
// bool is an integral type too; the constraint keeps it out of this template and leaves it to its
// own loader above.
template <std::integral T>
  requires(!std::same_as<T, bool>)
Status Load(T& out, const toml::node& n, const std::string& path);
// The map's value type must itself have a Record, since the loader names it in its error text.
template <class T>
Status Load(std::map<std::string, T>& out, const toml::node& n, const std::string& path);
template <IsRecord R>
Status Load(R& out, const toml::node& n, const std::string& path);

// Takes the record type out of a pointer to member, so a table row has to name only the member.
template <class>
struct MemberTraits;
template <class R, class T>
struct MemberTraits<T R::*> {
  using Rec = R;
};

// F<&Rec::Member>("Name") is one row of a field table.
template <auto M>
constexpr Field<typename MemberTraits<decltype(M)>::Rec> F(std::string_view key) {
  using R = typename MemberTraits<decltype(M)>::Rec;
  // The member is a template argument, not a capture, which lets the lambda turn into the plain
  // function pointer that Field stores. That keeps the tables constexpr.
  return {key, [](R& r, const toml::node& n, const std::string& path) { return Load(r.*M, n, path); }};
}

// kName is what errors call the record, and kFields lists what the file may set. A member without
// a row cannot be set from the file: its key is refused as undefined.
template <>
struct Record<SSL> {
  static constexpr std::string_view kName = "config.SSL";
  static constexpr Field<SSL> kFields[] = {
      F<&SSL::Cert>("Cert"),
      F<&SSL::Key>("Key"),
  };
};

// One such record is loaded per named database entry; GenerateDSN later looks the entry up by that
// name and builds the connection text from these fields.
template <>
struct Record<Database> {
  static constexpr std::string_view kName = "config.Database";
  static constexpr Field<Database> kFields[] = {
      F<&Database::Name>("Name"),         F<&Database::Host>("Host"),
      F<&Database::User>("User"),         F<&Database::Passwd>("Passwd"),
      F<&Database::Port>("Port"),         F<&Database::Driver>("Driver"),
      F<&Database::TimeZone>("TimeZone"), F<&Database::Enabled>("Enabled"),
  };
};

template <>
struct Record<DataRetention> {
  static constexpr std::string_view kName = "config.DataRetention";
  static constexpr Field<DataRetention> kFields[] = {
      F<&DataRetention::MQPurgeFreq>("MQPurgeFreq"),
      F<&DataRetention::MQExpireFreq>("MQExpireFreq"),
  };
};

// LogObject for this record lists its fields by hand and leaves Password out. A new row here does
// not appear in the logs until it is added there.
template <>
struct Record<EmailConfig> {
  static constexpr std::string_view kName = "config.EmailConfig";
  static constexpr Field<EmailConfig> kFields[] = {
      F<&EmailConfig::FromAddr>("FromAddr"),     F<&EmailConfig::MailFrom>("MailFrom"),
      F<&EmailConfig::Server>("Server"),         F<&EmailConfig::Port>("Port"),
      F<&EmailConfig::Username>("Username"),     F<&EmailConfig::Password>("Password"),
      F<&EmailConfig::RetryCount>("RetryCount"),
  };
};

// Passwd and APIID hold credentials and are missing from this record's LogObject on purpose of
// secrecy: the Tovin gateway sends APIID as its access token. Keep any further secret out of that
// log form as well.
template <>
struct Record<SMSConfig> {
  static constexpr std::string_view kName = "config.SMSConfig";
  static constexpr Field<SMSConfig> kFields[] = {
      F<&SMSConfig::SendMethod>("SendMethod"),
      F<&SMSConfig::User>("User"),
      F<&SMSConfig::Passwd>("Passwd"),
      F<&SMSConfig::APIID>("APIID"),
      F<&SMSConfig::From>("From"),
      F<&SMSConfig::URL>("URL"),
      F<&SMSConfig::Port>("Port"),
      F<&SMSConfig::RegionCode>("RegionCode"),
      F<&SMSConfig::TwilioDebug>("TwilioDebug"),
      F<&SMSConfig::SMSRetryWindow>("SMSRetryWindow"),
  };
};

// Email and SMS are records of their own, so their specialisations have to stand above this one:
// the rows here need the matching loaders when the table is built.
template <>
struct Record<Coms> {
  static constexpr std::string_view kName = "config.Coms";
  static constexpr Field<Coms> kFields[] = {
      F<&Coms::SendEmail>("SendEmail"),
      F<&Coms::SendSms>("SendSms"),
      F<&Coms::Email>("Email"),
      F<&Coms::SMS>("SMS"),
  };
};

// Values are stored as the file writes them. The scaling to Wh and the division by 100 happen in
// the Config getters, so code that reads the members directly sees unscaled numbers.
template <>
struct Record<AMIConfig> {
  static constexpr std::string_view kName = "config.AMIConfig";
  static constexpr Field<AMIConfig> kFields[] = {
      F<&AMIConfig::DiscoMode>("DiscoMode"),
      F<&AMIConfig::DiscoDeadline>("DiscoDeadline"),
      F<&AMIConfig::DiscoSaturday>("DiscoSaturday"),
      F<&AMIConfig::DiscoSunday>("DiscoSunday"),
      F<&AMIConfig::MlppSetcreditDelay>("MlppSetcreditDelay"),
      F<&AMIConfig::ReadAvgDaysMin>("ReadAvgDaysMin"),
      F<&AMIConfig::ReadUsageThreshold>("ReadUsageThreshold"),
      F<&AMIConfig::ReadMaxPerc>("ReadMaxPerc"),
      F<&AMIConfig::ReadMinPerc>("ReadMinPerc"),
      F<&AMIConfig::ReadMaxUsage>("ReadMaxUsage"),
  };
};

template <>
struct Record<STSConfig> {
  static constexpr std::string_view kName = "config.STSConfig";
  static constexpr Field<STSConfig> kFields[] = {
      F<&STSConfig::GenFakeTokens>("GenFakeTokens"),
      F<&STSConfig::DefaultSgc>("DefaultSgc"),
  };
};

// Logic holds words for one portal only; InLogicArray looks there after the list that applies to
// all portals.
template <>
struct Record<Portal> {
  static constexpr std::string_view kName = "config.Portal";
  static constexpr Field<Portal> kFields[] = {
      F<&Portal::Logic>("Logic"),
      F<&Portal::TransADJArrearsCOA>("TransADJArrearsCOA"),
      F<&Portal::Lang>("Lang"),
  };
};

// Fields the file omits keep the defaults of the Service type. The Twilio gateway also relies on
// the TwilioLookupURL default when it has no configuration at hand.
template <>
struct Record<Service> {
  static constexpr std::string_view kName = "config.Service";
  static constexpr Field<Service> kFields[] = {
      F<&Service::AirbrakeHost>("AirbrakeHost"),
      F<&Service::HandlerThreads>("HandlerThreads"),
      F<&Service::IOThreads>("IOThreads"),
      F<&Service::PipeOpenTimeoutMs>("PipeOpenTimeoutMs"),
      F<&Service::StsTokenTimeoutMs>("StsTokenTimeoutMs"),
      F<&Service::LoginFailLimit>("LoginFailLimit"),
      F<&Service::LoginLockoutMs>("LoginLockoutMs"),
      F<&Service::LoginThrottleSize>("LoginThrottleSize"),
      F<&Service::MaxConnections>("MaxConnections"),
      F<&Service::BodyReadTimeoutMs>("BodyReadTimeoutMs"),
      F<&Service::WriteTimeoutMs>("WriteTimeoutMs"),
      F<&Service::TLSCiphers>("TLSCiphers"),
      F<&Service::MaxBodyBytes>("MaxBodyBytes"),
      F<&Service::MaxImportBodyBytes>("MaxImportBodyBytes"),
      F<&Service::MaxFileImports>("MaxFileImports"),
      F<&Service::MaxFileImportsPerPortal>("MaxFileImportsPerPortal"),
      F<&Service::SmsClaimTimeoutMs>("SmsClaimTimeoutMs"),
      F<&Service::SetCreditPollMs>("SetCreditPollMs"),
      F<&Service::SetCreditClaimTimeoutMs>("SetCreditClaimTimeoutMs"),
      F<&Service::SmsGatewayConnectTimeoutMs>("SmsGatewayConnectTimeoutMs"),
      F<&Service::SmsGatewayTimeoutMs>("SmsGatewayTimeoutMs"),
      F<&Service::EmailClaimTimeoutMs>("EmailClaimTimeoutMs"),
      F<&Service::SmtpConnectTimeoutMs>("SmtpConnectTimeoutMs"),
      F<&Service::SmtpTimeoutMs>("SmtpTimeoutMs"),
      F<&Service::SmtpCAFile>("SmtpCAFile"),
      F<&Service::FcmURL>("FcmURL"),
      F<&Service::FcmConnectTimeoutMs>("FcmConnectTimeoutMs"),
      F<&Service::FcmTimeoutMs>("FcmTimeoutMs"),
      F<&Service::FcmClaimTimeoutMs>("FcmClaimTimeoutMs"),
      F<&Service::TwilioLookupURL>("TwilioLookupURL"),
      F<&Service::ClickatellURL>("ClickatellURL"),
      F<&Service::CardExportDir>("CardExportDir"),
  };
};

// The root of the file. The key is independent of the member's name: Ssl is filled from "SSL",
// Databases from "Database", Retention from "DataRetention" and Svc from "Service". Renaming a
// member is therefore harmless to existing files, while changing a key string breaks them. It
// comes last because its rows need the records above.
template <>
struct Record<Config> {
  static constexpr std::string_view kName = "config.Config";
  static constexpr Field<Config> kFields[] = {
      F<&Config::Environment>("Environment"),
      F<&Config::Port>("Port"),
      F<&Config::Submetering>("Submetering"),
      F<&Config::ForcePortal>("ForcePortal"),
      F<&Config::MaxMeterPerCustomer>("MaxMeterPerCustomer"),
      F<&Config::ManageTrinity>("ManageTrinity"),
      F<&Config::Fixed>("Fixed"),
      F<&Config::NewCustomer>("NewCustomer"),
      F<&Config::Slam>("Slam"),
      F<&Config::Lumo5Allowed>("Lumo5Allowed"),
      F<&Config::Logic>("Logic"),
      F<&Config::Debug>("Debug"),
      F<&Config::SystemUserToken>("SystemUserToken"),
      F<&Config::NewUserPasswd>("NewUserPasswd"),
      F<&Config::FcmToken>("FcmToken"),
      F<&Config::Ssl>("SSL"),
      F<&Config::Databases>("Database"),
      F<&Config::Retention>("DataRetention"),
      F<&Config::Coms>("Coms"),
      F<&Config::AmiConfig>("AmiConfig"),
      F<&Config::StsConfig>("StsConfig"),
      F<&Config::FifoPrefix>("FifoPrefix"),
      F<&Config::Portals>("Portals"),
      F<&Config::Svc>("Service"),
  };
};

// ---- loaders ----------------------------------------------------------------

Status Load(std::string& out, const toml::node& n, const std::string& path) {
  // as_string gives null for a node of another type, so a bare number is refused and not turned
  // into text.
  const auto* v = n.as_string();
  if (v == nullptr) return TypeError(n, path, "string");
  out = v->get();
  return {};
}

// Only TOML true and false are taken; 1 or "true" in quotes is a type error.
Status Load(bool& out, const toml::node& n, const std::string& path) {
  const auto* v = n.as_boolean();
  if (v == nullptr) return TypeError(n, path, "bool");
  out = v->get();
  return {};
}

// Integers are accepted for real fields.
Status Load(double& out, const toml::node& n, const std::string& path) {
  if (const auto* f = n.as_floating_point()) {
    out = f->get();
    return {};
  }
  // Lets a file write 5 where 5.0 is meant. A whole number beyond 2^53 may be rounded by the
  // conversion.
  if (const auto* i = n.as_integer()) {
    out = static_cast<double>(i->get());
    return {};
  }
  return TypeError(n, path, "float64");
}

Status Load(std::vector<std::string>& out, const toml::node& n, const std::string& path) {
  const auto* arr = n.as_array();
  if (arr == nullptr) return TypeError(n, path, "array of string");
  // Collected aside first, so a bad element leaves the field as it was. On success the file's list
  // replaces the old one and does not add to it.
  std::vector<std::string> values;
  values.reserve(arr->size());
  for (size_t i = 0; i < arr->size(); ++i) {
    const auto* s = (*arr)[i].as_string();
    // The position is added to the path counting from zero, so the third word of Logic is reported
    // as "Logic[2]".
    if (s == nullptr) return TypeError((*arr)[i], fmt::format("{}[{}]", path, i), "string");
    values.push_back(s->get());
  }
  out = std::move(values);
  return {};
}

template <std::integral T>
  requires(!std::same_as<T, bool>)
Status Load(T& out, const toml::node& n, const std::string& path) {
  const auto* v = n.as_integer();
  if (v == nullptr) return TypeError(n, path, IntTypeName<T>());
  const int64_t x = v->get();
  // TOML integers are signed 64-bit, wider than many fields. For a uint16_t field 65535 loads,
  // while 65536 and -1 are errors; a bare cast would wrap them to 0 and 65535 without a word.
  if (!std::in_range<T>(x)) {
    return Fail(fmt::format("value {} of field {} is out of range for type {}", x, path, IntTypeName<T>()),
                ErrorKind::InvalidInput);
  }
  out = static_cast<T>(x);
  return {};
}

// Maps are tables of tables; their keys (entry names, portal keys) are taken
// exactly as written.
template <class T>
Status Load(std::map<std::string, T>& out, const toml::node& n, const std::string& path) {
  const auto* t = n.as_table();
  // A plain value where a table of entries is expected ends here, for example a string given
  // directly under "Portals".
  if (t == nullptr) return TypeError(n, path, fmt::format("map of {}", Record<T>::kName));
  for (auto&& [k, v] : *t) {
    // Creates the entry with its defaults if it is new, otherwise loads over the one already
    // present. The entry stays in the map even if loading it fails; ParseConfig drops the whole
    // configuration in that case.
    T& entry = out[std::string(k.str())];
    if (auto s = Load(entry, v, JoinPath(path, k.str())); !s) return s;
  }
  return {};
}

// Records load over their current values, so fields the file leaves out keep
// their defaults.
template <IsRecord R>
Status Load(R& out, const toml::node& n, const std::string& path) {
  const auto* t = n.as_table();
  if (t == nullptr) return TypeError(n, path, Record<R>::kName);
  // The span gives the lookup one type to work on, whatever the length of the record's table.
  std::span<const Field<R>> fields(Record<R>::kFields);
  for (auto&& [k, v] : *t) {
    const std::string_view key = k.str();
    // Computed once per key, outside the search. If a table spells one setting in two ways, both
    // load into the same field and the later one in the table's order stands.
    const std::string norm = NormalizeKey(key);
    auto it = std::find_if(fields.begin(), fields.end(),
                           [&](const Field<R>& f) { return NormalizeKey(f.key) == norm; });
    // The message shows the key as the file spells it, along with the record that has no such
    // field.
    if (it == fields.end()) {
      return Fail(fmt::format("field corresponding to `{}' is not defined in {}", key, Record<R>::kName),
                  ErrorKind::InvalidInput);
    }
    // Loading stops at the first error, with earlier fields already written. The path is extended
    // with the file's spelling, so errors point at text that can be searched for.
    if (auto s = it->load(out, v, JoinPath(path, key)); !s) return s;
  }
  return {};
}

// ---- helpers of the methods -------------------------------------------------

// URL query-component escaping: unreserved characters stay, space becomes '+',
// everything else %XX with upper-case hex digits.
std::string QueryEscape(std::string_view s) {
  // "Etc/GMT+2" becomes "Etc%2FGMT%2B2". The plus has to be escaped because a bare one stands for
  // a space here.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

// The pointer leads into the configuration's own map and is good only while that entry exists.
// Null means the portal has no AMI section, which the getters turn into 0.
const AMIConfig* FindAMI(const Config& c, const std::string& portal) {
  auto it = c.AmiConfig.find(portal);
  return it == c.AmiConfig.end() ? nullptr : &it->second;
}

// An exact comparison: unlike TOML keys, words in the lists are matched with their case.
bool Contains(const std::vector<std::string>& list, const std::string& word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// Takes the error number as an argument so that the caller can save errno before another call
// changes it. The first letter is lowered to fit mid-sentence: "open x.toml: no such file or
// directory".
std::string SysError(std::string_view op, const std::string& path, int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return fmt::format("{} {}: {}", op, path, text);
}

}  // namespace

// ---- Config methods ---------------------------------------------------------

std::string Config::GenerateDSN(const std::string& entry) const {
  // Works on a copy that starts from the defaults, so an unknown entry name yields a text built
  // from default values and no error.
  Database db;
  if (auto it = Databases.find(entry); it != Databases.end()) db = it->second;

  // Lower-casing a copy lets "MySQL" and "mysql" in the file take the same branch.
  std::string driver = db.Driver;
  std::transform(driver.begin(), driver.end(), driver.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string base;
  if (driver == "mysql") {
    // A port below 1 selects a Unix socket, with Host as its path: user u, password p, host
    // /run/db.sock and name n give "u:p@unix(/run/db.sock)/n". With host h and port 3306 it is
    // "u:p@tcp(h:3306)/n".
    if (db.Port < 1) {
      base = fmt::format("{}:{}@unix({})/{}", db.User, db.Passwd, db.Host, db.Name);
    } else {
      base = fmt::format("{}:{}@tcp({}:{})/{}", db.User, db.Passwd, db.Host, db.Port, db.Name);
    }
  }
  // The zone name is escaped because a "/", "+" or "&" in it would alter the parameters.
  return base + "?parseTime=true&loc=" + QueryEscape(db.TimeZone);
}

// kWh to Wh; the product is taken in 64 bits so no configured value overflows.
double Config::GetReadUsageThresHold(const std::string& portal) const {
  const AMIConfig* a = FindAMI(*this, portal);
  // A configured 3 comes back as 3000. A portal without an AMI section gives 0, which a caller
  // cannot tell from a configured 0.
  return a ? static_cast<double>(static_cast<int64_t>(a->ReadUsageThreshold) * 1000) : 0;
}

double Config::GetReadMaxUsage(const std::string& portal) const {
  const AMIConfig* a = FindAMI(*this, portal);
  // Widened before multiplying, as above: a 32-bit product would already overflow at 2147484.
  return a ? static_cast<double>(static_cast<int64_t>(a->ReadMaxUsage) * 1000) : 0;
}

double Config::GetReadMaxPerc(const std::string& portal) const {
  const AMIConfig* a = FindAMI(*this, portal);
  // Turns a percentage into a factor, so 200 gives 2; an unknown portal gives 0.
  return a ? a->ReadMaxPerc / 100 : 0;
}

double Config::GetReadMinPerc(const std::string& portal) const {
  const AMIConfig* a = FindAMI(*this, portal);
  // Same scaling as the upper limit, so the two results can be compared with each other.
  return a ? a->ReadMinPerc / 100 : 0;
}

bool Config::InLogicArray(const std::string& portal, const std::string& word) const {
  // The general list comes first and settles the answer for any portal name, even one that is not
  // configured. A portal can add words but cannot take away a general one.
  if (Contains(Logic, word)) return true;
  auto it = Portals.find(portal);
  return it != Portals.end() && Contains(it->second.Logic, word);
}

// ---- parsing and reading ----------------------------------------------------

Result<Config> ParseConfig(std::string_view text) {
  toml::table root;
  // Syntax errors arrive as an exception and leave as an ordinary error with line and column, so
  // callers have only the Result to check.
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return Fail(fmt::format("toml: line {}, column {}: {}", e.source().begin.line, e.source().begin.column,
                            e.description()),
                ErrorKind::InvalidInput);
  }
  // Starts from the defaults, which the file then overwrites. cfg is returned only if the whole
  // tree loads, so a half-filled configuration never gets out.
  Config cfg;
  if (auto s = Load(cfg, root, std::string()); !s) return Fail(s.error());
  return cfg;
}

Result<Config> ReadConfigFile(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from being inherited by a program started while the file is
  // open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("error reading config file: " + SysError("open", path, errno));

  std::string data;
  char buf[16384];
  for (;;) {
    // A read may deliver less than asked for, so the loop goes on until 0 marks the end of the
    // file. A file of 20000 bytes needs at least two reads that return data.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    // A signal interrupted the read before any data came; nothing is lost, so it is simply
    // repeated.
    if (errno == EINTR) continue;
    // Saved first, because close may set errno itself and the message would then name the wrong
    // error.
    const int err = errno;
    ::close(fd);
    return Fail("error reading conifg file: " + SysError("read", path, err));
  }
  // A failed close is returned as an error even though the text was read in full, so parsing is
  // not reached.
  if (::close(fd) != 0) {
    return Fail(fmt::format("warning file \"{}\" not closed: {}", path, SysError("close", path, errno)));
  }

  auto cfg = ParseConfig(data);
  // The prefix tells a bad setting apart from a file that could not be read.
  if (!cfg) return Fail(cfg.error(), "error parsing config file: ");
  return cfg;
}

// ---- log forms --------------------------------------------------------------

nlohmann::ordered_json LogObject(const EmailConfig& c) {
  // The password is left out, so the result can go into a log line. Ordered JSON keeps the members
  // in the order they are set here.
  nlohmann::ordered_json j;
  j["from email address"] = c.FromAddr;
  j["mail from"] = c.MailFrom;
  j["server"] = c.Server;
  j["port"] = c.Port;
  j["username"] = c.Username;
  j["email server retry count"] = c.RetryCount;
  return j;
}

nlohmann::ordered_json LogObject(const SMSConfig& c) {
  // Neither Passwd nor APIID is included, since the gateways log this object in full, as the
  // Twilio look-up does.
  nlohmann::ordered_json j;
  j["send method"] = c.SendMethod;
  j["user"] = c.User;
  j["from"] = c.From;
  j["url"] = c.URL;
  j["twilio debug"] = c.TwilioDebug;
  // Each region gets a numbered key of its own, "region code 0", "region code 1" and so on; an
  // empty list adds no key.
  for (size_t i = 0; i < c.RegionCode.size(); ++i) j[fmt::format("region code {}", i)] = c.RegionCode[i];
  j["sms retry window"] = c.SMSRetryWindow;
  return j;
}

}  // namespace vorla::config
