// Child processes of a test (the service binary, a script): started with
// their output in files, waited for with a deadline, and a free port to give
// them.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/server.h"

extern char** environ;

namespace vorla::testing {

// Starts argv[0] (a path) with argv, standard output and standard error
// written to the files given (one file when both name it), the test's
// environment plus `env` ("NAME=value", each replacing a variable of that
// name). Returns the pid, 0 when it could not start.
inline pid_t SpawnProcess(const std::vector<std::string>& argv, const std::string& outFile,
                          const std::string& errFile, const std::vector<std::string>& env = {}) {
  std::vector<std::string> args = argv, vars = env;
  std::vector<char*> cargv, cenv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (char** e = environ; *e; ++e) {
    const std::string_view var(*e);
    bool replaced = false;
    for (const auto& v : vars) replaced |= var.substr(0, var.find('=') + 1) == v.substr(0, v.find('=') + 1);
    if (!replaced) cenv.push_back(*e);
  }
  for (auto& v : vars) cenv.push_back(v.data());
  cenv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (errFile == outFile)
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  else
    posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  EXPECT_EQ(rc, 0) << argv[0];
  return rc == 0 ? pid : 0;
}

// Waits for pid to end: its exit status, or minus the signal that ended it.
// Past the limit the process is killed and the test fails.
inline int WaitProcess(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int st = 0;
  while (waitpid(pid, &st, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      ADD_FAILURE() << "process " << pid << " did not end in time";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
}

// A free port: bound, read and released.
inline int FreePort() {
  http::ServerOptions so;
  so.address = "127.0.0.1:0";
  http::Server probe(so, [](http::ResponseWriter&, http::Request&) {});
  return probe.Listen() ? probe.Port() : 0;
}

}  // namespace vorla::testing
