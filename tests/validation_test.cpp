/*
 * Checks ValidateEmail and ValidatePhoneNum against tables of inputs, and what the phone check
 * writes to the debug log. A global test environment points the logger at a file before the tests
 * run; LogLinesWith flushes the logger and reads that file back. The phone tests share one config
 * whose portals differ in their region codes, so the same number can pass for one portal and be
 * refused for another.
 */
#include "validation/validation.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clog/clog.h"
#include "config/config.h"

namespace vorla::validation {
namespace {

// The process id in the name keeps test processes that run side by side from reading or deleting
// each other's log.
std::string LogPath() { return ::testing::TempDir() + "validation_test_" + std::to_string(::getpid()) + ".log"; }

// Debug lines go to a file so the tests can read what was logged.
class LogToFile : public ::testing::Environment {
 public:
  void SetUp() override {
    // Lines left by an earlier process with the same id would otherwise be counted by the log
    // test.
    std::remove(LogPath().c_str());
    clog::Options opts;
    opts.debug = true;
    opts.path = LogPath();
    clog::NewLogger(nullptr, opts);
  }
  void TearDown() override { std::remove(LogPath().c_str()); }
};
// Registered during static initialisation, so it is in place before the tests are run. The
// framework takes ownership of the object and deletes it.
[[maybe_unused]] const auto* const kLogEnv = ::testing::AddGlobalTestEnvironment(new LogToFile);

// The logged lines that hold both texts.
std::vector<std::string> LogLinesWith(const std::string& msg, const std::string& number) {
  // Without the flush, lines still held by the logger would be missing from the file read next.
  clog::Flush();
  std::ifstream in(LogPath());
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (line.find(msg) != std::string::npos && line.find(number) != std::string::npos) out.push_back(line);
  }
  return out;
}

TEST(ValidateEmail, AcceptsTheAddressForm) {
  const std::string label63(63, 'a');
  const std::string label64(64, 'a');
  // The last row gives its length, 21, explicitly: 16 characters of a valid address, a NUL and
  // four more. Built from the literal alone, the string would end at the NUL and be accepted.
  struct Case {
    std::string address;
    bool want;
  } cases[] = {
      {"user@localhost", true},  // a single label without a dot
      {"first.last+tag@example.com", true},
      {"a..b+c+d@mail.example.co.uk", true},
      {"!#$%&'*+/=?^_`{|}~-@example.com", true},
      {"x@a-b.example", true},
      {"x@1.2.3.4", true},
      {"x@" + label63 + ".com", true},
      {"x@" + label64 + ".com", false},
      {"x@" + label64, false},
      {"user@-example.com", false},
      {"user@example-.com", false},
      {"user@example.-com", false},
      {"user@example..com", false},
      {"user@.example.com", false},
      {"user@example.com.", false},
      {"us er@example.com", false},
      {"user@exa mple.com", false},
      {" user@example.com", false},
      {"user@example.com ", false},
      {"user@example.com\n", false},
      {"Jo <user@example.com>", false},
      {"", false},
      {"@example.com", false},
      {"user@", false},
      {"user@@example.com", false},
      {"user", false},
      {"us\xc3\xa9r@example.com", false},
      {"user@ex_ample.com", false},
      {std::string("user@example.com\0evil", 21), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidateEmail(c.address), c.want) << c.address;
}

config::Config ConfigWithRegions() {
  config::Config cfg;
  cfg.Coms.SMS["jam"].RegionCode = {"US", "JM"};
  cfg.Coms.SMS["uk"].RegionCode = {"ZZ", "US", "GB"};  // ZZ does not parse: skipped
  cfg.Coms.SMS["none"];                                // no region codes
  return cfg;
}

// The result is the digits as they were given, with no country code added or removed:
// "876.926.1234" gives "8769261234", while the form with +1 keeps its leading 1. One matching
// region is enough, so 07911 123456 passes for "uk" through GB and fails for "jam", which has US
// and JM.
TEST(ValidatePhoneNum, AcceptsDigitsValidInOneRegion) {
  const config::Config cfg = ConfigWithRegions();
  Context ctx;
  ctx.cfg = &cfg;
  struct Case {
    std::string portal;
    std::string number;
    std::string want;  // empty: refused
  } cases[] = {
      {"jam", "+1 (876) 926-1234", "18769261234"},
      {"jam", "876.926.1234", "8769261234"},
      {"jam", "(212) 555-0123", "2125550123"},
      // Arabic-Indic, Extended Arabic-Indic and fullwidth digits.
      {"jam", "+\u0661 (\u0668\u0667\u0666) \u0669\u0662\u0666-\u0661\u0662\u0663\u0664", "18769261234"},
      {"jam", "\u06f8\u06f7\u06f6 \uff19\uff12\uff16 1234", "8769261234"},
      {"jam", "\xff\xfe" "876 926 1234\xe0\x80", "8769261234"},  // stray bytes are dropped
      {"jam", "07911 123456", ""},
      {"jam", "12345", ""},
      {"jam", "", ""},
      {"jam", "phone me", ""},
      {"uk", "07911 123456", "07911123456"},
      {"uk", "+1 876 926 1234", "18769261234"},
      {"none", "+1 (876) 926-1234", ""},
      {"unknown", "+1 (876) 926-1234", ""},
  };
  for (const auto& c : cases) {
    auto got = ValidatePhoneNum(ctx, c.portal, c.number);
    // ASSERT rather than EXPECT in both branches: error() may be read only on a failure and *got
    // only on a success.
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << c.portal << " " << c.number;
      EXPECT_EQ(got.error().msg, "\"" + NormalizePhoneDigits(c.number) + "\" does not appear to be a valid phone number");
    } else {
      ASSERT_TRUE(got.has_value()) << c.portal << " " << c.number << ": " << got.error().msg;
      EXPECT_EQ(*got, c.want);
    }
  }

  // A context without a config is refused with the ordinary message instead of crashing.
  auto noConfig = ValidatePhoneNum(Context{}, "jam", "+1-876-926-1234");
  ASSERT_FALSE(noConfig.has_value());
  EXPECT_EQ(noConfig.error().msg, "\"18769261234\" does not appear to be a valid phone number");
}

TEST(ValidatePhoneNum, LogsEachRegionTriedAndParseFailures) {
  const config::Config cfg = ConfigWithRegions();
  Context ctx;
  ctx.cfg = &cfg;
  // This number ends in 457, not the 456 of the test above, because both tests write to the same
  // log file and the lines are picked by number.
  ASSERT_TRUE(ValidatePhoneNum(ctx, "uk", "07911 123 457").has_value());

  auto tried = LogLinesWith("trying to validate phone number for region", "07911123457");
  std::vector<std::string> regions;
  for (const auto& line : tried) {
    for (const char* r : {"ZZ", "US", "GB"}) {
      // The region may be logged in quotes or after an equals sign; either form counts. The lines
      // keep their file order, so the vector also shows the order in which the regions were tried.
      if (line.find(std::string("\"") + r + "\"") != std::string::npos ||
          line.find(std::string("=") + r) != std::string::npos)
        regions.push_back(r);
    }
  }
  EXPECT_EQ(regions, (std::vector<std::string>{"ZZ", "US", "GB"}));

  auto failed = LogLinesWith("failed to parse the provided phone number", "07911123457");
  // One parse failure for three regions tried: US and GB parse the number, and US merely finds it
  // not valid.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("ZZ"), std::string::npos) << failed[0];
  EXPECT_NE(failed[0].find("invalid country code"), std::string::npos) << failed[0];
}

}  // namespace
}  // namespace vorla::validation
