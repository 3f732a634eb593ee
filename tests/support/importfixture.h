// The fixture of the bulk-import tests that watch prepayment commands: a
// database of the test binary's own, a fake head-end connector serving the
// MultiSpeak and MultiSpeak_MLPP pipes, and portal demo's MLPP credit sent
// without delay. Each test starts from the suite's fixture SQL.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/tasks.h"
#include "config/config.h"
#include "connector/pipes.h"
#include "database/database.h"
#include "fakes/connector.h"
#include "support/rows.h"
#include "support/testdb.h"

namespace vorla::testing {

class ImportConnectorTest : public ::testing::Test {
 public:
  // StartSuite creates the database (named after prefix) and starts the
  // connector on pipes of that FIFO prefix; fixtureSQL runs before each test.
  static void StartSuite(const std::string& prefix, const char* fixtureSQL) {
    dbName_ = UniqueDBName(prefix);
    entry_ = CreateTestDatabase(dbName_);
    fixture_ = fixtureSQL;
    cfg_.FifoPrefix = prefix;
    cfg_.Svc.PipeOpenTimeoutMs = 5000;
    cfg_.AmiConfig["demo"].MlppSetcreditDelay = 0;
    fake_ = std::make_unique<fakes::FakeConnector>(fakes::FakeConnector::Options{
        .dir = connector::PipeDir(&cfg_), .comTypes = {"MultiSpeak_MLPP", "MultiSpeak"}});
    ASSERT_TRUE(fake_->Start());
  }
  static void TearDownTestSuite() {
    tasks::WaitIdle(std::chrono::seconds(10));
    fake_->Stop();
    fake_.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(tasks::WaitIdle(std::chrono::seconds(10)));
    auto pool = database::Pool::Open(entry_);
    ASSERT_TRUE(pool) << pool.error().msg;
    pool_ = *pool;
    ctx_.cfg = &cfg_;
    Reset();
  }
  // Reset loads the fixture again; the commands sent so far no longer count.
  void Reset() {
    RunSQL(dbName_, fixture_);
    seen_ = fake_->Lines().size();
  }

  std::string Q(const std::string& sql) { return testing::One(*pool_, sql); }
  // "COMMAND serial[ account][ units=N]" of the lines since the test (or the
  // last Reset) began, once every task has ended; each line has its committed
  // queue row.
  std::vector<std::string> Commands() {
    EXPECT_TRUE(tasks::WaitIdle(std::chrono::seconds(10)));
    const auto want = static_cast<size_t>(std::max<int64_t>(0, testing::Count(*pool_, "SELECT COUNT(*) FROM mq")));
    EXPECT_TRUE(fake_->WaitForLines(seen_ + want));
    std::vector<std::string> out;
    auto lines = fake_->Lines();
    for (size_t i = seen_; i < lines.size(); ++i) {
      std::string c = lines[i].Command();
      for (const auto& s : lines[i].Serials()) c += " " + s;
      if (lines[i].json.contains("account")) c += " " + lines[i].json["account"][0].get<std::string>();
      if (lines[i].json.contains("units")) c += " units=" + lines[i].json["units"].dump();
      out.push_back(c);
    }
    return out;
  }

  static inline std::string dbName_;
  static inline config::Database entry_;
  static inline config::Config cfg_;
  static inline std::unique_ptr<fakes::FakeConnector> fake_;
  static inline const char* fixture_ = "";
  std::shared_ptr<database::Pool> pool_;
  Context ctx_;
  size_t seen_ = 0;
};

}  // namespace vorla::testing
