// The configuration record, read once from the TOML file at start-up and
// read-only afterwards. Field names follow the documented names: TOML keys match
// them with case and underscores ignored (fcm_token, FcmToken and fcmtoken all
// fill FcmToken); map keys (portal keys, database entry names) are exact.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace vorla::config {

struct SSL {
  std::string Cert;
  std::string Key;
};

// One database connection entry; only "master" is used.
struct Database {
  std::string Name;
  std::string Host;  // TCP host, or the UNIX socket path when Port < 1
  std::string User;
  std::string Passwd;
  int Port = 0;
  std::string Driver;
  std::string TimeZone;
  bool Enabled = false;
};

struct DataRetention {
  int MQPurgeFreq = 0;        // days
  int64_t MQExpireFreq = 0;   // minutes
};

struct EmailConfig {
  std::string FromAddr;
  std::string MailFrom;
  std::string Server;
  uint16_t Port = 0;
  std::string Username;
  std::string Password;
  int RetryCount = 0;
};

struct SMSConfig {
  std::string SendMethod;
  std::string User;
  std::string Passwd;
  std::string APIID;
  std::string From;
  std::string URL;
  std::string Port;
  std::vector<std::string> RegionCode;
  bool TwilioDebug = false;
  int8_t SMSRetryWindow = 0;  // minutes a failed message waits before it is claimed again
};

struct Coms {  // TOML table "Coms"
  bool SendEmail = false;
  bool SendSms = false;
  std::map<std::string, EmailConfig> Email;
  std::map<std::string, SMSConfig> SMS;
};

struct AMIConfig {
  std::string DiscoMode;
  std::string DiscoDeadline;
  bool DiscoSaturday = false;
  bool DiscoSunday = false;
  int MlppSetcreditDelay = 0;
  int ReadAvgDaysMin = 0;
  int ReadUsageThreshold = 0;
  double ReadMaxPerc = 0;
  double ReadMinPerc = 0;
  int ReadMaxUsage = 0;
};

struct STSConfig {
  bool GenFakeTokens = false;
  std::string DefaultSgc;
};

// Per-portal switch record.
struct Portal {
  std::vector<std::string> Logic;
  int TransADJArrearsCOA = 0;
  std::string Lang;
};

// Settings of our own that the deployment does not need to set; their
// defaults are the production values.
struct Service {
  std::string AirbrakeHost = "https://api.airbrake.io";
  int HandlerThreads = 256;  // bounded handler pool
  int IOThreads = 0;         // 0: one per CPU the process may run on
  int PipeOpenTimeoutMs = 2000;
  int StsTokenTimeoutMs = 6000;  // how long an STS token request waits for the generator
  // Password guessing: after LoginFailLimit wrong passwords in a row for one
  // login from one client address, that pair is refused for LoginLockoutMs
  // after its last failure (0 turns this off); LoginThrottleSize pairs are
  // remembered at most.
  int LoginFailLimit = 5;
  int LoginLockoutMs = 60000;
  int LoginThrottleSize = 10000;
  // Client limits of the HTTP server (0 for a time or the connection count: no limit).
  int MaxConnections = 10000;             // open connections; new ones above it get 503
  int BodyReadTimeoutMs = 60000;          // to receive a request's body, from the end of its headers
  int WriteTimeoutMs = 60000;             // to send one reply
  int64_t MaxBodyBytes = 1 << 20;         // request bodies; larger ones get 413 unread
  int64_t MaxImportBodyBytes = 64 << 20;  // request bodies of the file-import routes
  // TLS of the HTTP server (with [SSL] Cert and Key): the TLS 1.2 cipher
  // suites offered, in the server's order of preference (OpenSSL's list
  // form); TLS 1.3 offers OpenSSL's defaults. Empty: forward-secret (ECDHE,
  // DHE) AEAD suites only, http::kDefaultTLSCiphers.
  std::string TLSCiphers;
  int MaxFileImports = 16;                // file imports at once; one more gets 503, its body unread (0: no limit)
  // File imports at once for one portal (counted by the portal the import
  // names, else the acting user's own); one more gets the same 503, while
  // other portals are served. Below 0: half of MaxFileImports; 0: no share.
  int MaxFileImportsPerPortal = -1;
  int FileImportsPerPortal() const { return MaxFileImportsPerPortal < 0 ? MaxFileImports / 2 : MaxFileImportsPerPortal; }
  // SMS sender: a message claimed ("SENDING") longer ago than this is claimed
  // again (a stop or a crash left it); every call to a gateway gives up after
  // the connect and the total time-out.
  int SmsClaimTimeoutMs = 600000;
  // Delayed unit credits (table setcredits): how often the sender looks for
  // due credits, and after how long a claimed, unsent credit (a stop or a
  // crash between claim and send) is claimed again.
  int SetCreditPollMs = 5000;
  int SetCreditClaimTimeoutMs = 600000;
  int SmsGatewayConnectTimeoutMs = 5000;
  int SmsGatewayTimeoutMs = 10000;
  // E-mail senders: a message claimed longer ago than EmailClaimTimeoutMs is
  // claimed again; an SMTP exchange gives up after the connect and the total
  // time-out. SmtpCAFile: certificates (PEM) trusted for SMTP servers besides
  // the system's.
  int EmailClaimTimeoutMs = 600000;
  int SmtpConnectTimeoutMs = 10000;
  int SmtpTimeoutMs = 60000;
  std::string SmtpCAFile;
  // Push sender: the FCM send address, its time-outs, and the claim time-out
  // of the push queue.
  std::string FcmURL = "https://fcm.googleapis.com/fcm/send";
  int FcmConnectTimeoutMs = 5000;
  int FcmTimeoutMs = 10000;
  int FcmClaimTimeoutMs = 600000;

  // Fixed provider endpoints of two SMS gateways (every other gateway's
  // address is the portal's URL): the Twilio number look-up, to which the
  // number is appended, and the Clickatell HTTP send endpoint, to which the
  // query is appended.
  std::string TwilioLookupURL = "https://lookups.twilio.com/v1/PhoneNumbers/";
  std::string ClickatellURL = "https://platform.clickatell.com/messages/http/send";

  // Where the export files of new prepaid cards are appended: a directory,
  // or a pattern (*, ?, [) whose first match in lexical order is used. The
  // default is the web server's private temporary directory, where the
  // systems that take the files look for them.
  std::string CardExportDir = "/tmp/systemd-private-*-httpd.service-*/tmp";
};

struct Config {
  std::string Environment;
  std::string Port;
  bool Submetering = false;
  std::string ForcePortal;
  int MaxMeterPerCustomer = 0;
  bool ManageTrinity = false;
  bool Fixed = false;
  bool NewCustomer = false;
  int Slam = 0;
  int Lumo5Allowed = 0;
  std::vector<std::string> Logic;
  bool Debug = false;
  std::string SystemUserToken;
  std::string NewUserPasswd;
  std::string FcmToken;
  SSL Ssl;  // TOML key "SSL"
  std::map<std::string, Database> Databases;  // TOML key "Database"
  DataRetention Retention;                     // TOML key "DataRetention"
  config::Coms Coms;
  std::map<std::string, AMIConfig> AmiConfig;
  std::map<std::string, STSConfig> StsConfig;
  std::string FifoPrefix;
  std::map<std::string, Portal> Portals;
  Service Svc;  // TOML table "Service"

  // Data-source text of a database entry (a missing entry acts as an empty one).
  std::string GenerateDSN(const std::string& entry) const;

  // Read-validation thresholds of a portal in the units validation compares:
  // Wh and fractions. 0 for a portal without AmiConfig.
  double GetReadUsageThresHold(const std::string& portal) const;
  double GetReadMaxPerc(const std::string& portal) const;
  double GetReadMinPerc(const std::string& portal) const;
  double GetReadMaxUsage(const std::string& portal) const;

  // True when the feature word is in the global Logic list or the portal's.
  bool InLogicArray(const std::string& portal, const std::string& word) const;
};

// Parses TOML text into a Config. Errors carry the texts the start-up prints
// after "error parsing config file:".
Result<Config> ParseConfig(std::string_view toml);

// Reads and parses the configuration file at path. Error texts begin as the
// start-up prints them: "error reading config file: " (cannot open),
// "error reading conifg file: " (cannot read), "error parsing config file: "
// (bad TOML, wrong type, out of range, or a key that matches no field).
Result<Config> ReadConfigFile(const std::string& path);

// Log forms: never carry passwords or API identifiers.
nlohmann::ordered_json LogObject(const EmailConfig& c);
nlohmann::ordered_json LogObject(const SMSConfig& c);

}  // namespace vorla::config
