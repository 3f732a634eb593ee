// The pending-disconnection scheduler, the request time-out and purge, and
// the holiday check: the scheduler's decisions at chosen moments (through an
// injected clock, never by waiting), its passes against MariaDB with a fake
// connector, the time-out pass, and the loops' stop.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/timefmt.h"
#include "connector/connector.h"
#include "database/database.h"
#include "fakes/connector.h"
#include "meter/scheduler.h"
#include "support/connected.h"
#include "support/rows.h"
#include "support/testdb.h"
#include "support/testserver.h"
#include "support/tmpdir.h"

namespace vorla {
namespace {

using fakes::FakeConnector;
using meter::DiscoDecision;
using meter::LocalTime;
using testing::TestServer;
using namespace std::chrono_literals;

const auto* const kTmpEnv = ::testing::AddGlobalTestEnvironment(new testing::TmpDirEnv("scheduler"));

// An instant given by the local wall clock (whatever TZ says).
meter::SysTime Local(int y, int mo, int d, int h, int mi, int s, std::chrono::microseconds frac = {}) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + frac;
}

TEST(ClockTime, Parse) {
  struct Case {
    std::string text;
    int minutes;  // -1: refused
  };
  const std::vector<Case> cases = {
      {"8:00", 480}, {"08:00", 480}, {"0:00", 0},     {"23:59", 1439}, {"14:30", 870},
      {"24:00", -1}, {"8:60", -1},   {"8:0", -1},     {"8:000", -1},   {"123:00", -1},
      {"", -1},      {" 08:00", -1}, {"08:00 ", -1},  {"0800", -1},    {"08-00", -1},
      {"ab:cd", -1}, {"8:5x", -1},   {"2:30pm", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    auto r = timefmt::ParseClockTime(c.text);
    if (c.minutes < 0) {
      EXPECT_FALSE(r);
    } else {
      ASSERT_TRUE(r) << r.error().msg;
      EXPECT_EQ(r->count(), c.minutes);
    }
  }
}

TEST(LocalClock, DateTextAndWeekday) {
  const LocalTime t = meter::ToLocalTime(Local(2023, 5, 9, 14, 30, 15, 250000us));
  EXPECT_EQ(meter::HolidayDate(t), "2023-5-9");
  EXPECT_EQ(t.weekday, 2);  // a Tuesday
  EXPECT_EQ(t.dayMicros, (14 * 3600 + 30 * 60 + 15) * 1000000LL + 250000);
  EXPECT_EQ(meter::HolidayDate(meter::ToLocalTime(Local(2024, 12, 25, 0, 0, 0))), "2024-12-25");
}

TEST(Scheduler, Decisions) {
  auto at = [](int weekday, int h, int m, int s, int64_t micros = 0) {
    LocalTime t{2024, 3, 13, weekday, 0};
    t.dayMicros = (int64_t{h} * 3600 + m * 60 + s) * 1000000 + micros;
    return t;
  };
  auto ami = [](std::string mode, std::string deadline, bool sat = false, bool sun = false) {
    config::AMIConfig a;
    a.DiscoMode = std::move(mode);
    a.DiscoDeadline = std::move(deadline);
    a.DiscoSaturday = sat;
    a.DiscoSunday = sun;
    return a;
  };
  constexpr int kWed = 3, kSat = 6, kSun = 0;
  struct Case {
    const char* name;
    config::AMIConfig ami;
    LocalTime now;
    bool holiday;
    DiscoDecision want;
  };
  const std::vector<Case> cases = {
      {"no restriction", ami("", ""), at(kWed, 3, 0, 0), false, DiscoDecision::Send},
      {"holiday", ami("", ""), at(kWed, 12, 0, 0), true, DiscoDecision::Holiday},
      {"holiday before weekend", ami("", ""), at(kSun, 12, 0, 0), true, DiscoDecision::Holiday},
      {"Saturday barred", ami("", "", false, true), at(kSat, 12, 0, 0), false, DiscoDecision::Weekend},
      {"Saturday allowed", ami("", "", true, false), at(kSat, 12, 0, 0), false, DiscoDecision::Send},
      {"Sunday barred", ami("", "", true, false), at(kSun, 12, 0, 0), false, DiscoDecision::Weekend},
      {"Sunday allowed", ami("", "", false, true), at(kSun, 12, 0, 0), false, DiscoDecision::Send},
      {"deadline not reached", ami("PENDINGDISCO", "14:30"), at(kWed, 14, 29, 59, 999999), false,
       DiscoDecision::BeforeDeadline},
      {"deadline reached", ami("PENDINGDISCO", "14:30"), at(kWed, 14, 30, 0), false, DiscoDecision::Send},
      {"deadline one-digit hour", ami("PENDINGDISCO", "9:05"), at(kWed, 9, 4, 0), false,
       DiscoDecision::BeforeDeadline},
      {"unreadable deadline sets none", ami("PENDINGDISCO", "2:30pm"), at(kWed, 0, 5, 0), false, DiscoDecision::Send},
      {"mode compared exactly", ami("pendingdisco", "14:30"), at(kWed, 1, 0, 0), false, DiscoDecision::Send},
      {"window: before start", ami("DISCORANGE", "08:00-17:00"), at(kWed, 7, 59, 59), false,
       DiscoDecision::OutsideWindow},
      {"window: at start", ami("DISCORANGE", "08:00-17:00"), at(kWed, 8, 0, 0), false, DiscoDecision::Send},
      {"window: inside", ami("DISCORANGE", "08:00-17:00"), at(kWed, 12, 0, 0), false, DiscoDecision::Send},
      {"window: at end", ami("DISCORANGE", "08:00-17:00"), at(kWed, 17, 0, 0), false, DiscoDecision::Send},
      {"window: just past end", ami("DISCORANGE", "08:00-17:00"), at(kWed, 17, 0, 0, 500000), false,
       DiscoDecision::OutsideWindow},
      {"window: after end", ami("DISCORANGE", "08:00-17:00"), at(kWed, 17, 0, 1), false,
       DiscoDecision::OutsideWindow},
      {"window with spaces is closed", ami("DISCORANGE", "08:00 - 17:00"), at(kWed, 12, 0, 0), false,
       DiscoDecision::OutsideWindow},
      {"unreadable start restricts nothing", ami("DISCORANGE", "x-17:00"), at(kWed, 0, 1, 0), false,
       DiscoDecision::Send},
      {"unreadable start, past end", ami("DISCORANGE", "x-17:00"), at(kWed, 17, 30, 0), false,
       DiscoDecision::OutsideWindow},
      {"window without end is closed", ami("DISCORANGE", "08:00"), at(kWed, 12, 0, 0), false,
       DiscoDecision::OutsideWindow},
      {"empty window is closed", ami("DISCORANGE", ""), at(kWed, 12, 0, 0), false, DiscoDecision::OutsideWindow},
      {"further parts ignored", ami("DISCORANGE", "08:00-17:00-20:00"), at(kWed, 18, 0, 0), false,
       DiscoDecision::OutsideWindow},
      {"weekend before window", ami("DISCORANGE", "08:00-17:00"), at(kSat, 12, 0, 0), false, DiscoDecision::Weekend},
  };
  const auto log = clog::Get();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(meter::Name(meter::DecideDisco(log, "P", c.ami, c.now, c.holiday)), meter::Name(c.want));
  }
}

TEST(Scheduler, LoopGoesOnAfterAFailedPassAndEndsAtTheStop) {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  std::jthread loop([&](std::stop_token st) {
    meter::RunLoop(st, clog::Get(), 1ms, [&] {
      int n;
      {
        std::lock_guard lk(mu);
        n = ++calls;
      }
      cv.notify_all();
      if (n == 1) throw std::runtime_error("first pass fails");
    });
  });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return calls >= 3; }));
  }
  loop.request_stop();
  loop.join();
}

// Portals A, B, D, X have AMI settings (D a window written with spaces, X a
// connector that never reads); C has none. A has a holiday on Wednesday
// 2024-03-13.
constexpr const char* kFixture = R"SQL(
  DELETE FROM meters; DELETE FROM mq; DELETE FROM life; DELETE FROM amical;
  INSERT INTO meters (portal, serialnumber, id, account, locid, com, server, meterstate, discoprofile) VALUES
    ('A', 'A1', 'DA1', 'unassigned', 'unassigned', 'MultiSpeak', 'sa', 'PENDINGDISCO', ''),
    ('B', 'B1', 'DB1', 'AB', 'LB', 'MultiSpeak', 'sb', 'PENDINGDISCO', ''),
    ('B', 'B2', 'DB2', 'unassigned', 'unassigned', 'STS', '', 'PENDINGDISCO', 'PendingAny'),
    ('B', 'B3', 'DB3', 'unassigned', 'unassigned', 'MultiSpeak', 'sb', 'PENDINGDISCO', 'Default'),
    ('B', 'B4', 'DB4', 'unassigned', 'unassigned', 'MultiSpeak', 'sb', 'CONNECTED', ''),
    ('C', 'C1', 'DC1', 'unassigned', 'unassigned', 'MultiSpeak', 'sc', 'PENDINGDISCO', ''),
    ('D', 'D1', 'DD1', 'unassigned', 'unassigned', 'MultiSpeak', 'sd', 'PENDINGDISCO', ''),
    ('X', 'X1', 'DX1', 'unassigned', 'unassigned', 'Dead', '', 'PENDINGDISCO', '');
  INSERT INTO amical (portal, date, mode) VALUES
    ('A', '2024-03-13', 'NO DISCONNECTS'), ('A', '2023-05-09', 'NO DISCONNECTS'), ('A', '2023-05-10', 'SOMETHING'),
    ('B', '2023-05-11', 'NO DISCONNECTS');
)SQL";

class SchedulerDBTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    svc_ = std::make_unique<testing::ConnectedService>(testing::ConnectedService::Options{
        .name = "scheduler", .comTypes = {"MultiSpeak", "STS"}, .configure = [](config::Config& cfg) {
          cfg.Svc.PipeOpenTimeoutMs = 500;
          cfg.AmiConfig["A"] = {};
          cfg.AmiConfig["B"].DiscoMode = "DISCORANGE";
          cfg.AmiConfig["B"].DiscoDeadline = "06:00-20:00";
          cfg.AmiConfig["D"].DiscoMode = "DISCORANGE";
          cfg.AmiConfig["D"].DiscoDeadline = "06:00 - 20:00";
          cfg.AmiConfig["X"] = {};
          cfg.Retention.MQExpireFreq = 60;
          cfg.Retention.MQPurgeFreq = 30;
        }});
    ASSERT_TRUE(svc_->ok());
    srv_ = &svc_->server();
    fake_ = &svc_->connector();
    testing::RunSQL(srv_->dbName(),
                    "INSERT INTO portals (portal, portalname, mnytext) VALUES ('A', 'A', 'JMD'), ('B', 'B', 'JMD'), "
                    "('C', 'C', 'JMD'), ('D', 'D', 'JMD'), ('X', 'X', 'JMD')");
  }
  static void TearDownTestSuite() {
    svc_.reset();
    srv_ = nullptr;
    fake_ = nullptr;
  }
  void SetUp() override { testing::RunSQL(srv_->dbName(), kFixture); }

  static std::vector<std::string> Column(const std::string& sql) { return testing::Column(srv_->db(), sql); }

  static inline std::unique_ptr<testing::ConnectedService> svc_;
  static inline TestServer* srv_ = nullptr;
  static inline FakeConnector* fake_ = nullptr;
};

TEST_F(SchedulerDBTest, PendingPass) {
  struct Case {
    const char* name;
    meter::SysTime now;
    std::vector<std::string> lines;   // com type: serial numbers of each line
    std::vector<std::string> states;  // of every meter
  };
  const std::vector<std::string> untouched = {"A1=PENDINGDISCO", "B1=PENDINGDISCO", "B2=PENDINGDISCO",
                                              "B3=PENDINGDISCO", "B4=CONNECTED",    "C1=PENDINGDISCO",
                                              "D1=PENDINGDISCO", "X1=PENDINGDISCO"};
  const std::vector<Case> cases = {
      {"A's holiday, B inside its window: one batch per com type, held profiles forced", Local(2024, 3, 13, 10, 0, 0),
       {"MultiSpeak: DISCONNECT B1 B3", "STS: DISCONNECT B2"},
       {"A1=PENDINGDISCO", "B1=DISCONNECTING", "B2=DISCONNECTING", "B3=DISCONNECTING", "B4=CONNECTED",
        "C1=PENDINGDISCO", "D1=PENDINGDISCO", "X1=PENDINGDISCO"}},
      {"the next day A is sent too", Local(2024, 3, 14, 10, 0, 0),
       {"MultiSpeak: DISCONNECT A1", "MultiSpeak: DISCONNECT B1 B3", "STS: DISCONNECT B2"},
       {"A1=DISCONNECTING", "B1=DISCONNECTING", "B2=DISCONNECTING", "B3=DISCONNECTING", "B4=CONNECTED",
        "C1=PENDINGDISCO", "D1=PENDINGDISCO", "X1=PENDINGDISCO"}},
      {"outside B's window only A is sent", Local(2024, 3, 14, 20, 0, 1), {"MultiSpeak: DISCONNECT A1"},
       {"A1=DISCONNECTING", "B1=PENDINGDISCO", "B2=PENDINGDISCO", "B3=PENDINGDISCO", "B4=CONNECTED",
        "C1=PENDINGDISCO", "D1=PENDINGDISCO", "X1=PENDINGDISCO"}},
      {"a Saturday sends nothing", Local(2024, 3, 16, 10, 0, 0), {}, untouched},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const size_t seen = fake_->Lines().size();
    const auto& cfg = srv_->env().cfg;
    meter::MeterPendingPass(srv_->ctx(), srv_->db(), cfg, [&] { return c.now; });
    // A marker on each pipe: once both arrive, every line of the pass is read.
    for (const char* com : {"MultiSpeak", "STS"}) {
      auto mark = connector::New();
      mark.Cmd = "MARK";
      ASSERT_TRUE(mark.Send(srv_->ctx(), com));
    }
    ASSERT_TRUE(fake_->WaitFor([&](const FakeConnector::State& s) {
      int marks = 0;
      for (size_t i = seen; i < s.lines.size(); ++i) marks += s.lines[i].Command() == "MARK";
      return marks == 2;
    }));
    std::vector<std::string> lines;
    const auto all = fake_->Lines();
    for (size_t i = seen; i < all.size(); ++i) {
      if (all[i].Command() == "MARK") continue;
      std::string l = all[i].comType + ": " + all[i].Command();
      for (const auto& s : all[i].Serials()) l += " " + s;
      lines.push_back(l);
    }
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(Column("SELECT CONCAT(serialnumber, '=', meterstate) FROM meters ORDER BY serialnumber"), c.states);
    // The dead connector's meter is always tried when its turn comes, never
    // stalls the pass, and its row ends failed.
    const bool weekend = c.lines.empty();
    EXPECT_EQ(Column("SELECT CONCAT(id, ':', status, ':', COALESCE(result, '')) FROM mq WHERE portal = 'X'"),
              weekend ? std::vector<std::string>{} : std::vector<std::string>{"X1:DONE:FAIL"});
  }
}

TEST_F(SchedulerDBTest, PendingPassNotes) {
  meter::MeterPendingPass(srv_->ctx(), srv_->db(), srv_->env().cfg, [] { return Local(2024, 3, 13, 10, 0, 0); });
  EXPECT_EQ(Column("SELECT CONCAT_WS('|', lifeevent, portal, login, account, locid, serialnumber, description) "
                   "FROM life ORDER BY uniq"),
            (std::vector<std::string>{
                "disconnect|B|system|AB|LB|B1|Disconnecting meter B1",
                "disconnect|B|system|unassigned|unassigned|B3|Disconnecting meter B3",
                "disconnect|B|system|unassigned|unassigned|B2|Disconnecting meter B2",
                "disconnect|X|system|unassigned|unassigned|X1|Disconnecting meter X1",
                "error|X|system|unassigned|unassigned|X1|Command DISCONNECT failed to run",
            }));
}

TEST_F(SchedulerDBTest, TimeoutPass) {
  testing::RunSQL(srv_->dbName(), R"SQL(
    INSERT INTO meters (portal, serialnumber, account, com, meterstate) VALUES
      ('A', 'T1', 'AT1', 'MultiSpeak', 'CONNECTING'), ('A', 'T2', 'AT2', 'MultiSpeak', 'DISCONNECTING'),
      ('A', 'T3', 'AT3', 'MultiSpeak', 'CONNECTING'), ('A', 'T4', 'AT4', 'MultiSpeak', 'CONNECTING'),
      ('A', 'T5', 'AT5', 'MultiSpeak', 'CONNECTING'), ('A', 'T6', 'AT6', 'MultiSpeak', 'PENDINGDISCO');
    INSERT INTO mq (portal, account, status, id, command, requestdatetime, completedatetime, result, login, reqid) VALUES
      ('A', 'AT1', 'INPROGRESS', 'T1', 'CONNECT', NOW() - INTERVAL 2 HOUR, NULL, NULL, 'system', 'r1'),
      ('A', 'AT1', 'INPROGRESS', 'T1', 'CONNECT', NOW() - INTERVAL 90 MINUTE, NULL, NULL, 'system', 'r2'),
      ('A', 'AT2', 'INPROGRESS', 'T2', 'DISCONNECT', NOW() - INTERVAL 2 HOUR, NULL, NULL, 'system', 'r3'),
      ('A', 'AT3', 'INPROGRESS', 'T3', 'READ', NOW() - INTERVAL 2 HOUR, NULL, NULL, 'system', 'r4'),
      ('A', 'AT4', 'INPROGRESS', 'T4', 'CONNECT', NOW() - INTERVAL 10 MINUTE, NULL, NULL, 'system', 'r5'),
      ('', 'AT5', 'INPROGRESS', 'T5', 'CONNECT', NOW() - INTERVAL 2 HOUR, NULL, NULL, 'system', 'r6'),
      ('A', 'AT6', 'INPROGRESS', 'T6', 'PENDINGDISCO', NOW() - INTERVAL 2 HOUR, NULL, NULL, 'system', 'r7'),
      ('A', 'AP1', 'DONE', 'P1', 'CONNECT', NOW() - INTERVAL 41 DAY, NOW() - INTERVAL 40 DAY, 'SUCCESS', 'system', 'r8'),
      ('A', 'AP2', 'DONE', 'P2', 'CONNECT', NOW() - INTERVAL 11 DAY, NOW() - INTERVAL 10 DAY, 'SUCCESS', 'system', 'r9'),
      ('A', 'AP3', 'FAIL', 'P3', 'CONNECT', NOW() - INTERVAL 100 DAY, NULL, 'TIMEOUT', 'system', 'r10');
  )SQL");
  meter::TimeoutRequestsPass(srv_->ctx(), srv_->db(), srv_->env().cfg);

  EXPECT_EQ(Column("SELECT CONCAT(reqid, ':', status, ':', COALESCE(result, '')) FROM mq ORDER BY uniq"),
            (std::vector<std::string>{"r1:FAIL:TIMEOUT", "r2:FAIL:TIMEOUT", "r3:FAIL:TIMEOUT", "r4:FAIL:TIMEOUT",
                                      "r5:INPROGRESS:", "r6:FAIL:TIMEOUT", "r7:FAIL:TIMEOUT", "r9:DONE:SUCCESS",
                                      "r10:FAIL:TIMEOUT"}));
  EXPECT_EQ(Column("SELECT CONCAT(serialnumber, '=', meterstate) FROM meters WHERE serialnumber LIKE 'T%' "
                   "ORDER BY serialnumber"),
            (std::vector<std::string>{"T1=DISCONNECTED", "T2=CONNECTED", "T3=CONNECTING", "T4=CONNECTING",
                                      "T5=DISCONNECTED", "T6=CONNECTED"}));
  // One note per listed row (two for T1), none for the row without a portal.
  EXPECT_EQ(Column("SELECT CONCAT_WS('|', lifeevent, portal, login, account, locid, serialnumber, description) "
                   "FROM life ORDER BY serialnumber, uniq"),
            (std::vector<std::string>{"mqtimeout|A|system|AT1||T1|AMI request for CONNECT has timed out",
                                      "mqtimeout|A|system|AT1||T1|AMI request for CONNECT has timed out",
                                      "mqtimeout|A|system|AT2||T2|AMI request for DISCONNECT has timed out",
                                      "mqtimeout|A|system|AT3||T3|AMI request for READ has timed out",
                                      "mqtimeout|A|system|AT6||T6|AMI request for PENDINGDISCO has timed out"}));
}

TEST_F(SchedulerDBTest, HolidayCheck) {
  struct Case {
    std::string method, query;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", "?date=2023-5-9", 400, R"({"error":200,"error_message":"invalid or no portal given \"\""})"},
      {"GET", "?portal=nope&date=2023-5-9", 400, R"({"error":200,"error_message":"invalid or no portal given \"nope\""})"},
      {"GET", "?portal=A", 400,
       R"({"error":201,"error_message":"no date given, date must by in year-month-day format"})"},
      {"GET", "?portal=A&date=2023-5-9", 200, R"({"error":0,"data":{"is_holiday":true}})"},
      {"GET", "?portal=A&date=2023-05-09", 200, R"({"error":0,"data":{"is_holiday":true}})"},
      {"GET", "?portal=A&date=2023-05-09&date=2023-05-11", 200, R"({"error":0,"data":{"is_holiday":true}})"},
      {"GET", "?portal=A&date=2023-05-10", 200, R"({"error":0,"data":{"is_holiday":false}})"},
      {"GET", "?portal=A&date=2023-05-11", 200, R"({"error":0,"data":{"is_holiday":false}})"},
      {"GET", "?portal=B&date=2023-5-11", 200, R"({"error":0,"data":{"is_holiday":true}})"},
      {"GET", "?portal=A&date=not-a-date", 200, R"({"error":0,"data":{"is_holiday":false}})"},
      {"GET", "?portal=A&date=x%27%20OR%20%271%27%3D%271", 200, R"({"error":0,"data":{"is_holiday":false}})"},
      {"POST", "?portal=A&date=2023-5-9", 405, "Method POST is not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.query);
    auto res = srv_->Do(c.method, "/meters/ami-control/is-holiday" + c.query);  // open: no credentials
    EXPECT_EQ(res.status, c.status) << res.error;
    EXPECT_EQ(res.body.substr(0, c.body.size()), c.body);
  }
}

TEST_F(SchedulerDBTest, LoopsEndAtTheStop) {
  // A pass that saw its clock has started; the stop must cut the minute's
  // sleep after it, and the time-out loop's half hour.
  std::mutex mu;
  std::condition_variable cv;
  bool passed = false;
  app::Workers workers;
  workers.Start("meterPending", [&](std::stop_token st) {
    meter::meterPending(srv_->env().BgContext(), srv_->env().db.get(), st, [&] {
      {
        std::lock_guard lk(mu);
        passed = true;
      }
      cv.notify_all();
      return Local(2024, 3, 16, 10, 0, 0);  // a Saturday: nothing is sent
    });
  });
  workers.Start("timeoutRequests", [&](std::stop_token st) { meter::timeoutRequests(srv_->env().BgContext(), srv_->env().db.get(), st);
  });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return passed; }));
  }
  workers.StopAll();
  EXPECT_EQ(Column("SELECT meterstate FROM meters WHERE serialnumber = 'B1'"), std::vector<std::string>{"PENDINGDISCO"});
}

}  // namespace
}  // namespace vorla
