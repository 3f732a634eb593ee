// A MariaDB server of a test's own, on a UNIX socket in a scratch directory,
// with the flags of scripts/db.sh: for tests that kill the server or need
// one in the state a fresh machine's is in (no zone tables). The shared test
// server must be neither.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vorla::testing {

// A MariaDB server on a UNIX socket in dir, started and killed at will.
class OwnMariaDB {
 public:
  explicit OwnMariaDB(std::string dir) : dir_(std::move(dir)) {}
  ~OwnMariaDB() { Stop(); }

  std::string Socket() const { return dir_ + "/mysqld.sock"; }
  // The client as root on this server, for std::system: "<client> -e ..." or "<client> db < file".
  std::string Client() const { return "mariadb --no-defaults --socket='" + Socket() + "' -uroot"; }

  bool Install() {
    std::filesystem::create_directories(dir_);
    std::string cmd = "mariadb-install-db --no-defaults --datadir='" + dir_ + "/data' "
                      "--auth-root-authentication-method=normal --skip-test-db" +
                      std::string(::getuid() == 0 ? " --user=root" : "") + " >'" + dir_ + "/install.log' 2>&1";
    return std::system(cmd.c_str()) == 0;
  }

  bool Start() {
    std::filesystem::create_directories(dir_ + "/tmp");
    std::vector<std::string> args = {"mariadbd", "--no-defaults", "--datadir=" + dir_ + "/data",
                                     "--socket=" + Socket(), "--skip-networking", "--tmpdir=" + dir_ + "/tmp",
                                     "--pid-file=" + dir_ + "/mysqld.pid", "--log-error=" + dir_ + "/error.log",
                                     "--innodb-buffer-pool-size=64M", "--innodb-flush-log-at-trx-commit=1",
                                     "--max-connections=500", "--character-set-server=utf8mb4",
                                     "--collation-server=utf8mb4_general_ci", "--skip-log-bin",
                                     "--innodb-lock-wait-timeout=10"};
    if (::getuid() == 0) args.push_back("--user=root");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, "mariadbd", nullptr, nullptr, argv.data(), environ) != 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Ping()) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  bool Ping() const {
    std::string cmd = "mariadb-admin --no-defaults --socket='" + Socket() + "' -uroot ping >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }

  // Kill ends the server at once, as a crash would.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  std::string dir_;
  pid_t pid_ = 0;
};

}  // namespace vorla::testing
