/*
 * Drives the logger against real files and reads back what it wrote: one JSON object a line in
 * normal mode, tab-separated records in debug mode. Each file-based test takes a fresh path from
 * TempPath, builds its options with Opts, logs, and parses the file while the logger still exists,
 * so lines must reach the file without a close. ManualClock pins the time where stamps or thinning
 * are checked. The process logger is set up by one test alone, since the first NewLogger call
 * wins. PlainLog takes no path, so its test redirects descriptor 2.
 */
#include "clog/clog.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vorla::clog {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono;

// The process ID in the directory name keeps parallel runs apart. A leftover file is removed, so
// line counts start at zero, and the path returned does not exist yet, which the test of the
// process logger relies on.
std::string TempPath(const std::string& name) {
  auto dir = std::filesystem::path(::testing::TempDir()) / ("clog_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto p = dir / name;
  std::filesystem::remove(p);
  return p.string();
}

// A file that cannot be opened gives an empty list, so a missing log shows up as a wrong line
// count.
std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Parses without exceptions, so a broken line fails the test with its text. The discarded value is
// still stored, which keeps indexes in step with the lines of the file.
std::vector<Json> ReadJSONLines(const std::string& path) {
  std::vector<Json> out;
  for (const auto& l : ReadLines(path)) {
    auto j = Json::parse(l, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << "not one JSON object per line: " << l;
    out.push_back(j);
  }
  return out;
}

// The ordered JSON type keeps keys as they stood in the text, so this is the field order of the
// line; the default type would sort them and hide a change of order.
std::vector<std::string> Keys(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, _] : j.items()) out.push_back(k);
  return out;
}

// Without a clock the option stays an empty function, and the stamps are then expected to follow
// the system time.
Options Opts(const std::string& path, bool debug = false,
             std::function<system_clock::time_point()> clock = nullptr) {
  Options o;
  o.debug = debug;
  o.path = path;
  o.clock = std::move(clock);
  return o;
}

// A clock that tests move by hand.
struct ManualClock {
  // Shared with the functions Fn returns: Advance moves the time of a logger already built, and
  // its clock stays valid even if this object goes first.
  std::shared_ptr<std::atomic<int64_t>> ms = std::make_shared<std::atomic<int64_t>>(0);
  explicit ManualClock(int64_t startMs) { ms->store(startMs); }
  std::function<system_clock::time_point()> Fn() const {
    auto p = ms;
    return [p] { return system_clock::time_point(milliseconds(p->load())); };
  }
  void Advance(milliseconds d) { ms->fetch_add(d.count()); }
};

TEST(ClogJSON, LineShapePerLevel) {
  const std::string path = TempPath("json.log");
  Logger base = New(Opts(path));
  Context ctx;
  ctx.rqID = "3f2a6c1e-0000-4000-8000-000000000001";
  // Bound fields, call fields and the context's ID come from three sources; the key list below
  // fixes their order as worker, n, rqID.
  Logger log = base.With({{"worker", "sync"}}).For(&ctx);

  struct Case {
    Level level;
    bool written;
    bool stack;
  };
  const Case cases[] = {
      {Level::Debug, false, false},
      {Level::Info, true, false},
      {Level::Warn, true, false},
      {Level::Error, true, true},
  };
  // File and line are passed by hand, so the caller text is known beforehand: the last directory,
  // the file name and 7.
  for (const auto& c : cases) log.Log(c.level, "line", {{"n", static_cast<int>(c.level)}}, __FILE__, 7);

  auto lines = ReadJSONLines(path);
  size_t next = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.level));
    if (!c.written) continue;
    // Checked before indexing, since a line that was not written would put the index past the end.
    ASSERT_LT(next, lines.size());
    const Json& j = lines[next++];
    ASSERT_EQ(j["n"], static_cast<int>(c.level)) << j.dump();
    // The stack trace comes after rqID and before pid, and just error lines have one in this mode;
    // a warning gets none.
    std::vector<std::string> want = {"level", "ts", "caller", "msg", "worker", "n", "rqID"};
    if (c.stack) want.push_back("stacktrace");
    want.push_back("pid");
    want.push_back("exe");
    EXPECT_EQ(Keys(j), want);
    EXPECT_TRUE(j["ts"].is_number_float());
    EXPECT_NEAR(j["ts"].get<double>(), duration<double>(system_clock::now().time_since_epoch()).count(), 60);
    EXPECT_EQ(j["caller"], "tests/clog_test.cpp:7");
    EXPECT_EQ(j["msg"], "line");
    EXPECT_EQ(j["rqID"], ctx.rqID);
    EXPECT_EQ(j["pid"], ::getpid());
    EXPECT_EQ(j["exe"], program_invocation_short_name);
    if (c.stack) {
      EXPECT_TRUE(j["stacktrace"].is_string());
      EXPECT_FALSE(j["stacktrace"].get<std::string>().empty());
    }
  }
  EXPECT_EQ(next, lines.size()) << "debug lines must not be written";
  EXPECT_EQ(lines[0]["level"], "info");
  // The error is the fourth case but the third line, because the debug line left no trace in the
  // file.
  EXPECT_EQ(lines[2]["level"], "error");
}

TEST(ClogJSON, CallerIsTheCallSite) {
  const std::string path = TempPath("caller.log");
  Logger log = New(Opts(path));
  // The log call must stay on the line directly below, or the expected number is wrong.
  const int line = __LINE__ + 1;
  log.Info("here");
  auto lines = ReadJSONLines(path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["caller"], "tests/clog_test.cpp:" + std::to_string(line));
  EXPECT_EQ(Keys(lines[0]), (std::vector<std::string>{"level", "ts", "caller", "msg", "pid", "exe"}))
      << "no rqID without a context ID";
}

TEST(ClogJSON, AwkwardTextStaysOneValidLine) {
  const std::string path = TempPath("escape.log");
  Logger log = New(Opts(path));
  const std::string tricky = "quote\" back\\slash\nnew\tline\x01 \xC3\xA9";
  // Three kinds of bad UTF-8: FF, which no character may contain; C3, a lead byte followed by a
  // space; and ED A0 80, the encoding of a surrogate.
  const std::string invalid = std::string("bad \xFF\xC3 utf8 \xED\xA0\x80 end");
  log.Info(tricky, {{"s", tricky}});
  log.Info(invalid, {{"s", invalid}});
  log.With({{"bad", invalid}}).Warn("with");

  auto raw = ReadLines(path);
  ASSERT_EQ(raw.size(), 3u) << "a message with a line feed must stay on one line";
  auto lines = ReadJSONLines(path);
  EXPECT_EQ(lines[0]["msg"], tricky);
  EXPECT_EQ(lines[0]["s"], tricky);
  // One replacement character for each bad byte, not for each bad sequence: two before "utf8" and
  // three for the surrogate.
  const std::string replaced = "bad \xEF\xBF\xBD\xEF\xBF\xBD utf8 \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD end";
  EXPECT_EQ(lines[1]["msg"], replaced);
  EXPECT_TRUE(lines[1]["s"].get<std::string>().starts_with("bad "));
  EXPECT_EQ(lines[2]["msg"], "with");
  EXPECT_TRUE(lines[2]["bad"].is_string());
}

// The log shares the replies' JSON writer, but a line never fails: a value
// JSON cannot carry is null, and <, > and & stay as they are.
TEST(ClogJSON, ValuesJSONCannotCarryAreNull) {
  const std::string path = TempPath("values.log");
  Logger log = New(Opts(path));
  log.Info("a<b>&c", {{"nan", std::nan("")}, {"inf", HUGE_VAL}, {"real", 0.1}, {"whole", 100.0}});

  auto raw = ReadLines(path);
  ASSERT_EQ(raw.size(), 1u);
  // Compared as raw text, because parsing would make an escaped "<" equal to a plain one and hide
  // whether 100.0 was written as 100.
  EXPECT_NE(raw[0].find(R"("msg":"a<b>&c","nan":null,"inf":null,"real":0.1,"whole":100,)"), std::string::npos)
      << raw[0];
}

TEST(ClogJSON, ThinsIdenticalMessagesPerSecond) {
  const std::string path = TempPath("thin.log");
  ManualClock clock(1'797'534'270'000);
  Logger log = New(Opts(path, false, clock.Fn()));

  // The clock stands still, so all of this falls into one second. Of 250 equal messages the first
  // 100 and the 200th are written, 101 lines in all; the five "other" lines have their own count
  // and all pass.
  for (int i = 1; i <= 250; ++i) {
    log.Info("same", {{"i", i}});
    if (i % 50 == 0) log.Info("other", {{"i", i}});  // a different message is counted apart
  }
  // The first 100 of these are written; the next one due would be the 200th, which 150 calls do
  // not reach.
  for (int i = 1; i <= 150; ++i) log.Warn("same", {{"i", i}});  // and so is another level

  auto lines = ReadJSONLines(path);
  std::vector<int> same, other, warned;
  for (const auto& j : lines) {
    if (j["msg"] == "other") other.push_back(j["i"]);
    else if (j["level"] == "warn") warned.push_back(j["i"]);
    else same.push_back(j["i"]);
  }
  ASSERT_EQ(same.size(), 101u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(same[i], i + 1);
  EXPECT_EQ(same[100], 200);
  EXPECT_EQ(other, (std::vector<int>{50, 100, 150, 200, 250}));
  EXPECT_EQ(warned.size(), 100u);

  // A new second starts a new count.
  clock.Advance(milliseconds(1001));
  // Both lines would be dropped as the 251st and 252nd of the old count, so their presence shows
  // that it was reset.
  log.Info("same", {{"i", 251}});
  log.Info("same", {{"i", 252}});
  lines = ReadJSONLines(path);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2]["i"], 251);
  EXPECT_EQ(lines.back()["i"], 252);
}

// Debug mode differs from JSON mode in two ways seen here: debug lines are written, and a warning
// already carries a stack trace.
TEST(ClogConsole, DebugFormAndLevels) {
  const std::string path = TempPath("console.log");
  ManualClock clock(1'797'534'270'123);  // 2026-12-17T19:04:30.123Z
  Context ctx;
  ctx.rqID = "ab8c9d10-0000-4000-8000-000000000002";
  Logger log = New(Opts(path, true, clock.Fn())).For(&ctx);
  ASSERT_TRUE(log.Enabled(Level::Debug));

  log.Debug("debug line", {{"k", 1}});
  log.Info("info line");
  log.Warn("warn line");
  log.Error("error line");

  auto lines = ReadLines(path);
  std::vector<std::vector<std::string>> records;
  std::vector<size_t> stackLines;  // lines after each record that are not records
  for (const auto& l : lines) {
    // The fixed clock gives each record the same known prefix, so a line without it belongs to the
    // stack trace of the record above. A record splits at tabs into time, level, caller, message
    // and a JSON object of fields.
    if (l.starts_with("2026-12-17T19:04:30.123Z\t")) {
      std::vector<std::string> parts;
      std::stringstream ss(l);
      for (std::string p; std::getline(ss, p, '\t');) parts.push_back(p);
      records.push_back(parts);
      stackLines.push_back(0);
    } else {
      ASSERT_FALSE(records.empty()) << l;
      stackLines.back()++;
    }
  }
  ASSERT_EQ(records.size(), 4u);
  const std::vector<std::string> levels = {"DEBUG", "INFO", "WARN", "ERROR"};
  const std::vector<std::string> msgs = {"debug line", "info line", "warn line", "error line"};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(levels[i]);
    ASSERT_EQ(records[i].size(), 5u);
    EXPECT_EQ(records[i][1], levels[i]);
    EXPECT_TRUE(records[i][2].starts_with("tests/clog_test.cpp:")) << records[i][2];
    EXPECT_EQ(records[i][3], msgs[i]);
    auto fields = Json::parse(records[i][4], nullptr, false);
    ASSERT_FALSE(fields.is_discarded()) << records[i][4];
    EXPECT_EQ(fields["rqID"], ctx.rqID);
    EXPECT_EQ(fields["pid"], ::getpid());
    EXPECT_EQ(fields["exe"], program_invocation_short_name);
    if (i == 0) {
      EXPECT_EQ(fields["k"], 1);
    }
    // Stack traces from warn up.
    if (i >= 2) {
      EXPECT_GT(stackLines[i], 0u);
    } else {
      EXPECT_EQ(stackLines[i], 0u);
    }
  }
}

TEST(ClogConsole, NoThinning) {
  const std::string path = TempPath("console-thin.log");
  ManualClock clock(1'797'534'270'000);
  Logger log = New(Opts(path, true, clock.Fn()));
  // All 150 fall into the same second, where JSON mode would have stopped after 100.
  for (int i = 0; i < 150; ++i) log.Info("same");
  EXPECT_EQ(ReadLines(path).size(), 150u);
}

// The process logger: built once, shared by all threads; each unit of work
// logs under its own correlation ID.
TEST(ClogProcess, BuiltOnceAndCorrelationIDsStayApart) {
  const std::string path = TempPath("process.log");
  Context bg;
  // Has to be the first NewLogger call of the process: a later one is ignored, and this file would
  // then stay empty.
  NewLogger(&bg, Opts(path));
  const std::string ignored = TempPath("ignored.log");
  NewLogger(&bg, Opts(ignored, true));  // keeps the first
  // The second call asked for debug mode, so a disabled debug level shows that its options were
  // not taken.
  EXPECT_FALSE(Get().Enabled(Level::Debug));

  constexpr int kPerWorker = 40;
  std::string ids[2];
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    // The worker number is captured by value because the loop variable moves on while the thread
    // runs. Each thread writes its own element of ids, read after the joins, so no lock is needed.
    threads.emplace_back([&, w] {
      auto [ctx, log] = getBgLogger(bg);
      ids[w] = ctx.rqID;
      for (int i = 0; i < kPerWorker; ++i) log.Info("work " + std::to_string(w) + " " + std::to_string(i), {{"worker", w}});
      // A logger obtained again from the same context carries the same ID.
      Get(&ctx).Info("again", {{"worker", w}});
    });
  }
  for (auto& t : threads) t.join();
  Get().Info("no id");

  // The length of a UUID in text form.
  ASSERT_EQ(ids[0].size(), 36u);
  ASSERT_EQ(ids[1].size(), 36u);
  ASSERT_NE(ids[0], ids[1]);
  EXPECT_FALSE(std::filesystem::exists(ignored));

  auto lines = ReadJSONLines(path);
  int counts[2] = {0, 0};
  bool sawNoID = false;
  for (const auto& j : lines) {
    if (!j.contains("worker")) {
      EXPECT_EQ(j["msg"], "no id");
      EXPECT_FALSE(j.contains("rqID"));
      sawNoID = true;
      continue;
    }
    int w = j["worker"];
    EXPECT_EQ(j["rqID"], ids[w]) << j.dump();
    counts[w]++;
  }
  EXPECT_TRUE(sawNoID);
  // 40 numbered lines and one "again". The numbered messages all differ and "again" occurs twice,
  // so thinning drops none of them.
  EXPECT_EQ(counts[0], kPerWorker + 1);
  EXPECT_EQ(counts[1], kPerWorker + 1);
}

TEST(ClogPlain, DateTimePrefixedLine) {
  const std::string path = TempPath("plain.log");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // Keeps the real standard error for restoring. No fatal assertion may stand before that, or the
  // rest of the run would write into this file.
  int saved = ::dup(2);
  ::dup2(fd, 2);
  PlainLog("Server gracefully stopped");
  // Given with a line feed, while the line before has none; both must end up as exactly one line.
  PlainLog("listen: address in use\n");
  ::dup2(saved, 2);
  ::close(saved);
  ::close(fd);

  auto lines = ReadLines(path);
  ASSERT_EQ(lines.size(), 2u);
  // "2026/12/17 19:04:30 " then the line.
  auto prefixOK = [](const std::string& l) {
    // Each d stands for a digit and other characters for themselves. The shape is 20 characters
    // long, hence the substr(20) below.
    const std::string shape = "dddd/dd/dd dd:dd:dd ";
    if (l.size() < shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i)
      if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(l[i])) : l[i] != shape[i]) return false;
    return true;
  };
  ASSERT_TRUE(prefixOK(lines[0])) << lines[0];
  EXPECT_EQ(lines[0].substr(20), "Server gracefully stopped");
  ASSERT_TRUE(prefixOK(lines[1])) << lines[1];
  EXPECT_EQ(lines[1].substr(20), "listen: address in use");
}

}  // namespace
}  // namespace vorla::clog
