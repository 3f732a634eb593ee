// Connector commands: the line format, the pipes and their guards, the
// request queue, and the order "queue rows committed, then the line".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/background.h"
#include "config/config.h"
#include "connector/connector.h"
#include "connector/pipes.h"
#include "database/database.h"
#include "database/meters.h"
#include "database/mq.h"
#include "env/env.h"
#include "fakes/connector.h"
#include "http/server.h"
#include "support/rows.h"
#include "support/testdb.h"
#include "support/tmpdir.h"

namespace vorla {
namespace {

namespace fs = std::filesystem;
using connector::Request;
using fakes::FakeConnector;

// The registration runs during static initialisation, before main runs the tests. GoogleTest takes
// ownership of the environment, so nothing here deletes it.
const auto* const kTmpEnv = ::testing::AddGlobalTestEnvironment(new testing::TmpDirEnv("connector"));

// Works only while a test is running, because current_test_info() is null outside one. Characters
// other than letters and digits become underscores, so the result can serve as one path component.
std::string TestName() {
  std::string n = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  // The cast matters: isalnum is undefined for negative values, which a plain char can hold.
  for (char& c : n)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
}

// A configuration whose pipe directory belongs to the running test.
struct PipeSetup {
  // Ctx() hands out a pointer to this member, so the PipeSetup must outlive each Context taken
  // from it.
  config::Config cfg;
  // Worked out once, from the prefix and from TMPDIR as they stand at construction. Nothing is
  // made on disk, so tests that need the directory call CreatePipeDir or start a fake connector.
  std::string dir;
  // The default prefix is evaluated at each call and so names the running test. A second setup in
  // the same test needs a prefix of its own, or both would share one directory.
  explicit PipeSetup(int timeoutMs = 300, std::string prefix = TestName()) {
    cfg.FifoPrefix = std::move(prefix);
    cfg.Svc.PipeOpenTimeoutMs = timeoutMs;
    dir = connector::PipeDir(&cfg);
  }
  // Deleting the copy constructor also suppresses the move, so cfg keeps the address that earlier
  // contexts point to.
  PipeSetup(const PipeSetup&) = delete;
  Context Ctx() const {
    Context c;
    c.cfg = &cfg;
    return c;
  }
  // Joins the parts without checking the name; callers here pass plain names only.
  std::string Pipe(const std::string& com) const { return dir + "/" + com + ".fifo"; }
};

// Builds a meter for a request line or a queue row. An empty device ID or server drops that key
// from the encoded line, while the "unassigned" defaults do appear in the account and locid lists.
database::Meter TestMeter(std::string portal, std::string serial, std::string deviceID = "", std::string server = "",
                          std::string account = "unassigned", std::string locid = "unassigned") {
  database::Meter m;
  m.Portal = std::move(portal);
  m.SerialNumber = std::move(serial);
  m.ID = std::move(deviceID);
  m.Server = std::move(server);
  m.Account = std::move(account);
  m.LocID = std::move(locid);
  return m;
}

// xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx in lower-case hex.
bool IsUUIDv4(const std::string& s) {
  // Checking the length first keeps the fixed positions 14 and 19 below in range.
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // The groups are 8, 4, 4, 4 and 12 digits long, which puts the hyphens at 8, 13, 18 and 23.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Position 14 opens the third group and holds the version. Position 19 opens the fourth and
  // holds the variant, whose top two bits are 10, hence 8, 9, a or b.
  return s[14] == '4' && (s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b');
}

// ---------------------------------------------------------------------------
// The line

TEST(ConnectorLine, ExactEncoding) {
  struct Case {
    std::string name;
    // Receives a request whose ID is already "R" and sets just what the case is about.
    std::function<void(Request&)> fill;
    std::string want;
  };
  const Case cases[] = {
      {"two meters keep their order in every list",
       [](Request& r) {
         r.AddMeter(TestMeter("p", "S1", "D1", "srv1", "A1", "L1"));
         // The second meter has neither device ID nor server, so its object shrinks to the serial
         // number, while its account and locid still take the second place in their lists.
         r.AddMeter(TestMeter("p", "S2", "", "", "A2", "L2"));
         r.Cmd = connector::kConnect;
       },
       R"({"req_id":"R","account":["A1","A2"],"locid":["L1","L2"],"meter":[{"serial_number":"S1","id":"D1","server":"srv1"},{"serial_number":"S2"}],"command":"CONNECT"})"},
      {"no meters: null meter, no account or locid",
       [](Request& r) { r.Cmd = connector::kRead; },
       R"({"req_id":"R","meter":null,"command":"READ"})"},
      {"a credit with 0 units has no units key",
       [](Request& r) {
         r.AddMeter(TestMeter("p", "S1"));
         r.Cmd = connector::kSetCredit;
       },
       R"({"req_id":"R","account":["unassigned"],"locid":["unassigned"],"meter":[{"serial_number":"S1"}],"command":"SETCREDIT"})"},
      {"units as the shortest float text",
       [](Request& r) {
         r.Cmd = connector::kAddCredit;
         // 0.1f widened to double would print as 0.10000000149011612, so this case fails if the
         // encoder formats units as a double.
         r.Units = 0.1f;
       },
       R"({"req_id":"R","meter":null,"command":"ADDCREDIT","units":0.1})"},
      {"large units without exponent", [](Request& r) { r.Cmd = "ADDCREDIT", r.Units = 100000.0f; },
       R"({"req_id":"R","meter":null,"command":"ADDCREDIT","units":100000})"},
      {"negative fraction", [](Request& r) { r.Cmd = "SETCREDIT", r.Units = -12.75f; },
       R"({"req_id":"R","meter":null,"command":"SETCREDIT","units":-12.75})"},
      {"tiny units in exponent form", [](Request& r) { r.Cmd = "ADDCREDIT", r.Units = 1e-7f; },
       R"({"req_id":"R","meter":null,"command":"ADDCREDIT","units":1e-7})"},
      {"huge units in exponent form", [](Request& r) { r.Cmd = "ADDCREDIT", r.Units = 1e21f; },
       R"({"req_id":"R","meter":null,"command":"ADDCREDIT","units":1e+21})"},
      {"strings escaped, never a raw line feed",
       [](Request& r) {
         r.Account = {"a<b>&\"c\"\n"};
         r.Cmd = "READ";
       },
       R"({"req_id":"R","account":["a\u003cb\u003e\u0026\"c\"\n"],"meter":null,"command":"READ"})"},
  };
  for (const auto& c : cases) {
    Request r;
    // A fixed ID in place of the random one from New() lets the whole line be compared as text.
    r.ReqID = "R";
    c.fill(r);
    auto line = connector::Encode(r);
    ASSERT_TRUE(line.has_value()) << c.name << ": " << line.error().msg;
    EXPECT_EQ(*line, c.want) << c.name;
    // A raw line feed inside the text would split one request in two for a reader that works line
    // by line.
    EXPECT_EQ(line->find('\n'), std::string::npos) << c.name;
  }
}

// JSON has no spelling for NaN or the infinities, so Encode must return an error instead of a line
// that no parser accepts.
TEST(ConnectorLine, UnitsThatAreNoNumberCannotBeEncoded) {
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()}) {
    Request r = connector::New();
    r.Cmd = connector::kAddCredit;
    r.Units = bad;
    EXPECT_FALSE(connector::Encode(r).has_value()) << bad;
  }
}

// The set drops duplicates, so 50 entries after 50 draws prove that no ID came twice.
TEST(ConnectorLine, NewDrawsARandomVersion4ID) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    Request r = connector::New();
    EXPECT_TRUE(IsUUIDv4(r.ReqID)) << r.ReqID;
    seen.insert(r.ReqID);
    // The other fields must start empty. Units of 0 matter too, since a non-zero value would add a
    // units key to the line.
    EXPECT_TRUE(r.Meter.empty() && r.Account.empty() && r.LocID.empty() && r.Cmd.empty() && r.Units == 0);
  }
  EXPECT_EQ(seen.size(), 50u);
}

// ---------------------------------------------------------------------------
// Pipe paths and names

TEST(ConnectorPipes, DirectoryFromTmpdirAndPrefix) {
  const char* saved = std::getenv("TMPDIR");
  // Copied into a string because the pointer from getenv may become invalid once the variable is
  // changed. A variable that was unset comes back as empty, which the second row below shows is
  // treated the same way.
  std::string keep = saved ? saved : "";
  struct Case {
    const char* tmpdir;  // nullptr: unset
    const char* prefix;
    std::string want;
  };
  // An empty prefix also drops the hyphen: "" gives "ext", "test" gives "test-ext". The last row
  // checks that a doubled slash and a "." component are normalised away.
  const Case cases[] = {
      {nullptr, "", "/tmp/vorla/ext"},
      {"", "test", "/tmp/vorla/test-ext"},
      {"/var/tmp", "prod", "/var/tmp/vorla/prod-ext"},
      {"/var//tmp/./", "prod", "/var/tmp/vorla/prod-ext"},
  };
  for (const auto& c : cases) {
    // TMPDIR belongs to the whole process, so each row sets or clears it before asking for the
    // path.
    if (c.tmpdir) ::setenv("TMPDIR", c.tmpdir, 1);
    else ::unsetenv("TMPDIR");
    config::Config cfg;
    cfg.FifoPrefix = c.prefix;
    EXPECT_EQ(connector::PipeDir(&cfg), c.want) << (c.tmpdir ? c.tmpdir : "(unset)") << " " << c.prefix;
  }
  ::unsetenv("TMPDIR");
  // A null configuration counts as an empty prefix. TMPDIR has to be unset here for the /tmp
  // result to hold.
  EXPECT_EQ(connector::PipeDir(nullptr), "/tmp/vorla/ext");
  ::setenv("TMPDIR", keep.c_str(), 1);
}

// Each bad name is tried at three entrances: the name check itself, Send and CreatePipes. One that
// skipped the check could write outside the pipe directory.
TEST(ConnectorPipes, ComTypeNamesThatCannotNameAPipeAreRefused) {
  PipeSetup s;
  // The directory exists beforehand, so a refusal below cannot be blamed on a missing one.
  ASSERT_TRUE(connector::CreatePipeDir(s.dir).has_value());
  // A single dot is fine but ".." is refused anywhere, even in "x..y", where it would not climb.
  // The last name is built with an explicit length, because a plain literal would end at its zero
  // byte and arrive as "a".
  const std::pair<std::string, bool> names[] = {
      {"MultiSpeak", true}, {"MultiSpeak_MLPP", true}, {"a.b", true},
      {"", false},          {"/", false},              {"a/b", false},
      {"..", false},        {"../escape", false},      {"x..y", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& [name, ok] : names) {
    EXPECT_EQ(connector::CheckComTypeName(name).has_value(), ok) << name;
    // Good names stop here: sending to one would make its pipe and spoil the check below that the
    // directory is still empty.
    if (ok) continue;
    Request r = connector::New();
    r.Cmd = connector::kRead;
    auto st = r.Send(s.Ctx(), name);
    ASSERT_FALSE(st.has_value()) << name;
    EXPECT_EQ(st.error().kind, ErrorKind::InvalidInput) << name;
    EXPECT_FALSE(connector::CreatePipes(s.dir, {name}).has_value()) << name;
  }
  // Nothing was made inside the directory or next to it.
  EXPECT_TRUE(fs::is_empty(s.dir));
  // "../escape" joined to the directory would resolve to this path in the parent.
  EXPECT_FALSE(fs::exists(fs::path(s.dir).parent_path() / "escape.fifo"));
}

TEST(ConnectorPipes, DirectoryIsPrivateAndNeverALink) {
  PipeSetup s;
  mode_t old = ::umask(0);  // the mode must not depend on a lenient umask
  auto st = connector::CreatePipeDir(s.dir);
  ::umask(old);
  ASSERT_TRUE(st.has_value()) << st.error().msg;
  struct stat info {};
  // lstat describes the entry itself; stat would follow a link and report the directory behind it.
  ASSERT_EQ(::lstat(s.dir.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  // The mask 07777 includes the set-ID and sticky bits, so those must be clear as well.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(info.st_uid, ::geteuid());
  EXPECT_TRUE(connector::CreatePipeDir(s.dir).has_value()) << "an existing directory is fine";

  // A link planted where the directory belongs is refused, at set-up and at send.
  PipeSetup linked(300, TestName() + "_link");
  std::string elsewhere = testing::TmpDirEnv::Dir() + "/elsewhere";
  fs::create_directories(elsewhere);
  // The target is a real, empty directory, so following the link would work and the refusal can
  // only come from the link. The parent of linked.dir exists already, because creating s.dir above
  // made it.
  fs::create_symlink(elsewhere, linked.dir);
  auto bad = connector::CreatePipeDir(linked.dir);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().msg.find("failed creating directory for socket files: "), std::string::npos);
  Request r = connector::New();
  r.Cmd = connector::kRead;
  auto sent = r.Send(linked.Ctx(), "MultiSpeak");
  ASSERT_FALSE(sent.has_value());
  // rfind with position 0 can match only at the start, which makes this a prefix test. The
  // system's own error text may follow.
  EXPECT_EQ(sent.error().msg.rfind("failed to open socket for writing: ", 0), 0u) << sent.error().msg;
  // Neither the set-up nor the send may have made anything through the link.
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

// ---------------------------------------------------------------------------
// Sending

TEST(ConnectorSend, TheConnectorReadsTheExactLine) {
  PipeSetup s;
  FakeConnector fake({.dir = s.dir, .comTypes = {"MultiSpeak", "MultiSpeak_MLPP"}});
  // The reader must be up before the first Send, which otherwise gives up after the open timeout.
  // The test does not create the directory or the pipes itself; they come with the fake.
  ASSERT_TRUE(fake.Start().has_value());

  Request a = connector::New();
  a.AddMeter(TestMeter("p1", "SN-1", "DEV-1", "hes-a", "ACC-1", "LOC-1"));
  a.AddMeter(TestMeter("p1", "SN-2", "", "", "ACC-2", "LOC-2"));
  a.Cmd = connector::kDisconnect;
  Request b = connector::New();
  b.AddMeter(TestMeter("p1", "SN-3"));
  b.Cmd = connector::kEnrollPPM;
  ASSERT_TRUE(a.Send(s.Ctx(), "MultiSpeak").has_value());
  ASSERT_TRUE(b.Send(s.Ctx(), "MultiSpeak_MLPP").has_value());
  // Send succeeds once the line is in the pipe, not once it has been read, so the test waits
  // before looking at what arrived.
  ASSERT_TRUE(fake.WaitForLines(2));

  auto lines = fake.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].comType, "MultiSpeak");
  // The random ID is spliced into the expected text, so everything else in the line, including key
  // order, is compared byte for byte.
  EXPECT_EQ(lines[0].line, "{\"req_id\":\"" + a.ReqID +
                               "\",\"account\":[\"ACC-1\",\"ACC-2\"],\"locid\":[\"LOC-1\",\"LOC-2\"],\"meter\":[{"
                               "\"serial_number\":\"SN-1\",\"id\":\"DEV-1\",\"server\":\"hes-a\"},{\"serial_number\":"
                               "\"SN-2\"}],\"command\":\"DISCONNECT\"}");
  EXPECT_EQ(lines[1].comType, "MultiSpeak_MLPP");
  EXPECT_EQ(lines[1].ReqID(), b.ReqID);
  EXPECT_EQ(lines[1].Command(), "ENROLLPPM");
  EXPECT_NE(a.ReqID, b.ReqID);
}

TEST(ConnectorSend, FailuresReturnTheirErrorAndWriteNothing) {
  struct Case {
    std::string name;
    std::string com;
    // Lays out the disk before the send. A null function leaves even the pipe directory missing.
    std::function<void(const PipeSetup&)> prepare;
    std::string wantPrefix;
    std::function<void(const PipeSetup&)> after;
  };
  // A failed ASSERT inside a lambda returns from the lambda only; the test itself goes on.
  auto mkdir = [](const PipeSetup& s) { ASSERT_TRUE(connector::CreatePipeDir(s.dir).has_value()); };
  const Case cases[] = {
      {"com type none", "none", mkdir, "can not send commands to meters without AMI/AMR com type", nullptr},
      {"no connector holds the pipe", "X",
       [&](const PipeSetup& s) {
         mkdir(s);
         // The pipe exists but nobody has it open for reading, so Send waits out its timeout and
         // then names the com type in its error.
         ASSERT_TRUE(connector::CreatePipes(s.dir, {"X"}).has_value());
       },
       "failed to open socket for writing: connector for com type \"X\" is not reading its pipe", nullptr},
      {"a missing pipe is made again, then waited for", "X", mkdir,
       "failed to open socket for writing: connector for com type \"X\" is not reading its pipe",
       [](const PipeSetup& s) {
         struct stat st {};
         // The send failed, yet the pipe it made stays in place for a connector that starts later.
         ASSERT_EQ(::lstat(s.Pipe("X").c_str(), &st), 0);
         EXPECT_TRUE(S_ISFIFO(st.st_mode));
       }},
      {"the pipe directory is missing", "X", nullptr, "failed to (re)create socket file: ",
       [](const PipeSetup& s) { EXPECT_FALSE(fs::exists(s.dir)); }},
      {"a directory where the pipe belongs", "X",
       [&](const PipeSetup& s) {
         mkdir(s);
         fs::create_directory(s.Pipe("X"));
       },
       "failed to open socket for writing: ", nullptr},
      {"a regular file where the pipe belongs", "X",
       [&](const PipeSetup& s) {
         mkdir(s);
         // Opening the stream creates an empty file. Its size is checked afterwards, to show that
         // the request was not written into it.
         std::ofstream(s.Pipe("X")).flush();
       },
       "failed to open socket for writing: ",
       [](const PipeSetup& s) { EXPECT_EQ(fs::file_size(s.Pipe("X")), 0u); }},
  };
  int i = 0;
  for (const auto& c : cases) {
    // The running number gives each case its own directory, so one case's leftovers cannot affect
    // the next. The short timeout keeps the cases that wait quick.
    PipeSetup s(200, TestName() + std::to_string(i++));
    if (c.prepare) c.prepare(s);
    Request r = connector::New();
    r.AddMeter(TestMeter("p", "S1"));
    r.Cmd = connector::kRead;
    auto st = r.Send(s.Ctx(), c.com);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().msg.rfind(c.wantPrefix, 0), 0u) << c.name << ": " << st.error().msg;
    if (c.after) c.after(s);
  }

  // Units that are no number: refused before the pipe is touched.
  PipeSetup s(200);
  // A live reader rules out the "not reading" error, so the failure must come from the units.
  FakeConnector fake({.dir = s.dir, .comTypes = {"X"}});
  ASSERT_TRUE(fake.Start().has_value());
  Request nan = connector::New();
  nan.Cmd = connector::kAddCredit;
  nan.Units = std::numeric_limits<float>::quiet_NaN();
  auto st = nan.Send(s.Ctx(), "X");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().msg.rfind("failed to parse JSON: ", 0), 0u) << st.error().msg;
  // A pipe delivers bytes in order. If the refused request had written anything, it would arrive
  // ahead of this line.
  Request ok = connector::New();
  ok.Cmd = connector::kRead;
  ASSERT_TRUE(ok.Send(s.Ctx(), "X").has_value());
  ASSERT_TRUE(fake.WaitForLines(1));
  EXPECT_EQ(fake.Lines().front().ReqID(), ok.ReqID) << "the refused request left nothing in the pipe";
}

TEST(ConnectorSend, ALinkPlantedAtThePipeIsNotFollowed) {
  // The link points at a live pipe: following it would deliver the line.
  PipeSetup s;
  // Needs its own prefix so that the link and the pipe it points to live in different directories.
  PipeSetup target(300, TestName() + "_target");
  FakeConnector elsewhere({.dir = target.dir, .comTypes = {"Other"}});
  ASSERT_TRUE(elsewhere.Start().has_value());
  ASSERT_TRUE(connector::CreatePipeDir(s.dir).has_value());
  fs::create_symlink(target.Pipe("Other"), s.Pipe("MultiSpeak"));

  Request r = connector::New();
  r.Cmd = connector::kRead;
  auto st = r.Send(s.Ctx(), "MultiSpeak");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().msg.rfind("failed to open socket for writing: ", 0), 0u) << st.error().msg;

  // A line sent straight to the target arrives, and it is the only one.
  Request probe = connector::New();
  probe.Cmd = connector::kRead;
  ASSERT_TRUE(probe.Send(target.Ctx(), "Other").has_value());
  // Waiting for one line is enough: had the first request gone through the link, it would be at
  // the front of the pipe and the ID comparison below would fail.
  ASSERT_TRUE(elsewhere.WaitForLines(1));
  auto lines = elsewhere.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].ReqID(), probe.ReqID);
}

TEST(ConnectorSend, AConnectorThatHoldsThePipeButNeverReadsCannotStallTheSender) {
  PipeSetup s(200);
  ASSERT_TRUE(connector::CreatePipeDir(s.dir).has_value());
  ASSERT_TRUE(connector::CreatePipes(s.dir, {"X"}).has_value());
  // A non-blocking open for reading returns at once even without a writer. Holding this end lets
  // Send open the pipe, so that the failure moves on to the write.
  int reader = ::open(s.Pipe("X").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ::fcntl(reader, F_SETPIPE_SZ, 4096);
  // Opening the write end without blocking succeeds only because the reader above is already open.
  int filler = ::open(s.Pipe("X").c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(filler, 0);
  // Non-blocking writes up to PIPE_BUF are all or nothing. As 512 divides 4096, eight writes fill
  // a one-page pipe to the last byte; the ninth fails and ends the loop.
  std::string junk(512, 'j');
  while (::write(filler, junk.data(), junk.size()) > 0) {
  }
  ::close(filler);

  Request r = connector::New();
  r.AddMeter(TestMeter("p", "S1"));
  r.Cmd = connector::kRead;
  auto st = r.Send(s.Ctx(), "X");
  ASSERT_FALSE(st.has_value());
  // The message begins with "failed to write", not "failed to open", which shows that the sender
  // got past the open and gave up on the full pipe.
  EXPECT_EQ(st.error().msg, "failed to write request: connector for com type \"X\" is not reading its pipe");
  ::close(reader);
}

TEST(ConnectorSend, LongLinesFromConcurrentSendersArriveWhole) {
  // The timeout is long because a sender may have to wait behind five others on one small pipe.
  PipeSetup s(10000);
  // A one-page pipe: every line needs several writes, so unserialised
  // senders would interleave their parts.
  FakeConnector fake({.dir = s.dir, .comTypes = {"X"}, .pipeSize = 4096});
  ASSERT_TRUE(fake.Start().has_value());
  // POSIX keeps a pipe write in one piece only up to PIPE_BUF bytes, so longer lines need the
  // senders to take turns. In all, 6 x 4 = 24 lines are sent.
  constexpr int kThreads = 6, kPerThread = 4, kMeters = 150;  // lines of about 8 KiB, above PIPE_BUF
  // Failures are counted and checked after the join, because an ASSERT in a sender would end only
  // that thread's lambda.
  std::atomic<int> failures{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value since the loop changes it. The rest is captured by reference and
    // outlives the threads, which are joined below.
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        Request r = connector::New();
        for (int m = 0; m < kMeters; ++m)
          r.AddMeter(TestMeter("p", "T" + std::to_string(t) + "-M" + std::to_string(m), "DEVICE-ID-PADDING"));
        r.Cmd = connector::kGetState;
        if (!r.Send(s.Ctx(), "X")) ++failures;
      }
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_TRUE(fake.WaitForLines(kThreads * kPerThread));
  std::set<std::string> ids;
  for (const auto& l : fake.Lines()) {
    // Two mixed lines would not parse as JSON. The count of serials below then shows that no part
    // of a line went missing.
    ASSERT_TRUE(l.parsed) << l.line.substr(0, 200);
    EXPECT_GT(l.line.size(), static_cast<size_t>(PIPE_BUF));
    EXPECT_EQ(l.Serials().size(), static_cast<size_t>(kMeters));
    ids.insert(l.ReqID());
  }
  // 24 different IDs mean that each request arrived, and none of them in place of another.
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kPerThread));
}

// ---------------------------------------------------------------------------
// The fake connector's call-backs

TEST(ConnectorFake, AnswersThroughTheCallbackAsScripted) {
  // Holds copies of what the checks need, so nothing refers to a request after its handler has
  // returned.
  struct Post {
    std::string method, path, source, portal, body;
  };
  // Guards posts, which two handler threads may append to at the same time.
  std::mutex mu;
  std::vector<Post> posts;
  http::ServerOptions so;
  // Port 0 lets the system pick a free port. The real number is known only after Listen, which is
  // why the fake connector is built later.
  so.address = "127.0.0.1:0";
  so.ioThreads = 1;
  so.handlerThreads = 2;
  http::Server srv(so, [&](http::ResponseWriter& w, http::Request& r) {
    std::lock_guard lk(mu);
    posts.push_back({r.method, r.path, r.query.Get("source"), r.query.Get("portal"), r.body});
    w.WriteHeader(200);  // the service answers a call-back with an empty 200
  });
  ASSERT_TRUE(srv.Listen().has_value());
  // Serve blocks until Shutdown, so it needs its own thread.
  std::thread serving([&] { srv.Serve(); });

  PipeSetup s;
  FakeConnector fake({.dir = s.dir, .comTypes = {"MultiSpeak"}, .callbackPort = static_cast<uint16_t>(srv.Port())});
  // Each command gets a different answer: GETSTATE none, CONNECT a failure, READ a success with
  // data, and DISCONNECT falls through to a delayed success with a portal.
  fake.SetScript([](const fakes::ReceivedLine& line) {
    if (line.Command() == "GETSTATE") return fakes::Reply::Silent();
    if (line.Command() == "CONNECT") return fakes::Reply::Failure();
    if (line.Command() == "READ")
      return fakes::Reply::Success({{{"serial_number", line.Serials().at(0)},
                                     {"reading", 123456.5},
                                     {"read_timestamp", "2024-03-01T10:00:00Z"},
                                     {"meter_state", "CONNECTED"}}});
    auto r = fakes::Reply::Success();
    r.delay = std::chrono::milliseconds(50);
    // The space and the & need escaping in the query string. Sent raw, the & would end the value
    // early and the portal would read "p 1".
    r.portal = "p 1&x";
    return r;
  });
  ASSERT_TRUE(fake.Start().has_value());

  std::map<std::string, std::string> idOf;  // command -> req_id
  for (auto cmd : {connector::kGetState, connector::kConnect, connector::kRead, connector::kDisconnect}) {
    Request r = connector::New();
    r.AddMeter(TestMeter("p1", "SN-" + std::string(cmd)));
    r.AddMeter(TestMeter("p1", "SN-2"));
    r.Cmd = cmd;
    idOf[r.Cmd] = r.ReqID;
    ASSERT_TRUE(r.Send(s.Ctx(), "MultiSpeak").has_value());
  }
  // Four commands are sent but one is answered with silence, so three call-backs are all that can
  // come.
  ASSERT_TRUE(fake.WaitForCallbacks(3));
  auto results = fake.Callbacks();
  for (const auto& c : results) {
    EXPECT_EQ(c.status, 200) << c.error;
    EXPECT_NE(c.reqID, idOf["GETSTATE"]) << "a silent line gets no call-back";
  }

  ASSERT_TRUE(srv.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2)).has_value());
  // Once the serving thread has ended, no handler is left to append to posts, so the loop below
  // reads it without the lock.
  serving.join();
  fake.Stop();

  std::map<std::string, nlohmann::json> byCommand;
  for (const auto& p : posts) {
    EXPECT_EQ(p.method, "POST");
    EXPECT_EQ(p.path, "/meters/ami-control/callback");
    EXPECT_EQ(p.source, "fakeconnector");
    auto body = nlohmann::json::parse(p.body);
    // Call-backs may arrive in any order, one of them being delayed, so they are looked up by
    // command instead of position.
    byCommand[body.at("command")] = body;
    if (body["command"] == "DISCONNECT") EXPECT_EQ(p.portal, "p 1&x");
    else EXPECT_EQ(p.portal, "");
  }
  ASSERT_EQ(byCommand.size(), 3u);
  // Compared as parsed JSON, so key order does not matter. A failure without data of its own lists
  // both meters by serial number.
  EXPECT_EQ(byCommand["CONNECT"],
            nlohmann::json::parse(R"({"uuid":")" + idOf["CONNECT"] +
                                  R"(","command":"CONNECT","result":"fail","data":[{"serial_number":"SN-CONNECT"},{"serial_number":"SN-2"}]})"));
  EXPECT_EQ(byCommand["READ"],
            nlohmann::json::parse(R"({"uuid":")" + idOf["READ"] +
                                  R"(","command":"READ","result":"success","data":[{"serial_number":"SN-READ","reading":123456.5,"read_timestamp":"2024-03-01T10:00:00Z","meter_state":"CONNECTED"}]})"));
  EXPECT_EQ(byCommand["DISCONNECT"]["result"], "success");
  EXPECT_EQ(byCommand["DISCONNECT"]["uuid"], idOf["DISCONNECT"]);
}

// ---------------------------------------------------------------------------
// The request queue

class ConnectorDB : public ::testing::Test {
 protected:
  // Runs once for the suite: all its tests share one database with a unique name, and one pool.
  static void SetUpTestSuite() {
    entry_ = testing::CreateTestDatabase(testing::UniqueDBName("connector"));
    auto p = database::Pool::Open(entry_);
    ASSERT_TRUE(p.has_value()) << p.error().msg;
    pool_ = *p;
  }
  // Closes the pool at the end of the suite instead of leaving it to static destruction.
  static void TearDownTestSuite() { pool_.reset(); }
  // Emptying mq before each test lets the tests compare absolute row counts. Other tables are not
  // reset, so a test that changes one must undo it.
  void SetUp() override { testing::RunSQL(entry_.Name, "DELETE FROM mq;"); }

  static Context Bg() { return Context{}; }
  static database::Pool& Pool() { return *pool_; }
  static void SQL(const std::string& sql) { testing::RunSQL(entry_.Name, sql); }

  // An age of 0 lets through open rows however young. Finished rows are not listed, because
  // OldMQRequests reads open ones only.
  static database::MQEntries AllRows() {
    auto rows = database::OldMQRequests(Bg(), Pool(), 0);
    EXPECT_TRUE(rows.has_value()) << rows.error().msg;
    return rows ? *rows : database::MQEntries{};
  }
  // The condition is pasted into the SQL as it stands, so callers pass literals and generated IDs.
  static int64_t Count(const std::string& where) {
    return testing::Count(Pool(), "SELECT COUNT(*) FROM mq WHERE " + where);
  }

  static inline config::Database entry_;
  static inline std::shared_ptr<database::Pool> pool_;
};

TEST_F(ConnectorDB, QueueRowsAreCommittedBeforeTheConnectorSeesTheLine) {
  // Another connection, as the connector's call-back would use.
  auto other = database::Pool::Open(entry_);
  ASSERT_TRUE(other.has_value());
  PipeSetup s;
  FakeConnector fake({.dir = s.dir, .comTypes = {"MultiSpeak"}});
  std::vector<int64_t> openRowsSeen;
  // The count runs as the line arrives and on a separate pool, so it sees what a connector could
  // see at that moment: committed rows only.
  fake.SetOnLine([&](const fakes::ReceivedLine& line) {
    openRowsSeen.push_back(
        testing::Count(**other, "SELECT COUNT(*) FROM mq WHERE reqid = ? AND status = 'INPROGRESS'", line.ReqID()));
  });
  ASSERT_TRUE(fake.Start().has_value());

  std::vector<database::Meter> meters = {TestMeter("p1", "SN-1", "D1", "hes", "A1", "L1"),
                                         TestMeter("p2", "SN-2", "D2", "hes", "A2", "L2")};
  // The order callers keep: rows in a transaction, commit, then the line.
  Request ok = connector::New();
  ok.Cmd = connector::kConnect;
  for (const auto& m : meters) ok.AddMeter(m);
  // One transaction covers both rows, so the request is queued whole or not at all. A failed
  // insert returns its error from the lambda.
  auto st = database::WithTx(Bg(), Pool(), [&](database::Tx& tx) -> Status {
    for (const auto& m : meters)
      if (auto r = database::AddToMQTx(Bg(), tx, ok, m); !r) return r;
    return {};
  });
  ASSERT_TRUE(st.has_value()) << st.error().msg;
  ASSERT_TRUE(ok.Send(s.Ctx(), "MultiSpeak").has_value());

  // The fault this order prevents: a line sent while the rows are not yet
  // committed reaches a connector that cannot see them.
  Request early = connector::New();
  early.Cmd = connector::kConnect;
  early.AddMeter(meters[0]);
  {
    auto tx = database::Begin(Bg(), Pool());
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(database::AddToMQTx(Bg(), **tx, early, meters[0]).has_value());
    ASSERT_TRUE(early.Send(s.Ctx(), "MultiSpeak").has_value());
    // The wait must come before the commit. Otherwise the hook might run after it and count a row
    // that this part of the test needs to be invisible.
    ASSERT_TRUE(fake.WaitForLines(2));
    ASSERT_TRUE((*tx)->Commit().has_value());
  }
  ASSERT_EQ(openRowsSeen.size(), 2u);
  // The first line finds its two committed rows, the second finds none because its row is still
  // inside the open transaction.
  EXPECT_EQ(openRowsSeen[0], 2) << "both rows visible when the line arrived";
  EXPECT_EQ(openRowsSeen[1], 0);

  // The rows carry the line's req_id and each meter's own data.
  auto lines = fake.Lines();
  EXPECT_EQ(lines[0].ReqID(), ok.ReqID);
  auto rows = AllRows();
  // Two rows from the first request plus the early one, which has been committed by now. The loop
  // below looks at the first two, which follow the order of meters.
  ASSERT_EQ(rows.size(), 3u);
  for (size_t i = 0; i < 2; ++i) {
    const auto& e = rows[i];
    EXPECT_EQ(e.ReqID, ok.ReqID);
    EXPECT_EQ(e.Portal, meters[i].Portal);
    EXPECT_EQ(e.Account, meters[i].Account);
    // The names cross over here: the row's ID is the meter's serial number, and the meter's own ID
    // is stored as DeviceID.
    EXPECT_EQ(e.ID, meters[i].SerialNumber);
    EXPECT_EQ(e.DeviceID, meters[i].ID);
    EXPECT_EQ(e.Server, "hes");
    EXPECT_EQ(e.Command, "CONNECT");
    EXPECT_EQ(e.Status, "INPROGRESS");
    // The context from Bg() names no user, and such rows are filed under "system".
    EXPECT_EQ(e.Login, "system");
    EXPECT_EQ(e.StatusTypeID, "");
    EXPECT_TRUE(database::IsZero(e.CompleteDateTime));
    EXPECT_FALSE(database::IsZero(e.RequestDateTime));
    EXPECT_EQ(e.Result, "");
  }
}

TEST_F(ConnectorDB, AConnectorThatNeverOpensItsPipeFailsTheCommandCleanly) {
  PipeSetup s(250);
  // Only the directory is made. Send creates the missing pipe itself and then waits for a reader
  // that never comes.
  ASSERT_TRUE(connector::CreatePipeDir(s.dir).has_value());
  Request r = connector::New();
  r.Cmd = connector::kDisconnect;
  auto m = TestMeter("p1", "SN-9");
  r.AddMeter(m);
  ASSERT_TRUE(database::AddToMQ(Bg(), Pool(), r, m).has_value());

  auto st = r.Send(s.Ctx(), "MultiSpeak");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().msg,
            "failed to open socket for writing: connector for com type \"MultiSpeak\" is not reading its pipe");
  // The caller finishes the rows of the failed command.
  ASSERT_TRUE(database::UpdateMqRecord(Bg(), Pool(), r.ReqID, "%", "FAIL").has_value());
  // Status says whether a row is still open and result says how it ended, so a failed command is
  // DONE with the result FAIL.
  EXPECT_EQ(Count("status = 'DONE' AND result = 'FAIL'"), 1);

  // When the connector comes, the first line it reads is the next command:
  // nothing of the failed one is left in the pipe.
  FakeConnector fake({.dir = s.dir, .comTypes = {"MultiSpeak"}});
  ASSERT_TRUE(fake.Start().has_value());
  Request next = connector::New();
  next.Cmd = connector::kRead;
  ASSERT_TRUE(next.Send(s.Ctx(), "MultiSpeak").has_value());
  ASSERT_TRUE(fake.WaitForLines(1));
  auto lines = fake.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // A leftover of the failed command would be read first and show the wrong ID here.
  EXPECT_EQ(lines[0].ReqID(), next.ReqID);
}

TEST_F(ConnectorDB, ValidateAndComplete) {
  Request a = connector::New();
  a.Cmd = connector::kRead;
  Request b = connector::New();
  b.Cmd = connector::kRead;
  // The serial numbers contain % and _, which are wildcards in LIKE. AB3 is queued under both
  // requests, so that changes to one can be seen to leave the other alone.
  for (const char* sn : {"A%1", "A_2", "AB3"}) ASSERT_TRUE(database::AddToMQ(Bg(), Pool(), a, TestMeter("p", sn)));
  ASSERT_TRUE(database::AddToMQ(Bg(), Pool(), b, TestMeter("p", "AB3")));

  struct Case {
    std::string pattern;
    std::string reqID;
    bool want;
  };
  // Unescaped, "A%" would match all three serials; escaped, it stands for the literal text "A%",
  // which no row has. "AX2" shows that the underscore in the stored A_2 does not act as a
  // wildcard.
  const Case cases[] = {
      {"AB3", a.ReqID, true},
      {"ab3", a.ReqID, true},  // serial numbers compare without case
      {"AB3", "no-such-request", false},
      {database::EscapeLike("A%"), a.ReqID, false},  // escaped: "A%" is no wildcard
      {database::EscapeLike("A%1"), a.ReqID, true},
      {database::EscapeLike("A_2"), a.ReqID, true},
      {database::EscapeLike("AX2"), a.ReqID, false},
      {"A%", a.ReqID, true},  // a raw pattern matches as a pattern
  };
  for (const auto& c : cases) {
    auto got = database::ValidateMqUUID(Bg(), Pool(), c.pattern, c.reqID);
    ASSERT_TRUE(got.has_value()) << got.error().msg;
    EXPECT_EQ(*got, c.want) << c.pattern;
  }

  // Completing one meter: that row only, and it no longer validates.
  ASSERT_TRUE(database::UpdateMqRecord(Bg(), Pool(), a.ReqID, database::EscapeLike("A_2"), "SUCCESS"));
  // The row still exists, but validation finds open rows only and this one is DONE.
  EXPECT_FALSE(*database::ValidateMqUUID(Bg(), Pool(), database::EscapeLike("A_2"), a.ReqID));
  EXPECT_EQ(Count("status = 'DONE' AND result = 'SUCCESS' AND completedatetime IS NOT NULL"), 1);

  // "%" completes every row of the request, the finished one again too, and
  // leaves the other request alone.
  ASSERT_TRUE(database::UpdateMqRecord(Bg(), Pool(), a.ReqID, "%", "FAIL"));
  // All three rows count, including A_2, whose result changes from SUCCESS to FAIL.
  EXPECT_EQ(Count("reqid = '" + a.ReqID + "' AND status = 'DONE' AND result = 'FAIL'"), 3);
  EXPECT_EQ(Count("reqid = '" + b.ReqID + "' AND status = 'INPROGRESS'"), 1);
}

TEST_F(ConnectorDB, ExpireTouchesOnlyOldOpenRowsOfThatMeterAndCommand) {
  // Each row gets a request of its own, so its ID picks out exactly that row to be backdated after
  // AddToMQ has stamped it with the current time.
  auto add = [&](const std::string& sn, std::string_view cmd, int minutesAgo) {
    Request r = connector::New();
    r.Cmd = cmd;
    ASSERT_TRUE(database::AddToMQ(Bg(), Pool(), r, TestMeter("p", sn)));
    SQL("UPDATE mq SET requestdatetime = NOW() - INTERVAL " + std::to_string(minutesAgo) +
        " MINUTE WHERE reqid = '" + r.ReqID + "';");
  };
  add("M1", connector::kConnect, 30);     // expires
  add("M1", connector::kConnect, 31);     // expires
  add("M1", connector::kConnect, 5);      // too young
  add("M1", connector::kDisconnect, 30);  // other command
  add("M2", connector::kConnect, 30);     // other meter
  // Must stay the last insert: the next statement finds it by its highest uniq and marks it DONE.
  // It is old enough to expire, so only its status protects it.
  add("M1", connector::kConnect, 40);
  SQL("UPDATE mq SET status = 'DONE', result = 'SUCCESS' ORDER BY uniq DESC LIMIT 1;");  // already done

  auto n = database::ExpireOldMQRequests(Bg(), Pool(), "M1", "CONNECT", 20);
  ASSERT_TRUE(n.has_value()) << n.error().msg;
  // With a limit of 20 minutes, the M1 CONNECT rows aged 30 and 31 expire and the one aged 5
  // stays.
  EXPECT_EQ(*n, 2);
  // An expired row gets the status FAIL, unlike a command finished by UpdateMqRecord, which is
  // DONE with its outcome in result.
  EXPECT_EQ(Count("status = 'FAIL' AND result = 'TIMEOUT' AND completedatetime IS NOT NULL"), 2);
  // Of six rows, one was done and two have expired. The young one, the DISCONNECT and the one for
  // M2 remain open.
  EXPECT_EQ(Count("status = 'INPROGRESS'"), 3);

  // The open rows that remain old enough are what the time-out loop reads.
  auto old = database::OldMQRequests(Bg(), Pool(), 20);
  ASSERT_TRUE(old.has_value());
  // A multiset keeps duplicates, so a row returned twice would show. The five-minute row is open
  // as well but too young to be listed.
  std::multiset<std::string> got;
  for (const auto& e : *old) got.insert(e.ID + "/" + e.Command);
  EXPECT_EQ(got, (std::multiset<std::string>{"M1/DISCONNECT", "M2/CONNECT"}));
}

TEST_F(ConnectorDB, PurgeKeepsRowsThatWereNeverCompleted) {
  // Rows as other programs may leave them: zero dates need a lenient mode.
  SQL("SET SESSION sql_mode = '';"
      "INSERT INTO mq (id, requestdatetime, completedatetime, status) VALUES "
      "('never-null', NOW() - INTERVAL 90 DAY, NULL, 'INPROGRESS'),"
      "('never-zero', NOW() - INTERVAL 90 DAY, '0000-00-00 00:00:00', 'INPROGRESS'),"
      "('never-epoch', NOW() - INTERVAL 90 DAY, '1970-01-01 00:00:01', 'INPROGRESS'),"
      "('old-done', NOW() - INTERVAL 90 DAY, NOW() - INTERVAL 8 DAY, 'DONE'),"
      "('epoch-plus-one', NOW() - INTERVAL 90 DAY, '1970-01-01 00:00:02', 'DONE'),"
      "('recent-done', NOW() - INTERVAL 90 DAY, NOW() - INTERVAL 6 DAY, 'DONE');");
  auto n = database::PurgeOldMQRequests(Bg(), Pool(), 7);
  ASSERT_TRUE(n.has_value()) << n.error().msg;
  // Age is judged by completion, since all six requests are 90 days old. With a limit of 7 days,
  // old-done goes at 8 and recent-done stays at 6. The first second of 1970 counts as never
  // completed, the next one as a real date, so epoch-plus-one goes too.
  EXPECT_EQ(*n, 2);
  auto r = Pool().Query(Bg(), "SELECT id FROM mq ORDER BY id");
  ASSERT_TRUE(r.has_value());
  std::vector<std::string> left;
  for (const auto& row : *r) left.push_back(row.Str(0));
  EXPECT_EQ(left, (std::vector<std::string>{"never-epoch", "never-null", "never-zero", "recent-done"}));
}

TEST_F(ConnectorDB, ReadingRowsWithNullColumns) {
  // Optional columns left NULL read as empty text and the zero time.
  SQL("INSERT INTO mq (portal, account, id, command, requestdatetime) VALUES "
      "('p', 'a', 'S1', 'READ', NOW() - INTERVAL 1 HOUR);");
  auto rows = database::OldMQRequests(Bg(), Pool(), 30);
  ASSERT_TRUE(rows.has_value()) << rows.error().msg;
  ASSERT_EQ(rows->size(), 1u);
  const auto& e = rows->front();
  // The insert names no status, so this value comes from the column's default.
  EXPECT_EQ(e.Status, "INPROGRESS");
  EXPECT_EQ(e.Parameters, "");
  EXPECT_EQ(e.Result, "");
  EXPECT_EQ(e.DeviceID, "");
  EXPECT_EQ(e.ReqID, "");
  EXPECT_TRUE(database::IsZero(e.CompleteDateTime));
  EXPECT_TRUE(database::IsZero(e.ResultDateTime));
  auto log = database::LogObject(e);
  EXPECT_EQ(log["id"], "S1");
  // Pins the number of logged fields, so adding or dropping one means changing this count.
  EXPECT_EQ(log.size(), 17u);

  // A NULL where the record needs text makes the row unreadable.
  SQL("ALTER TABLE mq MODIFY statustypeid VARCHAR(32) NULL;"
      "INSERT INTO mq (portal, account, id, command, statustypeid, requestdatetime) VALUES "
      "('p', 'a', 'S2', 'READ', NULL, NOW() - INTERVAL 1 HOUR);");
  auto bad = database::OldMQRequests(Bg(), Pool(), 30);
  // Restores the shared table before the assertions, since a failed ASSERT would leave the test
  // with the column still nullable. The rows go first, because a NULL left in the column would
  // conflict with NOT NULL.
  SQL("DELETE FROM mq; ALTER TABLE mq MODIFY statustypeid VARCHAR(32) NOT NULL DEFAULT '';");
  // One unreadable row fails the whole read, although the good row S1 is still in the table.
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().msg.rfind("failed to parse MQ information: ", 0), 0u) << bad.error().msg;
}

// ---------------------------------------------------------------------------
// Start-up

TEST_F(ConnectorDB, StartUpMakesOnePipePerManagedComType) {
  Env env;
  env.cfg.FifoPrefix = TestName();
  env.db = pool_;
  // The first row must get no pipe because it is not managed. The second is managed but has a name
  // that cannot be used, and it must be passed over without failing the start-up.
  SQL("INSERT INTO com (uniq, com, smart, managed) VALUES (90, 'Unmanaged', 1, 0), (91, '../evil', 1, 1);");
  std::string dir = connector::PipeDir(&env.cfg);

  // A pipe that exists already is left as it is.
  ASSERT_TRUE(connector::CreatePipeDir(dir).has_value());
  // Made by hand with mode 0600, which is checked again after the start-up.
  ASSERT_EQ(::mkfifo((dir + "/MultiSpeak.fifo").c_str(), 0600), 0);

  auto st = app::createSocketFiles(env);
  // Runs before the assertion so that the two extra com types are gone even if the start-up
  // failed; SetUp clears mq only.
  SQL("DELETE FROM com WHERE uniq IN (90, 91);");
  ASSERT_TRUE(st.has_value()) << st.error().msg;

  std::set<std::string> made;
  for (const auto& e : fs::directory_iterator(dir)) {
    made.insert(e.path().filename().string());
    // symlink_status does not follow links, so a link to a pipe would fail here.
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(e.path()))) << e.path();
  }
  // The comparison is exact: a pipe for the unmanaged type would show up as an extra name.
  EXPECT_EQ(made, (std::set<std::string>{"MultiSpeak.fifo", "MultiSpeak_MLPP.fifo"}));
  EXPECT_EQ(fs::status(dir + "/MultiSpeak.fifo").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write)
      << "the existing pipe was not replaced";
  EXPECT_FALSE(fs::exists(fs::path(dir).parent_path() / "evil.fifo"));
  EXPECT_TRUE(app::createSocketFiles(env).has_value()) << "a second start finds everything in place";

  // A fresh start makes the directory private.
  Env fresh;
  // A new prefix means that this directory does not exist yet, so its mode comes from
  // createSocketFiles and not from the CreatePipeDir call above.
  fresh.cfg.FifoPrefix = TestName() + "_fresh";
  fresh.db = pool_;
  ASSERT_TRUE(app::createSocketFiles(fresh).has_value());
  struct stat info {};
  ASSERT_EQ(::lstat(connector::PipeDir(&fresh.cfg).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
}

}  // namespace
}  // namespace vorla
