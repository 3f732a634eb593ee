// The delayed MLPP credit: stored by the switch that decided it, it outlives
// the process that stored it and is sent once by the next start, however
// many instances of the service share the database.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/workers.h"
#include "common/tasks.h"
#include "database/database.h"
#include "fakes/connector.h"
#include "meter/coms.h"
#include "support/connected.h"
#include "support/rows.h"
#include "support/testdb.h"
#include "support/testserver.h"
#include "support/tmpdir.h"

namespace vorla {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

const auto* const kTmpEnv = ::testing::AddGlobalTestEnvironment(new testing::TmpDirEnv("setcredit"));

constexpr const char* kFixture = R"SQL(
  INSERT INTO customers (portal, account, name) VALUES ('demo', 'A1', 'Ann');
  INSERT INTO unitwallet (portal, account, units, balance) VALUES ('demo', 'A1', 'kWh', 12.5);
  INSERT INTO meters (portal, serialnumber, id, account, locid, com, server, created, units) VALUES
    ('demo', 'M-MS', 'D-1', 'A1', 'L1', 'MultiSpeak', 'srv1', '2020-01-01 00:00:00', 'kWh');
)SQL";

using testing::Count;

TEST(DelayedCredit, SurvivesAStopAndIsSentOnceByTwoInstances) {
  testing::ConnectedService svc({.name = "setcredit",
                                 .comTypes = {"MultiSpeak_MLPP", "MultiSpeak"},
                                 .configure = [](config::Config& cfg) {
                                   cfg.AmiConfig["demo"].MlppSetcreditDelay = 30;
                                   cfg.Svc.SetCreditPollMs = 20;
                                 }});
  ASSERT_TRUE(svc.ok());
  auto& srv = svc.server();
  srv.AddDemoTenants();
  testing::RunSQL(srv.dbName(), kFixture);

  auto r = srv.DoAs("alice", "POST", "/meters/com-types/update-meter-coms",
                    Json{{"portal", "demo"}, {"serial_number", "M-MS"}, {"com_type", "MultiSpeak_MLPP"}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(svc.connector().WaitForLines(1));
  EXPECT_EQ(svc.connector().Lines()[0].Command(), "ENROLLPPM");

  // The process stops inside the delay: its tasks end, the credit stays stored.
  tasks::StopAll();
  EXPECT_TRUE(tasks::WaitIdle(10s));
  tasks::Resume();
  ASSERT_EQ(Count(srv.db(), "SELECT COUNT(*) FROM setcredits WHERE sent IS NULL AND claimed IS NULL"), 1);

  // Later: the delay has passed, and two instances start on the database,
  // each with a pool of its own, and a few more credits are due beside it.
  testing::RunSQL(srv.dbName(), R"SQL(
    INSERT INTO setcredits (portal, meterportal, account, locid, serialnumber, meterid, server, com, units, due)
      SELECT portal, meterportal, account, locid, serialnumber, meterid, server, com, units, due
      FROM setcredits, (SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4 UNION ALL SELECT 5
                        UNION ALL SELECT 6 UNION ALL SELECT 7 UNION ALL SELECT 8 UNION ALL SELECT 9) n;
    UPDATE setcredits SET due = NOW() - INTERVAL 1 SECOND;
  )SQL");
  constexpr int kCredits = 10;
  std::vector<std::shared_ptr<database::Pool>> pools;
  app::Workers instances;
  for (int i = 0; i < 2; ++i) {
    auto pool = database::Pool::Open(srv.env().cfg.Databases["master"]);
    ASSERT_TRUE(pool) << pool.error().msg;
    pools.push_back(*pool);
    instances.Start("pendingCredits", [&srv, db = pools.back().get()](std::stop_token st) {
      meter::pendingCredits(srv.ctx(), db, st);
    });
  }
  ASSERT_TRUE(svc.connector().WaitForLines(1 + kCredits));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (Count(srv.db(), "SELECT COUNT(*) FROM setcredits WHERE sent IS NULL") != 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  // A few more passes of both senders find nothing left to send.
  instances.StopAll();
  for (auto& p : pools) EXPECT_EQ(meter::SendDueCredits(srv.ctx(), *p), 0);
  EXPECT_TRUE(tasks::WaitIdle(10s));

  auto lines = svc.connector().Lines();
  ASSERT_EQ(lines.size(), 1u + kCredits) << "each credit sent once";
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].comType + ":" + lines[i].Command(), "MultiSpeak_MLPP:SETCREDIT");
    EXPECT_EQ(lines[i].json["units"], 12.5);
  }
  EXPECT_EQ(Count(srv.db(), "SELECT COUNT(*) FROM setcredits WHERE sent IS NOT NULL"), kCredits);
  EXPECT_EQ(Count(srv.db(), "SELECT COUNT(*) FROM mq WHERE command = 'SETCREDIT'"), kCredits);
  EXPECT_EQ(Count(srv.db(), "SELECT COUNT(*) FROM life WHERE lifeevent = 'unit-adjustment'"), kCredits);
}

// The switch and its credit are one change: a credit exists exactly when the
// transaction that decided it commits.
TEST(DelayedCredit, StoredOnlyWithTheCommittedSwitch) {
  testing::ConnectedService svc({.name = "setcredit_tx",
                                 .comTypes = {"MultiSpeak_MLPP", "MultiSpeak"},
                                 .configure = [](config::Config& cfg) {
                                   cfg.AmiConfig["demo"].MlppSetcreditDelay = 30;
                                 }});
  ASSERT_TRUE(svc.ok());
  auto& srv = svc.server();
  testing::RunSQL(srv.dbName(), kFixture);
  auto meter = database::GetMeter(srv.ctx(), srv.db(), "M-MS", "");
  ASSERT_TRUE(meter) << meter.error().msg;
  auto pool = srv.env().db;
  for (bool commit : {false, true}) {
    auto st = database::WithTx(srv.ctx(), srv.db(), [&](database::Tx& tx) -> Status {
      if (auto s = meter::postComTypeSwitch(srv.ctx(), tx, pool, "demo", "MultiSpeak",
                                            [&] { auto m = *meter; m.Com = "MultiSpeak_MLPP"; return m; }());
          !s)
        return s;
      if (!commit) return Fail("rolled back on purpose");
      return {};
    });
    EXPECT_EQ(static_cast<bool>(st), commit);
    EXPECT_EQ(Count(srv.db(), "SELECT COUNT(*) FROM setcredits"), commit ? 1 : 0) << "commit=" << commit;
  }
  EXPECT_TRUE(tasks::WaitIdle(10s));
}

// A credit that cannot be queued (its wallet cannot be read) is not stamped
// sent: it stays due and goes out, once, when it can.
TEST(DelayedCredit, StaysDueWhileItCannotBeSent) {
  testing::ConnectedService svc({.name = "setcredit_retry",
                                 .comTypes = {"MultiSpeak_MLPP", "MultiSpeak"},
                                 .configure = [](config::Config&) {}});
  ASSERT_TRUE(svc.ok());
  auto& srv = svc.server();
  testing::RunSQL(srv.dbName(), kFixture);
  auto meter = database::GetMeter(srv.ctx(), srv.db(), "M-MS", "");
  ASSERT_TRUE(meter) << meter.error().msg;
  meter->Com = "MultiSpeak_MLPP";
  testing::RunSQL(srv.dbName(), "RENAME TABLE unitwallet TO unitwallet_away;");
  ASSERT_TRUE(meter::ScheduleSetCredit(srv.ctx(), srv.db(), nullptr, "demo", *meter));
  EXPECT_EQ(meter::SendDueCredits(srv.ctx(), srv.db()), 0);
  EXPECT_EQ(Count(srv.db(), "SELECT COUNT(*) FROM setcredits WHERE sent IS NULL AND claimed IS NULL"), 1);
  EXPECT_EQ(Count(srv.db(), "SELECT COUNT(*) FROM mq"), 0);

  testing::RunSQL(srv.dbName(), "RENAME TABLE unitwallet_away TO unitwallet;");
  EXPECT_EQ(meter::SendDueCredits(srv.ctx(), srv.db()), 1);
  EXPECT_EQ(meter::SendDueCredits(srv.ctx(), srv.db()), 0);
  ASSERT_TRUE(svc.connector().WaitForLines(1));
  EXPECT_EQ(svc.connector().Lines()[0].Command(), "SETCREDIT");
  EXPECT_EQ(Count(srv.db(), "SELECT COUNT(*) FROM setcredits WHERE sent IS NOT NULL"), 1);
  EXPECT_EQ(Count(srv.db(), "SELECT COUNT(*) FROM mq WHERE command = 'SETCREDIT'"), 1);
  EXPECT_TRUE(tasks::WaitIdle(10s));
}

}  // namespace
}  // namespace vorla
