// Runs tests/openapi_check.py (the JSON Schema checks of docs/openapi.json)
// with Debian's interpreter, the one python3-jsonschema installs for.
#pragma once

#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace vorla::testing {

inline std::string OpenAPIDocPath() { return std::string(VORLA_SOURCE_DIR) + "/docs/openapi.json"; }

struct CheckRun {
  int rc = -1;         // the checker's exit status
  std::string output;  // its lines, one a fault
};

// mode "check" (arg: the README) or "validate" (arg: a file of replies).
inline CheckRun RunOpenAPICheck(const std::string& mode, const std::string& arg) {
  const std::string cmd = "/usr/bin/python3 '" + std::string(VORLA_SOURCE_DIR) + "/tests/openapi_check.py' " + mode +
                          " '" + OpenAPIDocPath() + "' '" + arg + "' 2>&1";
  CheckRun run;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return run;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) run.output.append(buf, n);
  const int st = ::pclose(p);
  run.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return run;
}

}  // namespace vorla::testing
