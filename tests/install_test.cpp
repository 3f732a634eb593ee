// `cmake --install --strip` of this build into a scratch prefix: the binary
// (stripped), the sample configuration, the schema and the systemd unit land
// where the README's deploy steps look for them, the unit starts the
// installed binary, and systemd-analyze accepts the unit where the machine
// has it. Then the deploy section's database and configuration path on a
// MariaDB of the test's own.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/httpclient.h"
#include "support/ownmariadb.h"
#include "support/process.h"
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
    const std::string cmd = "cmake --install '" + build.string() + "' --prefix '" + prefix_.string() + "' --strip >'" +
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
  // Stripped: no symbol table, no debug information.
  const fs::path sections = prefix_ / "sections.txt";
  ASSERT_EQ(std::system(("readelf -S -W '" + (prefix_ / "bin/vorlaapi").string() + "' >'" + sections.string() + "'").c_str()),
            0);
  const std::string elf = ReadFile(sections);
  EXPECT_EQ(elf.find(" .symtab "), std::string::npos) << elf;
  EXPECT_EQ(elf.find(" .debug_info "), std::string::npos) << elf;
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

// The README's deploy section: its text up to the next section.
std::string DeploySection() {
  const std::string readme = ReadFile(fs::path(VORLA_SOURCE_DIR) / "README.md");
  const auto at = readme.find("\n## Deploying on Debian 12\n");
  if (at == std::string::npos) return "";
  return readme.substr(at, readme.find("\n## ", at + 1) - at);
}

// One key to set: its table ("" for the top level), its name and its value
// (TOML text, the comment cut off).
struct Edit {
  std::string table, key, value;
};

// The key lines of the section's TOML block, the edits an integrator makes.
std::vector<Edit> ConfigEdits(const std::string& section) {
  std::vector<Edit> edits;
  std::istringstream in(section.substr(section.find("```toml")));
  std::string line, table;
  std::getline(in, line);
  static const std::regex kKey(R"(^\s*([A-Za-z_]+)\s*=\s*("[^"]*"|[^#\s]+)\s*(#.*)?$)");
  static const std::regex kTable(R"(^\s*\[([^\]]+)\]\s*$)");
  while (std::getline(in, line) && line.find("```") == std::string::npos) {
    std::smatch m;
    if (std::regex_match(line, m, kTable)) {
      table = m[1];
    } else if (std::regex_match(line, m, kKey)) {
      edits.push_back({table, m[1], m[2]});
    }
  }
  return edits;
}

// Sets key = value in the table of a TOML text: the key's line there is
// replaced, or the line added at the table's start.
std::string SetKey(const std::string& text, const Edit& e) {
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::string table;
  size_t start = 0;
  bool found = e.table.empty();
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    static const std::regex kTable(R"(^\s*\[([^\]]+)\]\s*(#.*)?$)");
    if (std::regex_match(lines[i], m, kTable)) {
      table = m[1];
      if (table == e.table) {
        start = i + 1;
        found = true;
      }
      continue;
    }
    if (table == e.table && std::regex_search(lines[i], std::regex("^\\s*" + e.key + "\\s*="))) {
      lines[i] = e.key + " = " + e.value;
      start = std::string::npos;
      break;
    }
  }
  if (!found) {
    lines.push_back("[" + e.table + "]");
    start = lines.size();
  }
  if (start != std::string::npos) lines.insert(lines.begin() + static_cast<long>(start), e.key + " = " + e.value);
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The lines of a here-document of the section: those after the line holding
// `opener` up to the line "EOF", indentation cut.
std::string HereDocument(const std::string& section, const std::string& opener) {
  std::istringstream in(section);
  std::string out, line;
  bool inside = false;
  while (std::getline(in, line)) {
    line.erase(0, line.find_first_not_of(' '));
    if (inside && line == "EOF") break;
    if (inside) out += line + "\n";
    if (line.find(opener) != std::string::npos) inside = true;
  }
  return out;
}

// The first line of the section holding `text`, indentation and comment cut.
std::string CommandLine(const std::string& section, const std::string& text) {
  std::istringstream in(section);
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) == std::string::npos) continue;
    line.erase(0, line.find_first_not_of(' '));
    return line.substr(0, line.find("  #"));
  }
  return "";
}

// The section's database and configuration steps on a MariaDB as a fresh
// machine has it (a server of the test's own: no zone tables): its SQL as
// written, its schema, exactly its edits to the installed sample (the test's
// own values only for the socket, the listen address and the "…" of the
// secrets). Without the zone tables the start fails in one line that names
// the zone and says how to load them; after the section's zone command the
// installed binary answers the health check and /auth-test.
TEST_F(InstallTest, TheDeploySectionsDatabaseAndConfigurationStartTheInstalledBinary) {
  const std::string section = DeploySection();
  ASSERT_FALSE(section.empty()) << "README.md has no section \"Deploying on Debian 12\"";
  for (const char* step : {"-DCMAKE_BUILD_TYPE=Release", "cmake --install build-release --prefix /usr/local --strip",
                           "binlog_format", "systemctl daemon-reload && systemctl enable --now vorlaapi"})
    EXPECT_NE(section.find(step), std::string::npos) << step;

  vorla::testing::OwnMariaDB db((prefix_ / "mariadb").string());
  ASSERT_TRUE(db.Install()) << ReadFile(prefix_ / "mariadb/install.log");
  ASSERT_TRUE(db.Start()) << ReadFile(prefix_ / "mariadb/error.log");
  const std::string sql = HereDocument(section, "mariadb -u root <<'EOF'");
  ASSERT_NE(sql.find("CREATE USER"), std::string::npos) << section;
  std::ofstream(prefix_ / "setup.sql") << sql;
  ASSERT_EQ(std::system((db.Client() + " <'" + (prefix_ / "setup.sql").string() + "'").c_str()), 0) << sql;
  ASSERT_EQ(std::system((db.Client() + " vorla <'" + (prefix_ / "share/vorlaapi/schema.sql").string() + "'").c_str()),
            0);

  const int port = vorla::testing::FreePort();
  ASSERT_GT(port, 0);
  const std::map<std::string, std::string> ours = {{"Database.master.Host", "\"" + db.Socket() + "\""},
                                                   {"SystemUserToken", "\"deploy-system-token\""},
                                                   {"NewUserPasswd", "\"deploy-first-pw\""}};
  std::string config = ReadFile(prefix_ / "share/doc/vorlaapi/config.sample.toml");
  const auto edits = ConfigEdits(section);
  ASSERT_GE(edits.size(), 5u) << section;
  for (Edit e : edits) {
    const std::string name = e.table.empty() ? e.key : e.table + "." + e.key;
    if (auto it = ours.find(name); it != ours.end()) e.value = it->second;
    EXPECT_NE(e.value, "\"…\"") << name << " has no value of the test's";
    config = SetKey(config, e);
  }
  config = SetKey(config, Edit{"", "Port", "\"127.0.0.1:" + std::to_string(port) + "\""});
  const fs::path cfgFile = prefix_ / "config.toml";
  std::ofstream(cfgFile) << config;
  const std::string out = (prefix_ / "service.log").string();
  auto start = [&] {
    return vorla::testing::SpawnProcess({(prefix_ / "bin/vorlaapi").string(), "-config", cfgFile.string()}, out, out,
                                        {"TMPDIR=" + prefix_.string()});
  };

  pid_t pid = start();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(vorla::testing::WaitProcess(pid), 1);
  const std::string failed = ReadFile(out);
  EXPECT_NE(failed.find("time zone \"America/Jamaica\""), std::string::npos) << failed;
  EXPECT_NE(failed.find("load the zone tables: mariadb-tzinfo-to-sql /usr/share/zoneinfo | mariadb -u root mysql"),
            std::string::npos)
      << failed;

  std::string zones = CommandLine(section, "mariadb-tzinfo-to-sql /usr/share/zoneinfo |");
  ASSERT_NE(zones.find("| mariadb -u root mysql"), std::string::npos) << zones;
  zones.replace(zones.find("mariadb -u root"), std::string("mariadb -u root").size(), db.Client());
  ASSERT_EQ(std::system((zones + " >/dev/null 2>&1").c_str()), 0) << zones;

  pid = start();
  ASSERT_GT(pid, 0);
  vorla::testing::HttpResponse health;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    health = vorla::testing::Do(port, "GET", "/health-check");
    if (health.status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(health.status, 200) << ReadFile(out);
  EXPECT_NE(health.body.find("\"alive\":true"), std::string::npos) << health.body;
  const auto auth =
      vorla::testing::Do(port, "GET", "/auth-test", "", {{"Authorization", "token system:deploy-system-token"}});
  EXPECT_EQ(auth.status, 200) << auth.body;
  ::kill(pid, SIGTERM);
  EXPECT_EQ(vorla::testing::WaitProcess(pid), 0) << ReadFile(out);
}

}  // namespace
