/*
 * Runs two repeating background jobs over the meters: one sends disconnect commands for meters
 * waiting to be cut off, the other gives up on meter requests that went unanswered. Each entry
 * point passes its work to a common loop, which repeats it until the stop token is set. The
 * disconnect job takes each configured portal in turn, settles from the local date, time and
 * settings whether sending is allowed, and then sends batches. The timeout job expires old
 * requests, puts the meter's state back, records a note and finally purges. The jobs keep nothing
 * in memory between rounds; they work from the database and the configuration.
 */
#include "common/timefmt.h"
#include "meter/scheduler.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <exception>
#include <limits>
#include <mutex>
#include <vector>

#include "database/amical.h"
#include "database/meters.h"
#include "database/mq.h"
#include "life/life.h"
#include "meter/ami.h"
#include "meter/states.h"

namespace vorla::meter {

namespace {

using namespace std::chrono;
using Json = nlohmann::ordered_json;

// Modes are compared exactly, case included. A portal whose mode is neither of these two has no
// time-of-day limit, only the holiday and weekend checks.
constexpr std::string_view kModePendingDisco = "PENDINGDISCO";
constexpr std::string_view kModeDiscoRange = "DISCORANGE";
constexpr const char* kSystemLogin = "system";

// The zero time on the scale of LocalTime::dayMicros: before every moment.
constexpr int64_t kZeroMicros = std::numeric_limits<int64_t>::min();

std::string Two(int v) {
  char b[8];
  std::snprintf(b, sizeof b, "%02d", v);
  return b;
}

// "YYYY-MM-DD hh:mm:ss" of today's date at dayMicros; the zero time for kZeroMicros.
std::string FormatLocal(const LocalTime& day, int64_t dayMicros) {
  // Tested before the arithmetic below, which expects a time of day from 0 up to 24 hours.
  if (dayMicros == kZeroMicros) return "0001-01-01 00:00:00";
  // Fractions of a second are dropped: 52,245,500,000 microseconds is 52,245 seconds, shown as
  // 14:30:45.
  const int64_t s = dayMicros / 1000000;
  char b[64];
  std::snprintf(b, sizeof b, "%04d-%02d-%02d %s:%s:%s", day.year, day.month, day.day,
                Two(static_cast<int>(s / 3600)).c_str(), Two(static_cast<int>(s / 60 % 60)).c_str(),
                Two(static_cast<int>(s % 60)).c_str());
  return b;
}

// Puts a configured clock time on the scale of LocalTime::dayMicros so the two compare directly:
// 17:30 is 1,050 minutes, or 63,000,000,000.
int64_t Micros(minutes m) { return duration_cast<microseconds>(m).count(); }

// The result has at least one element, even for an empty string, so DecideDisco may read parts[0]
// unchecked but must test the size before parts[1]. Text is not trimmed, and a trailing dash
// yields an empty last part.
std::vector<std::string> SplitDash(const std::string& s) {
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    size_t at = s.find('-', from);
    if (at == std::string::npos) {
      out.push_back(s.substr(from));
      return out;
    }
    out.push_back(s.substr(from, at - from));
    from = at + 1;
  }
}

// Returns false when a stop was requested, true when the time ran out. The mutex and condition
// variable are local because nobody notifies them: the stop token itself wakes the wait, so
// shutdown need not sit out the period. The constant false predicate sends spurious wake-ups back
// to waiting.
bool SleepFor(std::stop_token st, milliseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  cv.wait_for(lk, st, d, [] { return false; });
  return !st.stop_requested();
}

Json ErrorsJSON(const Data& d) {
  Json a = Json::array();
  for (const auto& e : d.Errors) a.push_back({{"serial_number", e.SerialNumber}, {"error", e.Error}});
  return a;
}

// A failed fetch is logged and ends the work for this portal until a later pass, which reads the
// pending list afresh. A stop request is honoured between batches, not inside one.
void DisconnectPortal(const Context& ctx, const clog::Logger& log, database::Database& db, const std::string& portal,
                      const config::AMIConfig& ami, std::stop_token st) {
  auto meters = database::GetMetersByStateAndPortal(db, portal, std::string(kStatePendingDisco));
  if (!meters) {
    log.Error("failed fetching list of meters to disconnect", {{"portal", portal}, {"error", meters.error().msg}});
    return;
  }
  log.Debug("count of matching meters", {{"meter state", kStatePendingDisco}, {"count", meters->size()}});
  if (meters->empty()) return;
  log.Debug("disconnecting pending meters", {{"meter count", meters->size()}, {"disco deadline", ami.DiscoDeadline}});

  // One batch per com type, so each batch goes to its own connector.
  std::vector<std::string> coms;
  // Collects the distinct com types in order of first appearance: meters with A, B, A give A, B,
  // and so two batches, the first holding the first and third meter.
  for (const auto& m : *meters)
    if (std::find(coms.begin(), coms.end(), m.Com) == coms.end()) coms.push_back(m.Com);
  for (const auto& com : coms) {
    if (st.stop_requested()) return;
    std::vector<std::string> serials;
    for (const auto& m : *meters)
      if (m.Com == com) serials.push_back(m.SerialNumber);
    Data res = Disconnect(ctx, db, kSystemLogin, serials, portal, "", true);
    // Errors in one batch are only logged, so the remaining com types still get theirs.
    if (res.ErrorCount > 0) {
      log.Error("errors occurred while disconnecting pending meters",
                {{"meter list", serials}, {"error", ErrorsJSON(res)}});
    }
    log.Debug("pending meter disconnections send out", {{"disconnect count", res.StatesUpdated}});
  }
}

// The state a meter goes back to when its command timed out; empty: unchanged.
std::string_view StateAfterTimeout(std::string_view command) {
  // A timed-out command is taken as not carried out, so the meter returns to the state opposite to
  // the one the command aimed at.
  if (command == "CONNECT") return kStateDisconnected;
  if (command == "DISCONNECT" || command == "PENDINGDISCO") return kStateConnected;
  return {};
}

}  // namespace

LocalTime ToLocalTime(SysTime t) {
  // Rounding down, not towards zero, keeps the remainder t - secs from being negative, even for
  // times before 1970.
  const auto secs = floor<seconds>(t);
  const std::time_t tt = system_clock::to_time_t(time_point_cast<system_clock::duration>(secs));
  std::tm tm{};
  localtime_r(&tt, &tm);
  LocalTime lt;
  lt.year = tm.tm_year + 1900;
  lt.month = tm.tm_mon + 1;
  lt.day = tm.tm_mday;
  lt.weekday = tm.tm_wday;
  // Built from the wall-clock fields, not from time elapsed since midnight, so 17:30 has the same
  // value on a day when the clocks change. The 64-bit hour makes the whole sum 64-bit; a day's
  // microseconds do not fit in 32 bits.
  lt.dayMicros = (int64_t{tm.tm_hour} * 3600 + tm.tm_min * 60 + tm.tm_sec) * 1000000 +
                 duration_cast<microseconds>(t - secs).count();
  return lt;
}

// Month and day are not zero-padded: 5 March 2024 gives "2024-3-5". MeterPendingPass hands this
// text to the holiday lookup as it is.
std::string HolidayDate(const LocalTime& t) {
  return std::to_string(t.year) + "-" + std::to_string(t.month) + "-" + std::to_string(t.day);
}

std::string_view Name(DiscoDecision d) {
  switch (d) {
    case DiscoDecision::Send: return "send";
    case DiscoDecision::Holiday: return "holiday";
    case DiscoDecision::Weekend: return "weekend";
    case DiscoDecision::BeforeDeadline: return "before deadline";
    case DiscoDecision::OutsideWindow: return "outside window";
  }
  return "?";
}

// The first rule that forbids sending wins: holiday, then weekend, then the mode's time limit. The
// clock reading and the holiday answer come in as arguments, so the decision depends on nothing
// but its inputs.
DiscoDecision DecideDisco(const clog::Logger& log, const std::string& portal, const config::AMIConfig& ami,
                          const LocalTime& now, bool holiday) {
  if (holiday) {
    log.Info("current day is set as a holiday in Vorla will not preform disconnects", {{"portal", portal}});
    return DiscoDecision::Holiday;
  }
  // Weekdays count from 0 for Sunday to 6 for Saturday, and each of the two days has its own
  // setting.
  if ((now.weekday == 0 && !ami.DiscoSunday) || (now.weekday == 6 && !ami.DiscoSaturday)) {
    log.Info("current day is a weekend, currently configured to not do weekend discos for portal",
             {{"portal", portal}});
    return DiscoDecision::Weekend;
  }
  if (ami.DiscoMode == kModePendingDisco) {
    // The deadline itself already counts as reached: with 17:00, a pass at 16:59:59 waits, while
    // one at 17:00:00 or later that day goes on to Send.
    auto deadline = timefmt::ParseClockTime(ami.DiscoDeadline);
    if (!deadline) {
      // No deadline to wait for.
      log.Error("failed parsing disco deadline",
                {{"portal", portal}, {"deadline", ami.DiscoDeadline}, {"error", deadline.error().msg}});
    } else if (now.dayMicros < Micros(*deadline)) {
      log.Info("system set to PENDINGDISCO, but we have not reached the disconnect deadline yet",
               {{"portal", portal}, {"deadline", ami.DiscoDeadline}, {"time", FormatLocal(now, now.dayMicros)}});
      return DiscoDecision::BeforeDeadline;
    }
  }
  if (ami.DiscoMode == kModeDiscoRange) {
    // In this mode the same setting holds a start and an end joined by a dash, not a single time.
    const auto parts = SplitDash(ami.DiscoDeadline);
    log.Debug("disco time parts", {{"times", parts}});
    // A start that cannot be read restricts nothing; an end that cannot be
    // read (or is missing) closes the window for the day.
    int64_t start = kZeroMicros, end = kZeroMicros;
    if (auto s = timefmt::ParseClockTime(parts[0]); s) {
      start = Micros(*s);
    } else {
      log.Error("failed parsing disco start date", {{"portal", portal}, {"error", s.error().msg}});
    }
    log.Debug("disco start time", {{"start time", FormatLocal(now, start)}});
    if (parts.size() < 2) {
      log.Error("failed parsing disco end date",
                {{"portal", portal}, {"error", "no end time in \"" + ami.DiscoDeadline + "\""}});
    } else if (auto e = timefmt::ParseClockTime(parts[1]); e) {
      end = Micros(*e);
    } else {
      log.Error("failed parsing disco end date", {{"portal", portal}, {"error", e.error().msg}});
    }
    log.Debug("disco end time", {{"end time", FormatLocal(now, end)}});
    // Both ends belong to the window: with an end of 17:00, exactly 17:00:00 still sends and one
    // microsecond later does not. Both times lie on the same day, so the start must not be after
    // the end for the window to open. An unread end keeps the lowest possible value, which puts
    // every moment after it.
    if (now.dayMicros < start || now.dayMicros > end) {
      log.Info("system set to DISCORANGE, but we are outside the disconnection range",
               {{"portal", portal},
                {"time now", FormatLocal(now, now.dayMicros)},
                {"start time", FormatLocal(now, start)},
                {"end time", FormatLocal(now, end)}});
      return DiscoDecision::OutsideWindow;
    }
  }
  return DiscoDecision::Send;
}

bool CheckIfAMIHoliday(const Context& ctx, database::Database& db, const std::string& portal,
                       const std::string& date) {
  clog::Get(&ctx).Debug("checking if given date is a configured AMI holiday", {{"portal", portal}, {"date", date}});
  return database::IsAMIHoliday(ctx, db, portal, date);
}

void MeterPendingPass(const Context& ctx, database::Database& db, const config::Config& cfg, const NowFn& now,
                      std::stop_token st) {
  const auto log = clog::Get(&ctx);
  for (const auto& [portal, ami] : cfg.AmiConfig) {
    if (st.stop_requested()) return;
    // One portal's trouble never keeps another's meters waiting.
    try {
      log.Debug("checking for pending meters to disco on portal", {{"portal", portal}});
      // The clock is read anew for each portal, so a long run of disconnects on one does not leave
      // the next judged by an old time. An empty now function means the system clock.
      const LocalTime lt = ToLocalTime(now ? now() : system_clock::now());
      const std::string date = HolidayDate(lt);
      log.Debug("formatted date", {{"current date", date}});
      const bool holiday = CheckIfAMIHoliday(ctx, db, portal, date);
      if (DecideDisco(log, portal, ami, lt, holiday) != DiscoDecision::Send) continue;
      DisconnectPortal(ctx, log, db, portal, ami, st);
    } catch (const std::exception& e) {
      log.Error("pending disconnection pass failed for portal", {{"portal", portal}, {"error", e.what()}});
    }
  }
}

void TimeoutRequestsPass(const Context& ctx, database::Database& db, const config::Config& cfg, std::stop_token st) {
  const auto log = clog::Get(&ctx);
  const int64_t expire = cfg.Retention.MQExpireFreq;

  log.Debug("looking for old meter requests to expire");
  database::MQEntries old;
  // If the list cannot be fetched, it stays empty: the loop does nothing and the purge below still
  // runs.
  if (auto rows = database::OldMQRequests(ctx, db, expire); rows) {
    old = std::move(*rows);
  } else {
    log.Error("fetching list of old requests encontered an error", {{"error", rows.error().msg}});
  }

  for (const auto& row : old) {
    if (st.stop_requested()) return;
    // Uses the same age limit as the listing above. A failure is logged, and the state reset and
    // the note still follow.
    auto n = database::ExpireOldMQRequests(ctx, db, row.ID, row.Command, expire);
    if (!n) {
      log.Error("failed to expire old meter requests",
                {{"serialnumber", row.ID}, {"command", row.Command}, {"error", n.error().msg}});
    }
    log.Debug("count of expired meter requests",
              {{"serialnumber", row.ID}, {"command", row.Command}, {"count", n ? *n : 0}});

    log.Debug("resetting meter state for meter", {{"serialnumber", row.ID}, {"command", row.Command}});
    // Commands without a state to return to skip the update but still get a note.
    if (auto state = StateAfterTimeout(row.Command); !state.empty()) {
      if (auto r = database::UpdateMeterState(ctx, db, row.ID, state); !r) {
        log.Error("failed updating meter state", {{"error", r.error().msg}});
      }
    }

    auto note = life::NewNote(row.Portal, row.Account, "", row.ID, "mqtimeout");
    if (!note) {
      log.Error("life note requires a portal", {{"mq_entry", database::LogObject(row)}, {"error", note.error().msg}});
      continue;
    }
    note->Description = "AMI request for " + row.Command + " has timed out";
    (void)life::RecordLifeNote(ctx, db, *note);  // logs its own failure
  }

  log.Debug("looking for old meter requests to remove");
  // Purging has its own age limit. A stop request seen in the loop above returns before this
  // point, leaving the purge to a later run.
  auto purged = database::PurgeOldMQRequests(ctx, db, cfg.Retention.MQPurgeFreq);
  if (!purged) log.Error("failed to purge old meter requests", {{"error", purged.error().msg}});
  log.Debug("count of purged meter requests", {{"count", purged ? *purged : 0}});
}

// The first pass runs at once, and the period is the pause after a pass, not the distance between
// starts: a 10-second pass with a 60-second period starts every 70 seconds. Passes of one loop
// therefore never overlap. A stop cuts the pause short but not a running pass, which is why the
// passes check the token themselves.
void RunLoop(std::stop_token st, const clog::Logger& log, milliseconds period, const std::function<void()>& pass) {
  while (!st.stop_requested()) {
    // An exception costs only the current round; if it escaped, the loop would end and the job
    // would not run again.
    try {
      pass();
    } catch (const std::exception& e) {
      log.Error("background pass failed", {{"error", e.what()}});
    } catch (...) {
      log.Error("background pass failed", {{"error", "unknown exception"}});
    }
    if (!SleepFor(st, period)) return;
  }
}

// Blocks until a stop is requested. The pass captures local variables by reference, which holds
// because RunLoop calls it only while this function is running; the database must outlive the
// call.
void meterPending(const Context& bg, database::Database* db, std::stop_token st, NowFn now) {
  auto [ctx, log] = clog::getBgLogger(bg);
  RunLoop(st, log, kPendingPeriod, [&] {
    // Without a database or configuration the round does nothing, and the loop keeps its rhythm.
    if (db && bg.cfg) MeterPendingPass(ctx, *db, *bg.cfg, now, st);
  });
}

void timeoutRequests(const Context& bg, database::Database* db, std::stop_token st) {
  auto [ctx, log] = clog::getBgLogger(bg);
  RunLoop(st, log, kTimeoutPeriod, [&] {
    if (db && bg.cfg) TimeoutRequestsPass(ctx, *db, *bg.cfg, st);
  });
}

}  // namespace vorla::meter
