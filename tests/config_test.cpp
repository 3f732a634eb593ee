/*
 * Exercises the configuration loader by feeding it TOML text or files and checking either the
 * fields of the resulting Config or the wording of the error. Most tests are tables of cases run
 * in a loop, where a trace or message names the failing row. Inputs meant to load pass through
 * MustParse or ReadConfigFile, while rejected text goes straight to ParseConfig so that its error
 * can be read. Later tests cover what is derived from a loaded Config: connection strings, logic
 * words, scaled thresholds and log objects. The tests share no state, and those that write files
 * get a scratch directory from a fixture.
 */
#include "config/config.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace vorla::config {
namespace {

// Parses text that the caller expects to be valid. It uses EXPECT rather than ASSERT because a
// fatal assertion returns without a value, which a function returning Config cannot do. After a
// failure the caller carries on with a default Config, so its own checks may fail too; the first
// message holds the cause.
Config MustParse(const std::string& text) {
  auto cfg = ParseConfig(text);
  // The conditional asks for error() only when there is no value to return.
  EXPECT_TRUE(cfg.has_value()) << "input:\n" << text << "\nerror: " << (cfg ? "" : cfg.error().what());
  return cfg ? *cfg : Config{};
}

// Keys match fields with case and underscores ignored, in every record.
TEST(ConfigKeys, MatchIgnoringCaseAndUnderscores) {
  // Each row is a whole TOML document plus a callable, since the fields to check differ in type
  // and place from row to row.
  struct Case {
    std::string toml;
    std::function<void(const Config&)> check;
  };
  // A table's name in TOML need not be the C++ member's name: `database` fills Databases,
  // `data_retention` fills Retention and `service` fills Svc. The numbers also probe widths:
  // 5000000000 does not fit in 32 bits, and -128 is the lowest int8 value.
  const Case cases[] = {
      {"FcmToken = 'a'", [](const Config& c) { EXPECT_EQ(c.FcmToken, "a"); }},
      {"fcm_token = 'b'", [](const Config& c) { EXPECT_EQ(c.FcmToken, "b"); }},
      {"fcmtoken = 'c'", [](const Config& c) { EXPECT_EQ(c.FcmToken, "c"); }},
      {"F_C_M_TOKEN = 'd'", [](const Config& c) { EXPECT_EQ(c.FcmToken, "d"); }},
      {"[Coms]\nSEND_SMS = true", [](const Config& c) {
         // Checking the sibling flag as well shows that SEND_SMS set one field and not both.
         EXPECT_TRUE(c.Coms.SendSms);
         EXPECT_FALSE(c.Coms.SendEmail);
       }},
      {"[coms]\nsend_email = true", [](const Config& c) { EXPECT_TRUE(c.Coms.SendEmail); }},
      {"[ssl]\ncert = 'c.pem'", [](const Config& c) { EXPECT_EQ(c.Ssl.Cert, "c.pem"); }},
      {"[database.master]\ntime_zone = 'UTC'\nPORT = 3307",
       [](const Config& c) {
         // A fatal assertion leaves only this lambda, before at() could throw on a missing entry.
         // The loop then goes on to the next row.
         ASSERT_TRUE(c.Databases.contains("master"));
         EXPECT_EQ(c.Databases.at("master").TimeZone, "UTC");
         EXPECT_EQ(c.Databases.at("master").Port, 3307);
       }},
      {"[data_retention]\nmq_expire_freq = 5000000000",
       [](const Config& c) { EXPECT_EQ(c.Retention.MQExpireFreq, 5000000000LL); }},
      {"[Coms.sms.p1]\nsms_retry_window = -128\napiid = 'k'",
       [](const Config& c) {
         ASSERT_TRUE(c.Coms.SMS.contains("p1"));
         EXPECT_EQ(c.Coms.SMS.at("p1").SMSRetryWindow, -128);
         EXPECT_EQ(c.Coms.SMS.at("p1").APIID, "k");
       }},
      {"[portals.p1]\ntrans_adj_arrears_coa = 12",
       [](const Config& c) { EXPECT_EQ(c.Portals.at("p1").TransADJArrearsCOA, 12); }},
      // An integer is accepted for a real field.
      {"[ami_config.p1]\nread_max_perc = 150\nReadMinPerc = 2.5",
       [](const Config& c) {
         EXPECT_DOUBLE_EQ(c.AmiConfig.at("p1").ReadMaxPerc, 150.0);
         EXPECT_DOUBLE_EQ(c.AmiConfig.at("p1").ReadMinPerc, 2.5);
       }},
      // Our own table: a partial table keeps the other defaults.
      {"[service]\nhandler_threads = 8",
       [](const Config& c) {
         // Only the key given in the table changes. The others are compared with a fresh Service,
         // so this row follows the defaults if they are altered.
         EXPECT_EQ(c.Svc.HandlerThreads, 8);
         EXPECT_EQ(c.Svc.AirbrakeHost, Service{}.AirbrakeHost);
         EXPECT_EQ(c.Svc.PipeOpenTimeoutMs, Service{}.PipeOpenTimeoutMs);
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.toml);
    tc.check(MustParse(tc.toml));
  }
}

// Loose matching stops at field names. The names under a map, such as portals and databases, are
// data, so two that differ only in case must stay two entries.
TEST(ConfigKeys, MapKeysAreExactAndCaseSensitive) {
  Config c = MustParse(R"(
[Portals.demo]
Logic = ["lower"]
[Portals.Demo]
Logic = ["upper"]
[Database.Master]
Host = "x"
)");
  ASSERT_EQ(c.Portals.size(), 2u);
  EXPECT_EQ(c.Portals.at("demo").Logic, std::vector<std::string>{"lower"});
  EXPECT_EQ(c.Portals.at("Demo").Logic, std::vector<std::string>{"upper"});
  // No global Logic list is set here, so the answer comes from the portal's own list.
  EXPECT_TRUE(c.InLogicArray("demo", "lower"));
  EXPECT_FALSE(c.InLogicArray("demo", "upper"));
  // "Master" is not the entry "master".
  EXPECT_FALSE(c.Databases.contains("master"));
  EXPECT_EQ(c.Databases.at("Master").Host, "x");
}

// Empty text is a valid configuration, not an error. The defaults are written out as literals
// here, so changing one in Service means changing this test too.
TEST(ConfigKeys, EmptyFileGivesServiceDefaults) {
  Config c = MustParse("");
  EXPECT_EQ(c.Svc.AirbrakeHost, "https://api.airbrake.io");
  EXPECT_EQ(c.Svc.HandlerThreads, 256);
  EXPECT_EQ(c.Svc.IOThreads, 0);
  EXPECT_EQ(c.Svc.PipeOpenTimeoutMs, 2000);
  EXPECT_TRUE(c.Databases.empty());
}

// Each input must be refused, and the error must contain every listed substring. The rest of the
// wording is left free.
TEST(ConfigErrors, RejectedInputsNameTheKey) {
  struct Case {
    std::string toml;
    std::vector<std::string> want;  // substrings of the error text
  };
  // Unknown keys are reported as the file spells them, with the record type that lacks them. Type
  // errors give the full path, including map keys and a zero-based index: in `['a', 1]` the bad
  // element is Logic[1]. Range rows sit one step outside the limit: 128 and -129 for int8, 65536
  // for uint16, 2147483648 for int32. A float is refused for an integer field, although an integer
  // is accepted for a real one.
  const Case cases[] = {
      // Unknown keys, at every level.
      {"Prot = ':80'", {"field corresponding to `Prot' is not defined in config.Config"}},
      {"[Coms]\nSendSMSs = true", {"field corresponding to `SendSMSs' is not defined in config.Coms"}},
      {"[AmiConfig.demo]\nDiscoModee = 'x'", {"field corresponding to `DiscoModee' is not defined in config.AMIConfig"}},
      {"[Coms.Email.demo]\npasswd = 'x'", {"field corresponding to `passwd' is not defined in config.EmailConfig"}},
      {"[Database.master]\nPassword = 'x'", {"field corresponding to `Password' is not defined in config.Database"}},
      {"[Service]\nThreads = 1", {"field corresponding to `Threads' is not defined in config.Service"}},
      {"[Portal.demo]\nLang = 'en'", {"field corresponding to `Portal' is not defined in config.Config"}},
      // Wrong types.
      {"Port = 8080", {"cannot load TOML value of type integer into field Port of type string"}},
      {"Debug = 'yes'", {"cannot load TOML value of type string into field Debug of type bool"}},
      {"Logic = 'a'", {"type string", "field Logic of type array of string"}},
      {"Logic = ['a', 1]", {"type integer", "field Logic[1] of type string"}},
      {"[AmiConfig.demo]\nReadMaxPerc = 'x'", {"field AmiConfig.demo.ReadMaxPerc of type float64"}},
      {"[AmiConfig.demo]\nReadMaxUsage = 1.5", {"type float", "field AmiConfig.demo.ReadMaxUsage of type int32"}},
      {"AmiConfig = 5", {"type integer", "field AmiConfig of type map of config.AMIConfig"}},
      {"[[AmiConfig]]\nDiscoMode = 'x'", {"type array", "field AmiConfig"}},
      {"[AmiConfig]\ndemo = 5", {"type integer", "field AmiConfig.demo of type config.AMIConfig"}},
      {"SSL = 'x'", {"field SSL of type config.SSL"}},
      {"[DataRetention]\nMQPurgeFreq = 1979-05-27", {"type date", "field DataRetention.MQPurgeFreq"}},
      // Integers outside the field's width.
      {"[Coms.SMS.demo]\nSMSRetryWindow = 128", {"value 128", "Coms.SMS.demo.SMSRetryWindow", "int8"}},
      {"[Coms.SMS.demo]\nSMSRetryWindow = -129", {"value -129", "int8"}},
      {"[Coms.Email.demo]\nPort = 65536", {"value 65536", "Coms.Email.demo.Port", "uint16"}},
      {"[Database.master]\nPort = 2147483648", {"value 2147483648", "int32"}},
      // Not TOML at all.
      {"Port = ", {"toml: line 1"}},
      {"Port = 'a'\nPort = 'b'", {"toml: line 2"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.toml);
    auto r = ParseConfig(tc.toml);
    // This must be fatal because the next line calls error(), which needs a failed result. The
    // first input wrongly accepted therefore ends the whole test.
    ASSERT_FALSE(r.has_value());
    for (const auto& w : tc.want) EXPECT_NE(r.error().what().find(w), std::string::npos) << r.error().what();
  }
}

// Pins the sample's values, so an edit to config.sample.toml may need a matching edit here. A key
// the parser does not know also fails the test, because unknown keys are load errors.
TEST(ConfigSample, EveryFieldOfTheSampleLoads) {
  auto r = ReadConfigFile(std::string(VORLA_SOURCE_DIR) + "/config.sample.toml");
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // loaded result.
  ASSERT_TRUE(r.has_value()) << r.error().what();
  const Config& c = *r;

  EXPECT_EQ(c.Environment, "production");
  EXPECT_EQ(c.Port, ":8080");
  EXPECT_EQ(c.ForcePortal, "demo");
  EXPECT_EQ(c.Logic, std::vector<std::string>{"estimate-kwh-value"});
  EXPECT_EQ(c.FifoPrefix, "vorla-ami");
  EXPECT_EQ(c.MaxMeterPerCustomer, 1);
  EXPECT_EQ(c.NewUserPasswd, "change-me");
  EXPECT_EQ(c.SystemUserToken, "change-me");
  // TLS is off in the sample: it names no files that a new machine lacks.
  EXPECT_EQ(c.Ssl.Cert, "");
  EXPECT_EQ(c.Ssl.Key, "");

  const Database& db = c.Databases.at("master");
  EXPECT_EQ(db.Name, "vorla");
  EXPECT_EQ(db.Port, 3306);
  EXPECT_EQ(db.TimeZone, "America/Jamaica");
  EXPECT_TRUE(db.Enabled);
  // The slash in the time zone becomes %2F because the zone is part of the query string.
  EXPECT_EQ(c.GenerateDSN("master"), "vorla:change-me@tcp(127.0.0.1:3306)/vorla?parseTime=true&loc=America%2FJamaica");

  EXPECT_EQ(c.Retention.MQPurgeFreq, 90);
  EXPECT_EQ(c.Retention.MQExpireFreq, 60);

  EXPECT_TRUE(c.Coms.SendEmail);
  EXPECT_TRUE(c.Coms.SendSms);
  const EmailConfig& em = c.Coms.Email.at("demo");
  EXPECT_EQ(em.MailFrom, "Demo Utility");
  EXPECT_EQ(em.Port, 587);
  EXPECT_EQ(em.RetryCount, 3);
  const SMSConfig& sms = c.Coms.SMS.at("demo");
  EXPECT_EQ(sms.SendMethod, "twilio");
  // The SMS port is text, unlike the numeric email port above.
  EXPECT_EQ(sms.Port, "443");
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(sms.RegionCode, (std::vector<std::string>{"JM", "US"}));
  EXPECT_EQ(sms.SMSRetryWindow, 30);

  const AMIConfig& ami = c.AmiConfig.at("demo");
  EXPECT_EQ(ami.DiscoMode, "PENDINGDISCO");
  EXPECT_EQ(ami.DiscoDeadline, "14:00");
  EXPECT_EQ(ami.MlppSetcreditDelay, 5);
  EXPECT_EQ(ami.ReadAvgDaysMin, 7);
  EXPECT_DOUBLE_EQ(ami.ReadMaxPerc, 300.0);

  EXPECT_EQ(c.StsConfig.at("demo").DefaultSgc, "123456");
  EXPECT_EQ(c.Portals.at("demo").TransADJArrearsCOA, 4100);
  EXPECT_EQ(c.Portals.at("demo").Lang, "en");
  EXPECT_EQ(c.Svc.AirbrakeHost, "https://api.airbrake.io");
  EXPECT_EQ(c.Svc.HandlerThreads, 256);
  EXPECT_EQ(c.Svc.CardExportDir, Service{}.CardExportDir);
}

// The run script's configuration must stay loadable as the parser evolves.
TEST(ConfigSample, DemoRunConfigurationLoads) {
  auto r = ReadConfigFile(std::string(VORLA_SOURCE_DIR) + "/scripts/demo-config.toml");
  ASSERT_TRUE(r.has_value()) << r.error().what();
  EXPECT_EQ(r->Databases.at("master").Driver, "mysql");
  EXPECT_TRUE(r->StsConfig.at("demo").GenFakeTokens);
}

// Covers the shapes a connection string can take. The rows fill Database by position (name, host,
// user, password, port, driver, zone, enabled), so reordering its members would shift these
// values.
TEST(ConfigDSN, Forms) {
  struct Case {
    std::string name;
    Database db;
    std::string want;
  };
  // A port of zero or below makes the host a socket path; a positive one gives host:port. The
  // driver's case is ignored, and any driver other than mysql leaves only the query part. Only the
  // zone is escaped: in `a b+c~d_e.f-g&h` the space becomes +, the plus %2B and the ampersand %26,
  // while ~ _ . - stay. User and password are copied as they stand.
  const Case cases[] = {
      {"unix socket", {"vorla", "/var/run/mysqld/mysqld.sock", "u", "p", 0, "mysql", "UTC", true},
       "u:p@unix(/var/run/mysqld/mysqld.sock)/vorla?parseTime=true&loc=UTC"},
      {"negative port is the socket form", {"vorla", "/tmp/s.sock", "u", "p", -1, "mysql", "UTC", false},
       "u:p@unix(/tmp/s.sock)/vorla?parseTime=true&loc=UTC"},
      {"tcp", {"vorla", "db1", "u", "p", 3306, "mysql", "UTC", false},
       "u:p@tcp(db1:3306)/vorla?parseTime=true&loc=UTC"},
      {"empty zone", {"vorla", "db1", "u", "p", 3306, "mysql", "", false},
       "u:p@tcp(db1:3306)/vorla?parseTime=true&loc="},
      {"zone escaped", {"vorla", "db1", "u", "p", 3306, "MySQL", "America/Jamaica", false},
       "u:p@tcp(db1:3306)/vorla?parseTime=true&loc=America%2FJamaica"},
      {"query escaping", {"n", "h", "u", "p", 1, "mysql", "a b+c~d_e.f-g&h", false},
       "u:p@tcp(h:1)/n?parseTime=true&loc=a+b%2Bc~d_e.f-g%26h"},
      {"credentials unescaped", {"n", "h", "us@r", "p:w/d", 1, "mysql", "UTC", false},
       "us@r:p:w/d@tcp(h:1)/n?parseTime=true&loc=UTC"},
      {"other driver", {"vorla", "db1", "u", "p", 5432, "postgres", "UTC", false}, "?parseTime=true&loc=UTC"},
      {"no driver", {"vorla", "db1", "u", "p", 3306, "", "", false}, "?parseTime=true&loc="},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c;
    c.Databases["master"] = tc.db;
    EXPECT_EQ(c.GenerateDSN("master"), tc.want);
  }
  // A name with no entry does not throw; it gives the same text as an entry with no driver and no
  // zone.
  Config none;
  EXPECT_EQ(none.GenerateDSN("master"), "?parseTime=true&loc=");
}

TEST(ConfigLogic, GlobalWordsHoldForEveryPortalPortalWordsOnlyForTheirOwn) {
  // A has its own word, B has a record without a Logic list, and C has no record at all, so B and
  // C can match only through the global list.
  Config c = MustParse(R"(
Logic = ["estimate-kwh-value"]
[Portals.A]
Logic = ["legacy-vendor-mgmt"]
[Portals.B]
Lang = "fr"
)");
  struct Case {
    std::string portal, word;
    bool want;
  };
  const Case cases[] = {
      {"A", "legacy-vendor-mgmt", true},
      {"B", "legacy-vendor-mgmt", false},
      {"C", "legacy-vendor-mgmt", false},  // no switch record
      {"A", "estimate-kwh-value", true},
      {"B", "estimate-kwh-value", true},
      {"C", "estimate-kwh-value", true},
      {"A", "Legacy-Vendor-Mgmt", false},  // exact match only
      {"A", "legacy-vendor", false},
      {"a", "legacy-vendor-mgmt", false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(c.InLogicArray(tc.portal, tc.word), tc.want) << tc.portal << " " << tc.word;
  }
}

TEST(ConfigThresholds, ConvertedToWhAndFractions) {
  Config c = MustParse(R"(
[AmiConfig.p]
ReadUsageThreshold = 50
ReadMaxUsage = 2147483647
ReadMaxPerc = 250
ReadMinPerc = 12.5
)");
  EXPECT_DOUBLE_EQ(c.GetReadUsageThresHold("p"), 50000.0);
  EXPECT_DOUBLE_EQ(c.GetReadMaxUsage("p"), 2147483647000.0);  // no 32-bit overflow
  EXPECT_DOUBLE_EQ(c.GetReadMaxPerc("p"), 2.5);
  EXPECT_DOUBLE_EQ(c.GetReadMinPerc("p"), 0.125);
  // An unknown portal, one that differs only in case, and an empty name all yield zero rather than
  // an exception. A zero from these getters can therefore mean that the portal has no entry.
  for (const char* missing : {"q", "P", ""}) {
    EXPECT_EQ(c.GetReadUsageThresHold(missing), 0.0);
    EXPECT_EQ(c.GetReadMaxUsage(missing), 0.0);
    EXPECT_EQ(c.GetReadMaxPerc(missing), 0.0);
    EXPECT_EQ(c.GetReadMinPerc(missing), 0.0);
  }
}

// The whole dump is compared as text, so a field added to a log form, or a change in key order,
// fails here and has to be considered.
TEST(ConfigLog, FormsCarryNoSecrets) {
  EmailConfig e{"from@x", "Sender", "smtp.x", 25, "user1", "s3cret-mail", 4};
  EXPECT_EQ(LogObject(e).dump(),
            R"({"from email address":"from@x","mail from":"Sender","server":"smtp.x","port":25,)"
            R"("username":"user1","email server retry count":4})");

  // Besides the password and API key, the port 8443 is left out of the output. Region codes become
  // separate numbered keys counted from 0, not an array.
  SMSConfig s{"twilio", "smsuser", "s3cret-pass", "s3cret-api", "+1876", "https://gw", "8443", {"JM", "TT"}, true, -20};
  EXPECT_EQ(LogObject(s).dump(),
            R"({"send method":"twilio","user":"smsuser","from":"+1876","url":"https://gw","twilio debug":true,)"
            R"("region code 0":"JM","region code 1":"TT","sms retry window":-20})");
}

// Gives each test a fresh directory and deletes it afterwards, even when a fatal assertion ended
// the test early. The process id in the name keeps test processes running at the same time apart.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("vorla-config-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The stream is a temporary, so the file is flushed and closed at the end of that statement,
  // before the caller gets the path.
  std::string Write(const std::string& name, const std::string& text) {
    auto p = dir_ / name;
    std::ofstream(p) << text;
    return p.string();
  }
  std::filesystem::path dir_;
};

TEST_F(ConfigFile, ErrorsBeginAsStartUpPrintsThem) {
  struct Case {
    std::string name;
    std::string path;
    std::string prefix;
    std::string detail;
  };
  // Write runs while the table is being built, so the files exist before the loop starts;
  // nope.toml is never created.
  const Case cases[] = {
      {"missing", (dir_ / "nope.toml").string(), "error reading config file: ", "no such file or directory"},
      {"directory", dir_.string(), "error reading conifg file: ", "is a directory"},
      {"bad toml", Write("bad.toml", "Port = [\n"), "error parsing config file: ", "toml: line"},
      {"unknown key", Write("key.toml", "Port = ':1'\nDebgu = true\n"), "error parsing config file: ",
       "field corresponding to `Debgu' is not defined in config.Config"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = ReadConfigFile(tc.path);
    ASSERT_FALSE(r.has_value());
    // With a start position of 0, rfind can match only at the very beginning, which makes this a
    // prefix test. The detail may stand anywhere in the message.
    EXPECT_EQ(r.error().what().rfind(tc.prefix, 0), 0u) << r.error().what();
    EXPECT_NE(r.error().what().find(tc.detail), std::string::npos) << r.error().what();
  }

  // A valid file in the same directory must load, which shows that the failures above come from
  // their inputs and not from the fixture.
  auto ok = ReadConfigFile(Write("ok.toml", "Port = ':9090'\n[Coms]\nSEND_SMS = true\n"));
  ASSERT_TRUE(ok.has_value()) << ok.error().what();
  EXPECT_EQ(ok->Port, ":9090");
  EXPECT_TRUE(ok->Coms.SendSms);
}

}  // namespace
}  // namespace vorla::config
