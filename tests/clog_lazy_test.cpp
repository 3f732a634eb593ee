// Fields built on demand: only for lines that are written, and counted by the
// thinning like any other line.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clog/clog.h"

namespace vorla::clog {
namespace {

using Json = nlohmann::ordered_json;

std::vector<Json> ReadJSONLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<Json> out;
  for (std::string l; std::getline(in, l);) out.push_back(Json::parse(l));
  return out;
}

std::string TempPath(const std::string& name) {
  auto dir = std::filesystem::path(::testing::TempDir()) / ("clog_lazy_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto p = dir / name;
  std::filesystem::remove(p);
  return p.string();
}

TEST(ClogLazy, FieldsBuiltOnlyForWrittenLines) {
  const std::string path = TempPath("lazy.log");
  Options o;
  o.path = path;
  const auto fixed = std::chrono::system_clock::time_point(std::chrono::seconds(1'797'534'270));
  o.clock = [fixed] { return fixed; };
  Logger log = New(o);

  int built = 0;
  for (int i = 1; i <= 250; ++i) {
    log.LogLazy(Level::Info, "same", [&] {
      ++built;
      return Fields{{"i", i}};
    });
    if (i == 50) log.Info("same", {{"i", -1}});  // an eager line of the same message counts too
  }
  log.LogLazy(Level::Debug, "below the level", [&] {
    ++built;
    return Fields{{"i", 0}};
  });

  auto lines = ReadJSONLines(path);
  // 251 lines of "same": the first 100 and the 200th are written.
  ASSERT_EQ(lines.size(), 101u);
  EXPECT_EQ(built, 100);
  EXPECT_EQ(lines[49]["i"], 50);
  EXPECT_EQ(lines[50]["i"], -1);
  EXPECT_EQ(lines[99]["i"], 99);
  EXPECT_EQ(lines[100]["i"], 199);
  EXPECT_EQ(lines[0]["msg"], "same");
  EXPECT_EQ(lines[0]["level"], "info");
  EXPECT_TRUE(lines[0]["caller"].get<std::string>().starts_with("tests/clog_lazy_test.cpp:"));
}

}  // namespace
}  // namespace vorla::clog
