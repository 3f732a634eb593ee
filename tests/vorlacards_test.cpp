// Prepaid cards without a database: card numbers (Luhn check digits, the
// uniform draw), the three export line formats byte for byte, the export
// file names, and the checks of the export directory and its files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <vector>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <date/date.h>

#include "currency/currency.h"
#include "support/chisquare.h"
#include "support/tmpdir.h"
#include "vorlacards/export.h"
#include "vorlacards/generator.h"
#include "vorlacards/quote.h"

namespace vorla {
namespace {

namespace fs = std::filesystem;
using namespace vorlacards;

// Registration happens during static initialization, ahead of RUN_ALL_TESTS, as gtest requires of
// a global environment. gtest takes ownership of the object, so nothing here deletes it;
// ExportDirTest later reads its directory through TmpDirEnv::Dir().
const auto* const kTmpEnv = ::testing::AddGlobalTestEnvironment(new testing::TmpDirEnv("vorlacards"));

TEST(VorlaCardNumbers, LuhnCheckDigits) {
  struct Case {
    std::string digits, check, number;
  };
  // Doubling starts at the rightmost given digit, since the check digit will stand to its right.
  // For "1" the sum is 2, so the check digit is 8 and the number "18". For 7992739871 the sum is
  // 67, which 3 brings to 70. Empty input sums to 0 and yields just the check digit.
  const Case cases[] = {
      {"7992739871", "3", "79927398713"},
      {"411111111111111", "1", "4111111111111111"},
      {"000000000000000", "0", "0000000000000000"},
      {"1", "8", "18"},
      {"", "0", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.digits);
    auto r = calculateLuhn(c.digits);
    ASSERT_TRUE(r) << r.error().msg;
    EXPECT_EQ(r->first, c.check);
    EXPECT_EQ(r->second, c.number);
  }
  // One character that is not a digit fails the whole call; it is not skipped.
  auto bad = calculateLuhn("12a4");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().msg, "invalid digit");
}

// A whole Luhn number sums to a multiple of ten; its random digits take every
// value, 9 included, and the lengths come out as asked.
TEST(VorlaCardNumbers, LuhnNumbersAreValidAndUseEveryDigit) {
  std::array<int64_t, 10> counts{};
  for (int i = 0; i < 2000; ++i) {
    auto n = generateLuhn(16);
    ASSERT_TRUE(n) << n.error().msg;
    ASSERT_EQ(n->size(), 16u);
    auto sum = calculateLuhnSum(*n, 0);  // the check digit is the rightmost, not doubled
    ASSERT_TRUE(sum);
    EXPECT_EQ(*sum % 10, 0) << *n;
    // The last position is left out because the check digit is computed from the others, not
    // drawn. That leaves 15 digits a number, 30000 in all, or about 3000 for each value.
    for (size_t k = 0; k + 1 < n->size(); ++k) ++counts[(*n)[k] - '0'];
  }
  EXPECT_GT(counts[9], 0);
  EXPECT_LT(testing::DigitChiSquare(counts), testing::kDigitChiSquareLimit);
  // A length of one or less leaves no room for random digits, so the result is the check digit of
  // an empty string, "0", even for a negative length.
  for (int64_t len : {1, 0, -3}) {
    auto n = generateLuhn(len);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, "0") << len;
  }
}

TEST(VorlaCardNumbers, DrawsAreUniform) {
  auto digits = RandomDigits(50000, kAlphabet);
  ASSERT_TRUE(digits) << digits.error().msg;
  ASSERT_EQ(digits->size(), 50000u);
  // With 50000 draws each digit is expected about 5000 times; the statistic measures how far the
  // counts stray from that.
  std::array<int64_t, 10> counts{};
  for (char c : *digits) {
    // This has to be an ASSERT before the count: a character outside '0' to '9' would index past
    // the array.
    ASSERT_TRUE(c >= '0' && c <= '9') << c;
    ++counts[c - '0'];
  }
  EXPECT_LT(testing::DigitChiSquare(counts), testing::kDigitChiSquareLimit);
  EXPECT_EQ(RandomDigits(0, kAlphabet).value(), "");

  // generateRandNum stays below its bound and reaches every value of it.
  std::array<int, 27> seen{};
  // Each of the 27 values is expected about 185 times, so a value missing by chance is practically
  // impossible and a zero in seen means it cannot be drawn.
  for (int i = 0; i < 5000; ++i) {
    auto v = generateRandNum(27);
    ASSERT_TRUE(v);
    ASSERT_GE(*v, 0);
    ASSERT_LT(*v, 27);
    ++seen[static_cast<size_t>(*v)];
  }
  for (int s : seen) EXPECT_GT(s, 0);
  // No number is at least zero and below zero, so a bound of 0 is an error.
  EXPECT_FALSE(generateRandNum(0));
}

TEST(VorlaCardExport, ShortestNumberForm) {
  // The value's size picks the form, not its count of digits: exponents from -4 to 5 print plainly
  // and others in scientific form. So 999999.99 stays plain with eight digits while 1e6 becomes
  // 1e+06, and 0.0001 stays plain while 0.00001 becomes 1e-05.
  const std::pair<double, const char*> cases[] = {
      {5, "5"},           {12.5, "12.5"},       {0.1, "0.1"},       {100, "100"},
      {999999.99, "999999.99"}, {1e6, "1e+06"}, {1234567.5, "1.2345675e+06"},
      {0.0001, "0.0001"}, {0.00001, "1e-05"},   {0.000015, "1.5e-05"}, {0, "0"},
      {-3.25, "-3.25"},   {123456.78, "123456.78"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(FormatG(v), want) << v;
}

TEST(VorlaCardExport, LineFormats) {
  database::VorlaCard card;
  card.SerialNumber = 417;
  card.Coupon = "1234567890123456";
  card.Portal = "P";
  // Money counts in cents here: 500 prints as 5 where the format drops trailing zeros and as 5.00
  // where it fixes two decimals.
  card.Value = currency::Money(500, "USD");
  // The last second of the day shows that the time is dropped without moving the date on to the
  // next day.
  card.Expires = date::sys_days{date::year{2025} / 6 / 30} + std::chrono::hours{23} + std::chrono::minutes{59} +
                 std::chrono::seconds{59};
  EXPECT_EQ(ExportLine(kExportWuk, card), "417 1234567890123456 5 20250630 P\n");
  EXPECT_EQ(ExportLine(kExportZif, card), "1325,1234567890123456,5,P,417,\n");
  EXPECT_EQ(ExportLine(kExportHed, card), "417,\"1234567890123456\",5.00\n");
  card.Value = currency::Money(1250, "USD");
  // The zero time is not left blank in the line; it prints as the first day of year 1, 00010101.
  card.Expires = database::ZeroTime();
  EXPECT_EQ(ExportLine(kExportWuk, card), "417 1234567890123456 12.5 00010101 P\n");
  EXPECT_EQ(ExportLine(kExportHed, card), "417,\"1234567890123456\",12.50\n");
}

TEST(VorlaCardExport, FileNames) {
  // Two of the names carry the second argument and one carries the date, so a different date gives
  // a new file for kExportZif only.
  EXPECT_EQ(ExportFileName(kExportWuk, "demo", "20240301").value(), "zopins.demo.txt");
  EXPECT_EQ(ExportFileName(kExportZif, "demo", "20240301").value(), "ZIFE20240301.DAT");
  EXPECT_EQ(ExportFileName(kExportHed, "demo", "20240301").value(), "HEDdemo.txt");
  // The option has to match exactly: a missing, extra or upper-case letter is refused, and so is
  // the empty string.
  for (const char* bad : {"exportxyz", "export", "exportwukk", "EXPORTWUK", ""}) {
    auto n = ExportFileName(bad, "demo", "20240301");
    ASSERT_FALSE(n) << bad;
    EXPECT_EQ(n.error().msg, "invalid export option");
  }
  // A slash in the name could lead the file out of the export directory.
  EXPECT_FALSE(ExportFileName(kExportWuk, "../etc", "20240301"));
  // The explicit length keeps the NUL byte inside the string, as a plain literal would end at "a".
  // A C file call would cut the name at that byte.
  EXPECT_FALSE(ExportFileName(kExportWuk, std::string("a\0b", 3), "20240301"));
}

TEST(VorlaCardExport, Quote) {
  EXPECT_EQ(Quote("abc"), "\"abc\"");
  // Newline and tab get their short escapes, and another control byte is written as \x and two hex
  // digits.
  EXPECT_EQ(Quote("a\"b\\c\nd\te\x01"), "\"a\\\"b\\\\c\\nd\\te\\x01\"");
  // Valid UTF-8 passes through unchanged, while 0xff, which cannot occur in UTF-8, is escaped as a
  // single byte.
  EXPECT_EQ(Quote("J\xc3\xa9r\xff"), "\"J\xc3\xa9r\\xff\"");
  EXPECT_EQ(Quote(""), "\"\"");
}

// Gives each test a directory of its own, named after the test, so that files and modes set by one
// test cannot affect another.
class ExportDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::path(testing::TmpDirEnv::Dir()) /
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Clears what an earlier run of the same test left, which would otherwise be appended to or
    // matched by a pattern.
    fs::remove_all(base_);
    fs::create_directories(base_);
  }
  static std::string Slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Returns the permission bits including setuid, setgid and sticky. lstat does not follow links,
  // so a link would report its own mode. If the call fails, the zeroed struct makes the result 0.
  static unsigned Mode(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  fs::path base_;
};

// A missing directory is made 0700, its files 0600, and lines are appended.
TEST_F(ExportDirTest, CreatesTheDirectoryAndAppends) {
  // Deliberately not created here: the first OpenExport has to make it.
  const fs::path dir = base_ / "cards";
  // The second round opens a directory and file that already exist, so it shows that they are
  // accepted again and that the first line is kept.
  for (const char* line : {"one\n", "two\n"}) {
    auto f = OpenExport(kExportWuk, dir.string(), "demo", "20240301");
    ASSERT_TRUE(f) << f.error().msg;
    ASSERT_TRUE(f->Append(line));
  }
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(Mode(dir / "zopins.demo.txt"), 0600u);
  EXPECT_EQ(Slurp(dir / "zopins.demo.txt"), "one\ntwo\n");
}

// A pattern names its first match in lexical order; none is an error.
TEST_F(ExportDirTest, PatternTakesTheFirstMatch) {
  // The b directory is made before a, so creation order cannot pass for lexical order. The c
  // directory differs in the fixed part of the pattern and must not match.
  for (const char* d : {"systemd-private-b-httpd.service-1", "systemd-private-a-httpd.service-2",
                        "systemd-private-c-nginx.service-3"}) {
    fs::create_directories(base_ / d / "tmp");
    // Sets the mode outright, because create_directories leaves it to the umask.
    fs::permissions(base_ / d / "tmp", fs::perms::owner_all, fs::perm_options::replace);
  }
  const std::string pattern = (base_ / "systemd-private-*-httpd.service-*" / "tmp").string();
  auto f = OpenExport(kExportHed, pattern, "demo", "20240301");
  ASSERT_TRUE(f) << f.error().msg;
  ASSERT_TRUE(f->Append("x\n"));
  EXPECT_TRUE(fs::exists(base_ / "systemd-private-a-httpd.service-2" / "tmp" / "HEDdemo.txt"));
  EXPECT_FALSE(fs::exists(base_ / "systemd-private-b-httpd.service-1" / "tmp" / "HEDdemo.txt"));

  // Unlike a plain missing path, a pattern without a match is not created as a directory.
  auto none = OpenExportDir((base_ / "nothing-*").string());
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().msg.find("no card export directory matches"), std::string::npos) << none.error().msg;
}

// The refusals: a directory that is a symbolic link, that is a file, or
// that another user owns; a file that is a symbolic link, another user's, or
// open to others. Nothing is written to what the link points at.
TEST_F(ExportDirTest, RefusesWhatIsNotSafe) {
  // A directory that passes the checks, so the file cases below can fail only because of the file.
  const fs::path real = base_ / "real";
  fs::create_directories(real);
  fs::permissions(real, fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directory_symlink(real, base_ / "link");
  std::ofstream(base_ / "plain") << "x";

  // arrange runs just before the export is opened, and want is a part of the expected message.
  struct Case {
    const char* name;
    fs::path dir;
    std::function<void()> arrange;
    std::string want;
  };
  const fs::path target = base_ / "target.txt";
  // The order matters: the last three cases share one file name in real, and the later ones first
  // remove what the case before them left there.
  std::vector<Case> cases = {
      {"directory is a symlink", base_ / "link", [] {}, "is a symbolic link"},
      {"directory is a file", base_ / "plain", [] {}, "is not a directory"},
      {"file is a symlink", real,
       [&] {
         // The target is itself a regular 0600 file, so the link is the only reason to refuse.
         std::ofstream(target) << "";
         fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
         fs::create_symlink(target, real / "zopins.demo.txt");
       },
       "is a symbolic link"},
      {"file open to others", real,
       [&] {
         // Removes the link itself; the target stays for the final check.
         fs::remove(real / "zopins.demo.txt");
         std::ofstream(real / "zopins.demo.txt") << "";
         fs::permissions(real / "zopins.demo.txt", fs::perms::owner_read | fs::perms::owner_write |
                                                      fs::perms::group_read | fs::perms::others_read,
                         fs::perm_options::replace);
       },
       "has mode 0644"},
      {"file is a directory", real,
       [&] {
         fs::remove(real / "zopins.demo.txt");
         fs::create_directory(real / "zopins.demo.txt");
       },
       "is not a regular file"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto f = OpenExport(kExportWuk, c.dir.string(), "demo", "20240301");
    ASSERT_FALSE(f);
    EXPECT_NE(f.error().msg.find(c.want), std::string::npos) << f.error().msg;
  }
  EXPECT_EQ(Slurp(target), "");
}

TEST_F(ExportDirTest, RefusesAnotherUsersDirectoryAndFile) {
  // Only root may give files away, so the test is skipped for other users instead of failing.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a directory to another user needs root";
  constexpr uid_t kNobody = 65534;
  const fs::path dir = base_ / "theirs";
  fs::create_directories(dir);
  ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
  auto f = OpenExportDir(dir.string());
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().msg.find("is not owned by the service's user"), std::string::npos) << f.error().msg;

  // Our directory, their file.
  const fs::path ours = base_ / "ours";
  fs::create_directories(ours);
  std::ofstream(ours / "HEDdemo.txt") << "";
  // Mode 0600 leaves the owner as the only thing wrong with the file.
  fs::permissions(ours / "HEDdemo.txt", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  ASSERT_EQ(::chown((ours / "HEDdemo.txt").c_str(), kNobody, kNobody), 0);
  auto file = OpenExport(kExportHed, ours.string(), "demo", "20240301");
  ASSERT_FALSE(file);
  EXPECT_NE(file.error().msg.find("is not owned by the service's user"), std::string::npos) << file.error().msg;
}

}  // namespace
}  // namespace vorla
