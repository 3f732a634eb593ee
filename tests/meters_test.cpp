// The meter registry and the com-type catalogue against a real MariaDB: what
// the readers make of stored rows (NULLs included), how a meter is found by
// serial number or device identifier, what the insert and the update write,
// and the error texts callers see.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/timefmt.h"
#include "database/comtypes.h"
#include "database/database.h"
#include "database/meters.h"
#include "support/testdb.h"

namespace vorla {
namespace {

using database::Meter;
using database::Time;
using namespace std::chrono_literals;

// A handle that forwards to another, counts the statements it is given and
// fails those whose text contains failOn.
class ProbeDB : public database::Database {
 public:
  // Keeps a reference and no ownership, so the wrapped handle must outlive the probe. The tests
  // wrap either the fixture's pool or an open transaction, and both live to the end of the test.
  explicit ProbeDB(database::Database& inner) : inner_(inner) {}
  Result<database::ExecResult> ExecArgs(const Context& ctx, std::string_view sql,
                                        const std::vector<database::Value>& args) override {
    // Counted before the failure check, so a statement that is made to fail counts too.
    ++statements;
    // Returns before forwarding: the database never sees a failing statement, so it cannot have
    // changed a row. The short text is easy to spot at the end of the longer messages the callers
    // build around it.
    if (fails(sql)) return Fail("boom");
    return inner_.ExecArgs(ctx, sql, args);
  }
  Result<database::Rows> QueryArgs(const Context& ctx, std::string_view sql,
                                   const std::vector<database::Value>& args) override {
    // Queries and executed statements share one counter and one failure rule, so a count of 0
    // means that neither kind was issued.
    ++statements;
    if (fails(sql)) return Fail("boom");
    return inner_.QueryArgs(ctx, sql, args);
  }
  // Passed through so that a probe around a transaction still reports that it is in one.
  bool InTx() const override { return inner_.InTx(); }
  void AfterCommit(std::function<void()> fn) override { inner_.AfterCommit(std::move(fn)); }
  // The wrapped handle's zone is used, so times read or written through the probe are converted as
  // they would be without it.
  const date::time_zone* Zone() const override { return inner_.Zone(); }

  int statements = 0;
  // Matched as a case-sensitive piece of the SQL text. "meters" stops whatever names that table,
  // while "UPDATE locations" lets an INSERT into meters through and stops the link that follows
  // it.
  std::string failOn;  // empty: nothing fails

 private:
  // The emptiness test is needed because searching for an empty string succeeds at position 0,
  // which would fail every statement of a probe with no failOn set.
  bool fails(std::string_view sql) const { return !failOn.empty() && sql.find(failOn) != std::string_view::npos; }
  database::Database& inner_;
};

// Cut to whole seconds so that it compares fairly with stored times. If a `before` kept
// 10:00:00.7, a row stamped 10:00:00 within that same second would seem to be older than it.
Time Now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

class MetersTest : public ::testing::Test {
 protected:
  // Runs once for the suite: the tests share one database, and SetUp brings its rows back to a
  // known state. The copies of the catalogue must be taken here, before a test has had the chance
  // to change it.
  static void SetUpTestSuite() {
    dbName_ = testing::UniqueDBName("meters");
    entry_ = testing::CreateTestDatabase(dbName_);
    // The seeded catalogue, to put back before each test.
    testing::RunSQL(dbName_,
                    "CREATE TABLE seed_com AS SELECT * FROM com; "
                    "CREATE TABLE seed_read_source AS SELECT * FROM read_source;");
  }
  // Gives each test its own pool, empty meter, customer and location tables, and the seeded
  // catalogue. A fatal failure here keeps the test body from running, so the tests use pool_
  // without checking it.
  void SetUp() override {
    auto pool = database::Pool::Open(entry_);
    ASSERT_TRUE(pool) << pool.error().msg;
    pool_ = *pool;
    // The catalogue tables are emptied before they are refilled; the other way round the delete
    // would take the seed rows away again. Table definitions are not restored here, so a test that
    // alters one has to put it back itself.
    for (const char* sql : {"DELETE FROM meters", "DELETE FROM customers", "DELETE FROM locations",
                            "DELETE FROM com", "DELETE FROM read_source", "INSERT INTO com SELECT * FROM seed_com",
                            "INSERT INTO read_source SELECT * FROM seed_read_source"}) {
      auto r = pool_->Exec(ctx_, sql);
      ASSERT_TRUE(r) << sql << ": " << r.error().msg;
    }
  }

  // The assertion ends only this helper, not the test that called it. A failed statement marks the
  // test as failed, but the lines after the call still run.
  void Exec(const std::string& sql) {
    auto r = pool_->Exec(ctx_, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().msg;
  }

  // Every stored column of a meter as text (NULL as "<null>"), by name.
  std::map<std::string, std::string> RawRow(const std::string& serial) {
    std::map<std::string, std::string> out;
    // Reads the table directly instead of through the meter readers, so it also shows columns that
    // the readers skip.
    auto rows = pool_->Query(ctx_, "SELECT * FROM meters WHERE serialnumber = ?", serial);
    // A non-fatal check, because the fatal kind cannot be used in a function that returns a value.
    // The next line then guards the access to the first row.
    EXPECT_TRUE(rows && rows->size() == 1);
    if (!rows || rows->empty()) return out;
    const auto& row = rows->rows.front();
    // Names and values are paired by position. SELECT * brings in whatever columns the table has,
    // so a new column takes part in the comparisons without a change here.
    for (size_t i = 0; i < rows->columns->size(); ++i) {
      // The marker keeps NULL apart from an empty string, which matters where the update must
      // write NULL for a zero time. The value is dereferenced only once it is known not to be
      // NULL.
      out[(*rows->columns)[i]] = row.IsNull(i) ? "<null>" : *row.Raw(i);
    }
    return out;
  }

  // Looks up by serial number alone, since an empty device identifier matches nothing. On failure
  // it reports the error and returns a blank record, so the caller's comparisons fail instead of
  // crashing.
  Meter MustGet(const std::string& serial) {
    auto m = database::GetMeter(ctx_, *pool_, serial, "");
    EXPECT_TRUE(m) << m.error().msg;
    return m ? *m : Meter{};
  }

  static inline std::string dbName_;
  // The connection settings are kept so that each test can open its own pool, or copy them and
  // change one, as the time zone test does.
  static inline config::Database entry_;
  Context ctx_;
  std::shared_ptr<database::Pool> pool_;
};

// A row with every column set to a distinct value, NULL-able ones included.
constexpr const char* kFullRow =
    "INSERT INTO meters (portal, locid, account, id, serialnumber, name, com, tariff, subtariff, typeid, "
    "statustypeid, lastcommunication, servicestatus, gatewayid, gatewayname, gatewaystatus, sgc, server, initkwh, "
    "kvademandrating, vendable, meterlocation, miscdata, meterstate, disconnect, installer, units, factor, phases, "
    "ststi, stsphaseunbal, stspowermax, stskeyrev, stsexpnum, sts_base_date, sts_version, discoprofile, lastcomby, "
    "parentid, minkwh, discountkwh, discountperc, breaker, comments, created, lastmod, type, formfactor, wiring, "
    "currentperphase, podisco, voltageperphase, frequency, att, lastactived, lastdeactived, lastdeactivednofee, "
    "lastread, sumforwardactive, usagediff, lastreadreq, meterstatus, amiwallet) VALUES "
    "('P1', 'L1', 'A1', 'DEV1', 'S1', 'Kitchen', 'MultiSpeak', 'RES', 'Arrears', 'T1', 'ST1', 'yesterday', 7, "
    "'G1', 'Gate', 'up', '600123', 'srv1', 1.5, 15, 1, 'pole 4', 'misc', 'CONNECTED', 2, 'Ann', 'kWh', 2.5, 3, "
    "'07', 0.25, 9.75, 2, 255, 1993, 2, 'Default', 'hes', 'PARENT', 40, 11, 12, 'B60', 'note', "
    "'2021-03-04 05:06:07', '2022-01-02 03:04:05', 'T-A', 'socket', '3W', 100, 'pd', 240, 60, 9, "
    "'2020-01-01 00:00:01', '2020-01-01 00:00:02', '2020-01-01 00:00:03', '2020-01-01 00:00:04', 12345, 67, "
    "'2020-01-01 00:00:05', 'OK', 'currency')";

// Reads the text as UTC, which is what a null zone stands for here. The result is dereferenced
// unchecked, so pass only well-formed literals.
Time At(const char* text) { return *timefmt::ParseDBTime(text, nullptr); }

// Neighbouring columns of one type hold different values, so a reader that swapped two would be
// caught: discountkwh is 11 and discountperc is 12.
TEST_F(MetersTest, ReadsEveryColumnOfAStoredRow) {
  Exec(kFullRow);
  Meter m = MustGet("S1");
  // The database hands out this number, so only its sign can be checked.
  EXPECT_GT(m.Uniq, 0);
  EXPECT_EQ(m.Portal, "P1");
  EXPECT_EQ(m.LocID, "L1");
  EXPECT_EQ(m.Account, "A1");
  EXPECT_EQ(m.ID, "DEV1");
  EXPECT_EQ(m.SerialNumber, "S1");
  EXPECT_EQ(m.Name, "Kitchen");
  EXPECT_EQ(m.Com, "MultiSpeak");
  EXPECT_EQ(m.Tariff, "RES");
  EXPECT_EQ(m.Subtariff, "Arrears");
  EXPECT_EQ(m.TypeID, "T1");
  EXPECT_EQ(m.StatusTypeID, "ST1");
  EXPECT_EQ(m.LastCommunication, "yesterday");
  EXPECT_EQ(m.ServiceStatus, 7);
  EXPECT_EQ(m.GatewayID, "G1");
  EXPECT_EQ(m.GatewayName, "Gate");
  EXPECT_EQ(m.GatewayStatus, "up");
  EXPECT_EQ(m.SGC, "600123");
  EXPECT_EQ(m.Server, "srv1");
  EXPECT_EQ(m.InitKWH, 1.5);
  EXPECT_EQ(m.KVADemandRating, 15);
  EXPECT_EQ(m.Vendable, 1);
  EXPECT_EQ(m.MeterLocation, "pole 4");
  EXPECT_EQ(m.MiscData, "misc");
  EXPECT_EQ(m.MeterState, "CONNECTED");
  EXPECT_EQ(m.Disconnect, 2);
  EXPECT_EQ(m.Installer, "Ann");
  EXPECT_EQ(m.Units, "kWh");
  EXPECT_EQ(m.Factor, 2.5);
  EXPECT_EQ(m.Phases, 3);
  EXPECT_EQ(m.STSTI, "07");
  EXPECT_EQ(m.STSPhaseUnbal, 0.25);
  EXPECT_EQ(m.STSPowerMax, 9.75);
  EXPECT_EQ(m.STSKeyRev, 2);
  EXPECT_EQ(m.STSExpNum, 255);
  // Written by the insert but never read back; the key type is not stored.
  EXPECT_EQ(m.STSBaseDate, 0);
  // The row holds version 2, so the 0 comes from the record's default and not from the table.
  EXPECT_EQ(m.STSVersion, 0);
  EXPECT_EQ(m.STSKeyType, 0);
  EXPECT_EQ(m.DiscoProfile, "Default");
  EXPECT_EQ(m.LastComby, "hes");
  EXPECT_EQ(m.ParentID, "PARENT");
  EXPECT_EQ(m.MinKWH, 40);
  EXPECT_EQ(m.DiscountKWH, 11);
  EXPECT_EQ(m.DiscountPerc, 12);
  EXPECT_EQ(m.Breaker, "B60");
  EXPECT_EQ(m.Comments, "note");
  EXPECT_EQ(m.Created, At("2021-03-04 05:06:07"));
  EXPECT_EQ(m.LastMod, At("2022-01-02 03:04:05"));
  EXPECT_EQ(m.Type, "T-A");
  EXPECT_EQ(m.FormFactor, "socket");
  EXPECT_EQ(m.Wiring, "3W");
  EXPECT_EQ(m.CurrentPerPhase, 100);
  EXPECT_EQ(m.Podisco, "pd");
  EXPECT_EQ(m.VoltagePerPhase, 240);
  EXPECT_EQ(m.Frequency, 60);
  EXPECT_EQ(m.ATT, 9);
  EXPECT_EQ(m.LastActived, At("2020-01-01 00:00:01"));
  EXPECT_EQ(m.LastDeactived, At("2020-01-01 00:00:02"));
  EXPECT_EQ(m.LastDeactivedNoFee, At("2020-01-01 00:00:03"));
  EXPECT_EQ(m.LastRead, At("2020-01-01 00:00:04"));
  EXPECT_EQ(m.SumForwardActive, 12345);
  EXPECT_EQ(m.UsageDiff, 67);
  EXPECT_EQ(m.LastReadReq, At("2020-01-01 00:00:05"));
  EXPECT_EQ(m.MeterStatus, "OK");
  EXPECT_EQ(m.AMIWallet, "currency");

  // The list readers map rows the same way.
  auto all = database::GetAllMetersForPortal(*pool_, "P1");
  ASSERT_TRUE(all) << all.error().msg;
  ASSERT_EQ(all->size(), 1u);
  // The two forms are compared because they show different fields: uniq and server are only in the
  // log form, factor and phases only in the JSON.
  EXPECT_EQ(database::ToJSON(all->front(), nullptr), database::ToJSON(m, nullptr));
  EXPECT_EQ(database::LogObject(all->front()), database::LogObject(m));
}

TEST_F(MetersTest, NullColumnsReadAsEmptyZeroOrTheZeroTime) {
  // The NULLs are written out because a column left out of the insert would take its default,
  // which need not be NULL.
  Exec("INSERT INTO meters (portal, serialnumber, tariff, miscdata, stskeyrev, minkwh, breaker, comments, created, "
       "lastmod, lastactived, lastdeactived, lastdeactivednofee, lastread, lastreadreq) VALUES "
       "('P1', 'SN', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)");
  Meter m = MustGet("SN");
  EXPECT_EQ(m.Tariff, "");
  EXPECT_EQ(m.MiscData, "");
  EXPECT_EQ(m.STSKeyRev, 0);
  EXPECT_EQ(m.MinKWH, 0);
  EXPECT_EQ(m.Breaker, "");
  EXPECT_EQ(m.Comments, "");
  for (Time t : {m.Created, m.LastMod, m.LastActived, m.LastDeactived, m.LastDeactivedNoFee, m.LastRead,
                 m.LastReadReq}) {
    // A NULL time has no marker of its own in the record. It becomes the zero time, which prints
    // as the first instant of year 1 in the JSON below.
    EXPECT_TRUE(database::IsZero(t));
  }
  auto j = database::ToJSON(m, nullptr);
  EXPECT_EQ(j["created"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["last_mod"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["tariff"], "");
  EXPECT_EQ(j["sts_key_rev"], 0);
}

TEST_F(MetersTest, NullInAColumnThatMayNotHoldOneFailsTheRead) {
  Exec(kFullRow);
  // A column the record reads as it is: its NULL is an error, not a value.
  Exec("ALTER TABLE meters MODIFY name VARCHAR(128) NULL");
  Exec("UPDATE meters SET name = NULL WHERE serialnumber = 'S1'");
  // The result is kept and checked further down. A fatal check at this point would leave the test
  // with the column still altered, and later tests would run against the changed table.
  auto m = database::GetMeter(ctx_, *pool_, "S1", "");
  // The NULL has to go before the column is made NOT NULL again, since the stored row would
  // otherwise conflict with the definition.
  Exec("UPDATE meters SET name = '' WHERE serialnumber = 'S1'");
  Exec("ALTER TABLE meters MODIFY name VARCHAR(128) NOT NULL DEFAULT ''");
  ASSERT_FALSE(m);
  // Only the start is compared; what follows is the row reader's own wording.
  EXPECT_TRUE(m.error().msg.starts_with("failed to get meter information: ")) << m.error().msg;
  auto list = database::GetAllMetersForPortal(*pool_, "P1");
  EXPECT_TRUE(list);  // put back: readable again
}

TEST_F(MetersTest, GetMeterBySerialNumberOrDeviceID) {
  Exec("INSERT INTO meters (portal, id, serialnumber) VALUES ('P1', '', 'NOID'), ('P1', 'DEV-A', 'SER-A'), "
       "('P2', 'SER-A2', 'SER-B')");
  // Added after SER-B, whose device identifier is also SER-A2. A lookup that took the first row
  // matching either column could return SER-B, so the last case shows that the serial number is
  // preferred whatever the insertion order.
  Exec("INSERT INTO meters (portal, id, serialnumber) VALUES ('P2', 'X', 'SER-A2')");
  struct Case {
    std::string serial, device, wantSerial;  // wantSerial empty: not found
  };
  const std::vector<Case> cases = {
      {"SER-A", "", "SER-A"},
      {"ser-a", "", "SER-A"},          // the collation ignores case
      {"nothing", "DEV-A", "SER-A"},   // device identifier alone
      {"", "", ""},                    // an empty id never matches the meter with no id
      {"nothing", "", ""},
      {"nothing", "nothing", ""},
      {"SER-A2", "SER-A2", "SER-A2"},  // the serial match wins over another meter's id
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial + "/" + c.device);
    auto m = database::GetMeter(ctx_, *pool_, c.serial, c.device);
    if (c.wantSerial.empty()) {
      ASSERT_FALSE(m);
      // Both search values are quoted even when empty, so the text for two empty strings has
      // nothing after either colon.
      EXPECT_EQ(m.error().msg, "no meter found with serial number: " + c.serial + " or ID: " + c.device);
      // The kind lets a caller recognise a missing meter without comparing message texts.
      EXPECT_EQ(m.error().kind, ErrorKind::NotFound);
    } else {
      ASSERT_TRUE(m) << m.error().msg;
      // Compares with the stored spelling: a search for "ser-a" gives back "SER-A", not the
      // caller's text.
      EXPECT_EQ(m->SerialNumber, c.wantSerial);
    }
  }
}

TEST_F(MetersTest, UnassignedGivesThePlaceholderWithoutAQuery) {
  // A real row with this serial number exists, so a lookup that went to the database would find it
  // and return portal P1 and a positive uniq.
  Exec("INSERT INTO meters (portal, serialnumber) VALUES ('P1', 'unassigned')");
  ProbeDB probe(*pool_);
  auto m = database::GetMeter(ctx_, probe, "unassigned", "");
  ASSERT_TRUE(m);
  EXPECT_EQ(probe.statements, 0);
  Meter want;
  want.SerialNumber = "unassigned";
  EXPECT_EQ(database::ToJSON(*m, nullptr), database::ToJSON(want, nullptr));
  // Checked separately because the JSON form compared above does not contain uniq.
  EXPECT_EQ(m->Uniq, 0);
  EXPECT_EQ(m->Portal, "");
}

TEST_F(MetersTest, JsonAndLogForms) {
  Exec(kFullRow);
  Meter m = MustGet("S1");
  // Set by hand because no column holds it. The log form must show the 3, while the JSON key list
  // below has no entry for it.
  m.STSKeyType = 3;
  auto j = database::ToJSON(m, nullptr);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  const std::vector<std::string> wantKeys = {
      "portal", "loc_id", "account", "id", "serial_number", "name", "com", "tariff", "subtariff", "type_id",
      "status_type_id", "service_status", "sgc", "kva_demand_rating", "vendable", "meter_location", "misc_data",
      "meter_state", "installer", "units", "factor", "phases", "ststi", "sts_key_rev", "sts_exp_num",
      "sts_base_date", "sts_version", "disco_profile", "breaker", "comments", "created", "last_mod", "type",
      "form_factor", "wiring", "current_per_phase", "voltage_per_phase", "frequency", "ami_wallet"};
  // Comparing the lists fixes the order of the keys as well as their names, since ordered_json
  // keeps the order of insertion. A new field in the reply has to be added here at its place.
  EXPECT_EQ(keys, wantKeys);
  EXPECT_EQ(j["loc_id"], "L1");
  EXPECT_EQ(j["factor"], 2.5);
  EXPECT_EQ(j["service_status"], 7);
  EXPECT_EQ(j["created"], "2021-03-04T05:06:07Z");
  // The row holds 1993, but the reader does not load it, so the reply shows the default.
  EXPECT_EQ(j["sts_base_date"], 0);

  // In the database's zone the offset is written out.
  const auto* jamaica = timefmt::LocateZone("America/Jamaica");
  // A null zone would not crash the next call: it means UTC, and the text would merely come out
  // with a Z. Stopping here names the real cause, a zone that could not be found.
  ASSERT_NE(jamaica, nullptr);
  // The same instant as above: 05:06:07 UTC less five hours is 00:06:07. Jamaica keeps no daylight
  // saving time, so the offset does not depend on the date.
  EXPECT_EQ(database::ToJSON(m, jamaica)["created"], "2021-03-04T00:06:07-05:00");

  auto l = database::LogObject(m);
  std::vector<std::string> logKeys;
  for (const auto& [k, v] : l.items()) logKeys.push_back(k);
  const std::vector<std::string> wantLogKeys = {
      "uniq", "portal", "account", "locid", "serialnumber", "id", "name", "com", "tariff", "subtariff",
      "lastcommunication", "sgc", "ststi", "stskeyrev", "stsexpnum", "sts_base_date", "sts_key_type",
      "sts_version", "lastcomby", "server", "parentid", "created", "lastmod", "ami_wallet", "units"};
  EXPECT_EQ(logKeys, wantLogKeys);
  EXPECT_EQ(l["sts_key_type"], 3);
  EXPECT_EQ(l["lastmod"], "2022-01-02T03:04:05Z");
}

TEST_F(MetersTest, CustomerLookups) {
  // Account A1 exists in both P1 and P2, so a lookup that matched on the account alone would pick
  // up M3 as well.
  Exec("INSERT INTO meters (portal, account, locid, serialnumber, com) VALUES "
       "('P1', 'A1', '', 'M1', 'STS'), ('P1', 'A1', 'L2', 'M2', 'MultiSpeak'), ('P2', 'A1', 'L3', 'M3', 'STS'), "
       "('P1', 'A9', 'L4', 'M4', 'STS')");
  const database::CustomerRef a1{"P1", "A1"};

  auto cm = database::GetCustomerMeter(*pool_, a1, "M2");
  ASSERT_TRUE(cm) << cm.error().msg;
  EXPECT_EQ(cm->LocID, "L2");
  auto other = database::GetCustomerMeter(*pool_, a1, "M3");  // another portal's account of the same name
  ASSERT_FALSE(other);
  // Here a miss passes on the database layer's no-rows text behind a prefix, unlike GetMeter,
  // which words its own message and sets the NotFound kind.
  EXPECT_EQ(other.error().msg, "failed to get meter information: sql: no rows in result set");

  // A1 has two meters and either would do, so only the portal and the account are checked, not the
  // serial number.
  auto one = database::GetMeterOfCustomer(ctx_, *pool_, a1);
  ASSERT_TRUE(one) << one.error().msg;
  EXPECT_EQ(one->Portal, "P1");
  EXPECT_EQ(one->Account, "A1");
  auto none = database::GetMeterOfCustomer(ctx_, *pool_, {"P1", "NOBODY"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().msg, "failed to find meter record for given customer: NOBODY");

  auto serials = database::GetAllMetersOnCustomer(*pool_, a1);
  EXPECT_FALSE(serials.Err);
  // M3 stays out although its account has the same name, because the reference carries the portal
  // too.
  EXPECT_EQ(serials.Serials, (std::vector<std::string>{"M1", "M2"}));

  auto links = database::GetAccountLocIDFromMeter(ctx_, *pool_, "M1");
  EXPECT_FALSE(links.Err);
  EXPECT_EQ(links.Portal, "P1");
  EXPECT_EQ(links.Account, "A1");
  EXPECT_EQ(links.LocID, "unassigned");  // stored empty
  // A failed lookup still fills all three links with "unassigned". Those values look the same as a
  // meter that is really unlinked, so a caller must look at Err to tell the two apart.
  auto noLinks = database::GetAccountLocIDFromMeter(ctx_, *pool_, "GONE");
  ASSERT_TRUE(noLinks.Err);
  EXPECT_EQ(noLinks.Err->msg, database::kNoRows);
  EXPECT_EQ(noLinks.Portal, "unassigned");
  EXPECT_EQ(noLinks.Account, "unassigned");
  EXPECT_EQ(noLinks.LocID, "unassigned");

  auto com = database::GetMeterComType(*pool_, "M2");
  ASSERT_TRUE(com);
  EXPECT_EQ(*com, "MultiSpeak");
  auto noCom = database::GetMeterComType(*pool_, "GONE");
  ASSERT_FALSE(noCom);
  // The bare no-rows text, without a prefix that names the lookup.
  EXPECT_EQ(noCom.error().msg, database::kNoRows);
}

TEST_F(MetersTest, PortalListsKeepToTheirPortal) {
  // M3 is in the same state as M2 and M4 but in another portal, and M1 is in the same portal but
  // another state, so the state list is right only if both conditions apply.
  Exec("INSERT INTO meters (portal, serialnumber, meterstate) VALUES ('P1', 'M1', 'CONNECTED'), "
       "('P1', 'M2', 'PENDINGDISCO'), ('P2', 'M3', 'PENDINGDISCO'), ('P1', 'M4', 'PENDINGDISCO')");
  auto serials = [](const std::vector<Meter>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) out.push_back(m.SerialNumber);
    return out;
  };
  auto all = database::GetAllMetersForPortal(*pool_, "P1");
  ASSERT_TRUE(all) << all.error().msg;
  // The comparison is ordered: the list is expected in the order in which the rows were inserted.
  EXPECT_EQ(serials(*all), (std::vector<std::string>{"M1", "M2", "M4"}));
  auto pending = database::GetMetersByStateAndPortal(*pool_, "P1", "PENDINGDISCO");
  ASSERT_TRUE(pending) << pending.error().msg;
  EXPECT_EQ(serials(*pending), (std::vector<std::string>{"M2", "M4"}));
  auto empty = database::GetAllMetersForPortal(*pool_, "NOPE");
  // A portal without meters gives a successful, empty list, whereas a lookup of a single meter
  // reports an error when nothing matches.
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(MetersTest, InsertWritesItsColumnsAndReadsBack) {
  Exec("INSERT INTO meters (portal, serialnumber) VALUES ('P0', 'EARLIER')");  // so uniq is not 1
  Meter in;
  in.Portal = "P1";
  in.LocID = "L1";
  in.Account = "A1";
  in.SerialNumber = "NEW1";
  in.Com = "MultiSpeak";
  in.Tariff = "RES";
  in.Subtariff = "Arrears";  // always stored as PrePaid
  in.SGC = "600123";
  in.STSTI = "01";
  in.STSKeyRev = 2;
  in.STSExpNum = 255;
  in.STSBaseDate = 1993;
  in.STSVersion = 4;
  in.Server = "hes-1";
  in.AMIWallet = "currency";
  // Not written by the insert.
  in.Name = "ignored";
  in.MeterState = "CONNECTED";
  in.DiscountKWH = 5;
  in.LastMod = At("2020-01-01 00:00:00");

  // Taken on both sides of the insert, so that the creation time can be checked against a window
  // instead of an exact value.
  Time before = Now();
  auto n = database::InsertMeter(ctx_, *pool_, in, false);
  Time after = Now();
  ASSERT_TRUE(n) << n.error().msg;
  // The count of rows written. The new row's uniq is above 1 because of the earlier row, so the
  // two cannot be confused.
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(in.Subtariff, "Arrears");  // the caller's record is untouched
  EXPECT_EQ(in.ID, "");

  Meter m = MustGet("NEW1");
  EXPECT_GT(m.Uniq, 1);
  EXPECT_EQ(m.Portal, "P1");
  EXPECT_EQ(m.LocID, "L1");    // lookups off: stored unchanged
  EXPECT_EQ(m.Account, "A1");
  EXPECT_EQ(m.ID, "NEW1");     // empty device identifier takes the serial number
  EXPECT_EQ(m.Com, "MultiSpeak");
  EXPECT_EQ(m.Tariff, "RES");
  EXPECT_EQ(m.Subtariff, "PrePaid");
  EXPECT_EQ(m.SGC, "600123");
  EXPECT_EQ(m.STSTI, "01");
  EXPECT_EQ(m.STSKeyRev, 2);
  EXPECT_EQ(m.STSExpNum, 255);
  EXPECT_EQ(m.Server, "hes-1");
  EXPECT_EQ(m.AMIWallet, "currency");
  // The record passed in had no creation time, so the insert supplies it.
  EXPECT_GE(m.Created, before);
  EXPECT_LE(m.Created, after);
  // These fields were set in the record but come back as the columns' defaults, since the insert
  // does not list them.
  EXPECT_EQ(m.Name, "");
  EXPECT_EQ(m.MeterState, "");
  EXPECT_EQ(m.DiscountKWH, 0);
  EXPECT_TRUE(database::IsZero(m.LastMod));
  // Base date and version are stored, though no reader gives them back.
  auto raw = RawRow("NEW1");
  // Read from the raw row, because the reader returns 0 for both whether or not they were stored.
  EXPECT_EQ(raw["sts_base_date"], "1993");
  EXPECT_EQ(raw["sts_version"], "4");
  EXPECT_EQ(m.STSBaseDate, 0);
  EXPECT_EQ(m.STSVersion, 0);
}

TEST_F(MetersTest, InsertResolvesLinksAndLinksTheTrinity) {
  Exec("INSERT INTO customers (portal, account, contract) VALUES ('P1', 'ACC-7', 'CON-7'), "
       "('P2', 'ACC-8', 'CON-8')");
  // The locid and the name differ, so T1 shows a search by name being replaced with the locid,
  // while T2 finds the same location directly.
  Exec("INSERT INTO locations (portal, locid, locname) VALUES ('P1', 'LOC-7', 'Main Street 7')");
  struct Case {
    std::string serial, account, locid;
    bool lookups;
    std::string wantAccount, wantLocid;
  };
  const std::vector<Case> cases = {
      {"T1", "CON-7", "Main Street 7", true, "ACC-7", "LOC-7"},   // by contract number and location name
      {"T2", "ACC-7", "LOC-7", true, "ACC-7", "LOC-7"},           // by account and locid
      {"T3", "CON-8", "nowhere", true, "unassigned", "unassigned"},  // another portal's contract: no match
      {"T4", "", "", true, "unassigned", "unassigned"},
      {"T5", "", "", false, "unassigned", "unassigned"},
      {"T6", "CON-7", "Main Street 7", false, "CON-7", "Main Street 7"},  // lookups off: as given
  };
  // The order of the cases matters. T1 and T2 both resolve to LOC-7 and each link overwrites the
  // one before, so T2 must be the later of them for the check after the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial);
    Meter in;
    in.Portal = "P1";
    in.SerialNumber = c.serial;
    in.Account = c.account;
    in.LocID = c.locid;
    in.Tariff = "RES";
    auto n = database::InsertMeter(ctx_, *pool_, in, c.lookups);
    ASSERT_TRUE(n) << n.error().msg;
    Meter m = MustGet(c.serial);
    EXPECT_EQ(m.Account, c.wantAccount);
    // An empty link becomes "unassigned" with lookups on or off, as T4 and T5 show. Switching
    // lookups off only stops the search, so T6 keeps "Main Street 7" as its locid.
    EXPECT_EQ(m.LocID, c.wantLocid);
  }
  // The location found got the last meter linked to it, with its tariff.
  auto loc = pool_->QueryRow(ctx_, "SELECT serialnumber, account, tariff FROM locations WHERE locid = 'LOC-7'");
  ASSERT_TRUE(loc) << loc.error().msg;
  EXPECT_EQ(loc->Str(0), "T2");
  EXPECT_EQ(loc->Str(1), "ACC-7");
  EXPECT_EQ(loc->Str(2), "RES");
}

TEST_F(MetersTest, UpdateWritesItsColumnsOnly) {
  Exec(kFullRow);
  auto before = RawRow("S1");
  // The record carries the row's uniq, which is how the update finds the row. The portal, device
  // identifier and serial number can therefore be changed below without losing it.
  Meter m = MustGet("S1");

  // Change every field; only those the update covers may reach the row.
  m.Portal = "PX"; m.ID = "DEVX"; m.SerialNumber = "SX"; m.Created = At("2000-01-01 00:00:00");
  m.LastCommunication = "now"; m.ServiceStatus = 99; m.InitKWH = 99; m.LastComby = "x"; m.MinKWH = 99;
  m.LastRead = At("2000-01-01 00:00:00"); m.SumForwardActive = 99; m.UsageDiff = 99;
  m.LastReadReq = At("2000-01-01 00:00:00"); m.LastMod = At("2000-01-01 00:00:00");
  m.STSBaseDate = 7; m.STSVersion = 7;

  m.LocID = "L9"; m.Account = "A9"; m.Name = "N9"; m.Com = "STS"; m.Tariff = "T9"; m.Subtariff = "PrePaid";
  m.TypeID = "TI9"; m.StatusTypeID = "STI9"; m.GatewayID = "G9"; m.GatewayName = "GN9"; m.GatewayStatus = "GS9";
  m.SGC = "999999"; m.Server = "srv9"; m.KVADemandRating = 91; m.Vendable = 0; m.MeterLocation = "ML9";
  m.MiscData = "MD9"; m.MeterState = "DISCONNECTED"; m.Disconnect = 92; m.Installer = "I9"; m.Units = "MWh";
  m.Factor = 9.5; m.Phases = 1; m.STSTI = "09"; m.STSPhaseUnbal = 0.5; m.STSPowerMax = 1.25; m.STSKeyRev = 93;
  m.STSExpNum = 94; m.DiscoProfile = "PendingAny"; m.ParentID = "PA9"; m.DiscountKWH = 95; m.DiscountPerc = 96;
  m.Breaker = "BR9"; m.Comments = "C9"; m.Type = "TY9"; m.FormFactor = "FF9"; m.Wiring = "W9";
  m.CurrentPerPhase = 97; m.Podisco = "PD9"; m.VoltagePerPhase = 98; m.Frequency = 50; m.ATT = 1;
  // The zero time is the record's way of saying "no time", and the update has to store it as NULL.
  m.LastActived = At("2024-05-06 07:08:09"); m.LastDeactived = database::ZeroTime();
  m.LastDeactivedNoFee = At("2024-05-06 07:08:10"); m.MeterStatus = "MS9"; m.AMIWallet = "units";

  Time start = Now();
  ASSERT_TRUE(database::UpdateMeter(*pool_, m));
  auto after = RawRow("S1");
  const std::map<std::string, std::string> want = {
      {"locid", "L9"}, {"account", "A9"}, {"name", "N9"}, {"com", "STS"}, {"tariff", "T9"},
      {"subtariff", "PrePaid"}, {"typeid", "TI9"}, {"statustypeid", "STI9"}, {"gatewayid", "G9"},
      {"gatewayname", "GN9"}, {"gatewaystatus", "GS9"}, {"sgc", "999999"}, {"server", "srv9"},
      {"kvademandrating", "91"}, {"vendable", "0"}, {"meterlocation", "ML9"}, {"miscdata", "MD9"},
      {"meterstate", "DISCONNECTED"}, {"disconnect", "92"}, {"installer", "I9"}, {"units", "MWh"},
      {"factor", "9.5"}, {"phases", "1"}, {"ststi", "09"}, {"stsphaseunbal", "0.5"}, {"stspowermax", "1.25"},
      {"stskeyrev", "93"}, {"stsexpnum", "94"}, {"discoprofile", "PendingAny"}, {"parentid", "PA9"},
      {"discountkwh", "95"}, {"discountperc", "96"}, {"breaker", "BR9"}, {"comments", "C9"}, {"type", "TY9"},
      {"formfactor", "FF9"}, {"wiring", "W9"}, {"currentperphase", "97"}, {"podisco", "PD9"},
      {"voltageperphase", "98"}, {"frequency", "50"}, {"att", "1"}, {"lastactived", "2024-05-06 07:08:09"},
      {"lastdeactived", "<null>"}, {"lastdeactivednofee", "2024-05-06 07:08:10"}, {"meterstatus", "MS9"},
      {"amiwallet", "units"}};
  // Walks every column of the table, not just the expected changes. A column absent from `want`
  // must keep its old text: initkwh was set to 99 in the record but must still be 1.5. If the
  // update starts writing another column, `want` needs an entry for it.
  for (const auto& [col, value] : before) {
    SCOPED_TRACE(col);
    // Stamped by the update at a moment the test cannot know, so it is checked against a lower
    // bound below.
    if (col == "lastmod") continue;
    auto w = want.find(col);
    EXPECT_EQ(after[col], w == want.end() ? value : w->second);
  }
  Meter back = MustGet("S1");
  // The record asked for a time in the year 2000. A value no older than `start` shows that it was
  // ignored.
  EXPECT_GE(back.LastMod, start);  // the database's clock
  EXPECT_TRUE(database::IsZero(back.LastDeactived));

  // A record read and written back unchanged changes nothing but lastmod.
  auto beforeRoundTrip = RawRow("S1");
  // Protects the usual read, change and write sequence: what the reader loses or reshapes would be
  // written back over the row. The NULL in lastdeactived, for one, must survive as NULL and not
  // turn into a date in year 1.
  ASSERT_TRUE(database::UpdateMeter(*pool_, back));
  auto afterRoundTrip = RawRow("S1");
  for (const auto& [col, value] : beforeRoundTrip) {
    SCOPED_TRACE(col);
    if (col == "lastmod") continue;
    EXPECT_EQ(afterRoundTrip[col], value);
  }

  // No row with that number: no error, nothing written.
  Meter ghost = back;
  ghost.Uniq = back.Uniq + 1000;
  // A true result alone therefore does not show that a row was changed.
  EXPECT_TRUE(database::UpdateMeter(*pool_, ghost));
}

TEST_F(MetersTest, TimesRoundTripInTheDatabaseZone) {
  // A copy, so the zone changes for this test only and the shared settings stay as they are.
  config::Database jm = entry_;
  jm.TimeZone = "America/Jamaica";
  auto pool = database::Pool::Open(jm);
  ASSERT_TRUE(pool) << pool.error().msg;
  Meter in;
  in.Portal = "P1";
  in.SerialNumber = "TZ1";
  in.Account = "unassigned";
  in.LocID = "unassigned";
  Time before = Now();
  // The insert, the reads and the update all go through the Jamaica pool. A conversion made in one
  // direction only would move the times by five hours.
  ASSERT_TRUE(database::InsertMeter(ctx_, **pool, in, false));
  Time after = Now();
  auto m = database::GetMeter(ctx_, **pool, "TZ1", "");
  ASSERT_TRUE(m) << m.error().msg;
  EXPECT_GE(m->Created, before);
  EXPECT_LE(m->Created, after);
  // This instant is 07:08:09 UTC, which is 02:08:09 on a Jamaican clock. The raw text checked at
  // the end is that local time, and reading it back must give the same instant again.
  m->LastActived = At("2024-05-06 07:08:09");
  ASSERT_TRUE(database::UpdateMeter(**pool, *m));
  auto back = database::GetMeter(ctx_, **pool, "TZ1", "");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->LastActived, m->LastActived);
  EXPECT_GE(back->LastMod, before);
  // Stored as the wall-clock time of the zone.
  EXPECT_EQ(RawRow("TZ1")["lastactived"], "2024-05-06 02:08:09");
}

TEST_F(MetersTest, FailuresCarryTheirCallersText) {
  // The row and its links match what most of the calls below ask for, so the failures come from
  // the probe and not from missing data.
  Exec(kFullRow);
  ProbeDB db(*pool_);
  db.failOn = "meters";
  const database::CustomerRef cust{"P1", "A1"};
  struct Case {
    std::string name;
    // Held as a function so that the call is made in the loop, inside the trace that names the
    // case.
    std::function<std::string()> run;  // the error text, or "" when none
    std::string want;
  };
  // Works for any Result type. Two of the calls return a plain struct with an Err member instead,
  // so they take their text from that.
  auto msg = [](const auto& r) { return r ? std::string() : r.error().msg; };
  Meter in;
  in.Portal = "P1";
  in.SerialNumber = "NEW";
  const std::vector<Case> cases = {
      {"GetMeter", [&] { return msg(database::GetMeter(ctx_, db, "S1", "")); },
       "failed to get meter information: boom"},
      {"GetCustomerMeter", [&] { return msg(database::GetCustomerMeter(db, cust, "S1")); },
       "failed to get meter information: boom"},
      {"GetMeterOfCustomer", [&] { return msg(database::GetMeterOfCustomer(ctx_, db, cust)); },
       "failed to get list of meters for customer: boom"},
      {"GetAllMetersForPortal", [&] { return msg(database::GetAllMetersForPortal(db, "P1")); },
       "failed to get list of all meters for portal: boom"},
      {"GetMetersByStateAndPortal", [&] { return msg(database::GetMetersByStateAndPortal(db, "P1", "X")); },
       "failed to get list of all meters for portal: boom"},
      {"GetAllMetersOnCustomer", [&] {
         auto r = database::GetAllMetersOnCustomer(db, cust);
         return r.Err ? r.Err->msg : std::string();
       },
       "failed to fetch list of meters on account, error: boom"},
      {"GetMeterComType", [&] { return msg(database::GetMeterComType(db, "S1")); }, "boom"},
      {"GetAccountLocIDFromMeter", [&] {
         auto r = database::GetAccountLocIDFromMeter(ctx_, db, "S1");
         // The links fall back to "unassigned" when the query itself fails, just as they do when
         // no meter is found.
         EXPECT_EQ(r.Portal + r.Account + r.LocID, "unassignedunassignedunassigned");
         return r.Err ? r.Err->msg : std::string();
       },
       "boom"},
      {"InsertMeter", [&] { return msg(database::InsertMeter(ctx_, db, in, false)); },
       "failed to add new meter: boom"},
      {"UpdateMeter", [&] { return msg(database::UpdateMeter(db, Meter{})); }, "boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared in full, because the wrapping differs: some calls put their own words in front,
    // while GetMeterComType, GetAccountLocIDFromMeter and UpdateMeter pass on the bare "boom".
    EXPECT_EQ(c.run(), c.want);
  }
  // The checks after the loop use the pool directly, as the probe would fail these reads too.
  EXPECT_FALSE(MustGet("S1").SerialNumber.empty());
  EXPECT_FALSE(database::GetMeter(ctx_, *pool_, "NEW", ""));  // the failed insert left nothing
}

TEST_F(MetersTest, FailedLinkReturnsItsErrorAndTheCallerRollsBack) {
  ProbeDB db(*pool_);
  // Lets the insert of the meter succeed and stops the statement that links it to its location,
  // which leaves the work half done.
  db.failOn = "UPDATE locations";
  Meter in;
  in.Portal = "P1";
  in.SerialNumber = "LINKFAIL";
  in.Account = "A1";
  in.LocID = "L1";
  auto n = database::InsertMeter(ctx_, db, in, false);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().msg.find("boom") != std::string::npos) << n.error().msg;
  // The prefix belongs to a failed insert. Its absence tells the caller that the meter row was
  // written and that a later step went wrong.
  EXPECT_FALSE(n.error().msg.starts_with("failed to add new meter")) << n.error().msg;
  // Outside a transaction the row stays.
  EXPECT_EQ(MustGet("LINKFAIL").Account, "A1");

  // Inside one, the caller's rollback takes the row away.
  auto tx = database::Begin(ctx_, *pool_);
  ASSERT_TRUE(tx) << tx.error().msg;
  // Wraps the transaction and not the pool, so the insert belongs to the work that is rolled back.
  ProbeDB txdb(**tx);
  txdb.failOn = "UPDATE locations";
  // A new serial number, because the row of the first attempt is still in the table.
  in.SerialNumber = "LINKFAIL2";
  ASSERT_FALSE(database::InsertMeter(ctx_, txdb, in, false));
  // The insert does not undo its own row when the link fails; whoever opened the transaction has
  // to roll it back. The lookup afterwards goes through the pool, outside that transaction.
  ASSERT_TRUE((*tx)->Rollback());
  EXPECT_FALSE(database::GetMeter(ctx_, *pool_, "LINKFAIL2", ""));
}

// The com-type catalogue.

std::vector<std::string> Keys(const nlohmann::ordered_json& j) {
  // Lists the keys in the object's own order and does not sort them, so comparisons with the
  // result check the order too.
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

TEST_F(MetersTest, CatalogueAsSeeded) {
  auto coms = database::GetAllComs(*pool_);
  ASSERT_TRUE(coms) << coms.error().msg;
  auto j = database::ToJSON(*coms);
  // Sorted by name, where a name comes before a longer one that begins with it.
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"MultiSpeak", "MultiSpeak_MLPP", "STS"}));
  // A type without read sources has no "source" key at all, rather than an empty list.
  EXPECT_EQ(j["STS"].dump(), R"({"com":"STS","smart":false,"managed":false})");
  EXPECT_EQ(j["MultiSpeak"].dump(),
            R"({"com":"MultiSpeak","smart":true,"managed":true,"source":[{"name":"multispeak","pull_reads":true}]})");
  // The log form is not the reply form: it leaves out smart and managed, and its key is "pull
  // reads" with a space.
  EXPECT_EQ(database::LogObject(coms->at("MultiSpeak")).dump(),
            R"({"com":"MultiSpeak","source":[{"name":"multispeak","pull reads":true}]})");
}

TEST_F(MetersTest, CatalogueFromItsTables) {
  Exec("DELETE FROM com");
  Exec("DELETE FROM read_source");
  auto empty = database::GetAllComs(*pool_);
  ASSERT_TRUE(empty) << empty.error().msg;
  EXPECT_EQ(database::ToJSON(*empty).dump(), "{}");

  // Rows 10 and 12 share the name b. The later one replaces the earlier as a whole, so smart goes
  // from true to false and managed from false to true.
  Exec("INSERT INTO com (uniq, com, smart, managed) VALUES (10, 'b', 1, 0), (11, 'a', 0, 1), (12, 'b', 0, 1), "
       "(13, 'Z', 0, 0)");
  // Sources belong to a row number, not to a name. 'old' hangs on row 10 and disappears with it,
  // row 12 brings its own two in order, and 99 has no type, so 'orphan' appears nowhere.
  Exec("INSERT INTO read_source (com_id, source, pull_reads) VALUES (10, 'old', 1), (12, 'first', 0), "
       "(12, 'second', 1), (99, 'orphan', 1)");
  auto coms = database::GetAllComs(*pool_);
  ASSERT_TRUE(coms) << coms.error().msg;
  // Byte order of the names; of two rows with one name the later stays.
  EXPECT_EQ(database::ToJSON(*coms).dump(),
            R"({"Z":{"com":"Z","smart":false,"managed":false},"a":{"com":"a","smart":false,"managed":true},)"
            R"("b":{"com":"b","smart":false,"managed":true,"source":[{"name":"first","pull_reads":false},)"
            R"({"name":"second","pull_reads":true}]}})");

  ProbeDB db(*pool_);
  // The types and their sources are read by separate statements with separate error texts, so each
  // is made to fail in turn.
  db.failOn = "FROM com";
  auto failed = database::GetAllComs(db);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().msg, "failed to parse com type information: boom");
  db.failOn = "read_source";
  failed = database::GetAllComs(db);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().msg, "failed to pares com types: boom");
}

TEST_F(MetersTest, ValidateComTypeInsideATransaction) {
  // Without this mode MariaDB takes a 0 in an auto-increment column as a request for the next
  // number, and the row would not get uniq 0. The mode is set in the same call as the insert that
  // depends on it.
  testing::RunSQL(dbName_, "SET SESSION sql_mode = 'NO_AUTO_VALUE_ON_ZERO'; "
                           "INSERT INTO com (uniq, com) VALUES (0, 'ZeroRow');");
  auto tx = database::Begin(ctx_, *pool_);
  ASSERT_TRUE(tx) << tx.error().msg;
  struct Case {
    std::string com;
    bool want;
  };
  // ZeroRow is in the table and is still answered with false: a uniq of 0 counts as not found,
  // just like a name that does not exist.
  for (const auto& c : std::vector<Case>{{"STS", true}, {"MultiSpeak_MLPP", true}, {"Nope", false},
                                         {"ZeroRow", false}, {"", false}}) {
    SCOPED_TRACE(c.com);
    EXPECT_EQ(database::ValidateComTypeTx(**tx, c.com), c.want);
  }
  // The transaction ends before the delete, which goes through the pool and would have to wait for
  // any lock still held.
  ASSERT_TRUE((*tx)->Rollback());
  Exec("DELETE FROM com WHERE uniq = 0");
}

}  // namespace
}  // namespace vorla
