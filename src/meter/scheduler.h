// The two background loops of the meter side and the holiday check:
//
// - meterPending, once a minute, sends a forced disconnect for the meters of
//   each portal with AMI settings that wait in "PENDINGDISCO", unless the day
//   is an AMI holiday of the portal, a weekend day on which the portal allows
//   no disconnections, or the time lies before the portal's daily deadline or
//   outside its daily window;
// - timeoutRequests, every 30 minutes, ends the queued requests no connector
//   has answered in time, puts the meters' states back, notes each, and
//   deletes finished queue rows after the retention days.
//
// Every time here is the process's local wall-clock time. The scheduler reads
// the time through a clock the caller may replace, so its decisions can be
// tested at any moment of any day.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "clog/clog.h"
#include "common/context.h"
#include "common/error.h"
#include "config/config.h"
#include "database/database.h"

namespace vorla::meter {

using SysTime = std::chrono::system_clock::time_point;
// The scheduler's clock; empty means the system clock.
using NowFn = std::function<SysTime()>;

inline constexpr std::chrono::seconds kPendingPeriod{60};
inline constexpr std::chrono::seconds kTimeoutPeriod{1800};

// A moment as the local wall clock shows it.
struct LocalTime {
  int year = 1, month = 1, day = 1;
  int weekday = 0;  // 0 Sunday .. 6 Saturday
  int64_t dayMicros = 0;  // since local midnight
};
LocalTime ToLocalTime(SysTime t);

// The date text the holiday calendar is asked with: year-month-day without
// leading zeros ("2023-5-9").
std::string HolidayDate(const LocalTime& t);

// What the scheduler does about a portal's pending meters at a moment.
enum class DiscoDecision { Send, Holiday, Weekend, BeforeDeadline, OutsideWindow };
std::string_view Name(DiscoDecision d);

// DecideDisco applies the portal's settings at the local time now; holiday
// tells whether today is an AMI holiday of the portal. Each refusal is logged
// with the portal, as is a DiscoDeadline that cannot be read.
DiscoDecision DecideDisco(const clog::Logger& log, const std::string& portal, const config::AMIConfig& ami,
                          const LocalTime& now, bool holiday);

// CheckIfAMIHoliday tells whether the date text is an AMI holiday of the
// portal; a failed lookup is no holiday.
bool CheckIfAMIHoliday(const Context& ctx, database::Database& db, const std::string& portal,
                       const std::string& date);

// One pass of the scheduler over every portal of cfg.AmiConfig; stops early
// between portals when st asks for it. db must not be a transaction.
void MeterPendingPass(const Context& ctx, database::Database& db, const config::Config& cfg, const NowFn& now,
                      std::stop_token st = {});

// One pass of the time-out and purge.
void TimeoutRequestsPass(const Context& ctx, database::Database& db, const config::Config& cfg,
                         std::stop_token st = {});

// RunLoop runs pass at once and then again period after the end of each
// pass, until st asks to stop (checked before each pass and while waiting). A
// pass that throws is logged and the loop goes on.
void RunLoop(std::stop_token st, const clog::Logger& log, std::chrono::milliseconds period,
             const std::function<void()>& pass);

// The loops, each with one correlation ID for all its lines; they return at
// the stop. bg is the background context (its configuration is the one the
// passes read); without a pool (db null) a pass does nothing.
void meterPending(const Context& bg, database::Database* db, std::stop_token st, NowFn now = {});
void timeoutRequests(const Context& bg, database::Database* db, std::stop_token st);

}  // namespace vorla::meter
