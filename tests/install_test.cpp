// `cmake --install` of this build into a scratch prefix: the binary, the
// sample configuration, the schema and the systemd unit land where the
// README's deploy steps look for them, the unit starts the installed binary,
// and systemd-analyze accepts the unit where the machine has it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/readfile.h"

namespace {

namespace fs = std::filesystem;
using vorla::testing::ReadFile;

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(VORLA_BINARY).empty()) GTEST_SKIP() << "a build of some parts only has no binary to install";
    char tmpl[] = "/tmp/vorla-install-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    prefix_ = tmpl;
    const fs::path build = fs::path(VORLA_BINARY).parent_path();
    const std::string cmd = "cmake --install '" + build.string() + "' --prefix '" + prefix_.string() + "' >'" +
                            (prefix_ / "install.log").string() + "' 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << ReadFile(prefix_ / "install.log");
  }
  void TearDown() override {
    if (!prefix_.empty()) fs::remove_all(prefix_);
  }
  fs::path prefix_;
};

TEST_F(InstallTest, PutsEachFileInItsPlaceAndTheUnitStartsTheInstalledBinary) {
  struct stat st{};
  ASSERT_EQ(::stat((prefix_ / "bin/vorlaapi").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  EXPECT_EQ(ReadFile(prefix_ / "share/doc/vorlaapi/config.sample.toml"),
            ReadFile(fs::path(VORLA_SOURCE_DIR) / "config.sample.toml"));
  EXPECT_EQ(ReadFile(prefix_ / "share/vorlaapi/schema.sql"), ReadFile(fs::path(VORLA_SOURCE_DIR) / "db/schema.sql"));

  const std::string unit = ReadFile(prefix_ / "lib/systemd/system/vorlaapi.service");
  ASSERT_FALSE(unit.empty());
  EXPECT_NE(unit.find("\nExecStart=" + (prefix_ / "bin/vorlaapi").string() + " -config /etc/vorlaapi/config.toml\n"),
            std::string::npos)
      << unit;
  EXPECT_EQ(unit.find("/usr/local/"), std::string::npos) << "a path of the default prefix is left: " << unit;
  for (const char* line : {"\nUser=vorlaapi\n", "\nNoNewPrivileges=yes\n", "\nProtectSystem=strict\n",
                           "\nPrivateTmp=yes\n", "\nKillSignal=SIGTERM\n", "\nRestart=on-failure\n"})
    EXPECT_NE(unit.find(line), std::string::npos) << line;

  if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "systemd-analyze is not on this machine: the unit is not verified";
  }
  const fs::path log = prefix_ / "verify.log";
  const std::string verify = "systemd-analyze verify '" + (prefix_ / "lib/systemd/system/vorlaapi.service").string() +
                             "' >'" + log.string() + "' 2>&1";
  EXPECT_EQ(std::system(verify.c_str()), 0) << ReadFile(log);
  EXPECT_EQ(ReadFile(log), "") << "systemd-analyze warns";
}

}  // namespace
