#include "handlers/meterreads.h"

#include <date/date.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "clog/clog.h"
#include "common/strings.h"
#include "common/tasks.h"
#include "database/database.h"
#include "database/meterreads.h"
#include "handlers/common.h"
#include "meter/read.h"
#include "systemusers/tenancy.h"

namespace vorla::handlers {

namespace {

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c); });
  return s;
}

// A date YYYY-MM-DD as midnight UTC at the start of that day.
std::optional<database::Time> ParseDay(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  int parts[3] = {0, 0, 0};
  const size_t starts[3] = {0, 5, 8}, lens[3] = {4, 2, 2};
  for (int p = 0; p < 3; ++p) {
    for (size_t i = starts[p]; i < starts[p] + lens[p]; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      parts[p] = parts[p] * 10 + (s[i] - '0');
    }
  }
  const date::year_month_day ymd{date::year{parts[0]}, date::month{static_cast<unsigned>(parts[1])},
                                 date::day{static_cast<unsigned>(parts[2])}};
  if (!ymd.ok()) return std::nullopt;
  return database::Time{date::sys_days{ymd}};
}

}  // namespace

void insertMeterReads(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  const Answer answer{ctx, log, w, r};

  const std::string portal = r.query.Get("portal");
  const std::string source = r.query.Get("source");
  const std::string format = r.query.Get("format");
  const bool watts = IsTrueWord(r.query.Get("watts"));
  const bool volts = IsTrueWord(r.query.Get("volts"));
  log.Debug("query params",
            {{"portal", portal}, {"source", http::ForLog(source)}, {"format", format}, {"watts", watts}, {"volts", volts}});

  if (!portal.empty() && !systemusers::CheckPortal(ctx, *env.db, portal)) {
    return answer.Fail(400, http::kInvalidInput, "invalid portal given", "invalid portal given", {{"portal", portal}});
  }
  if (source.empty()) {
    return answer.Fail(400, http::kInvalidInput, "missing source of meter reads", "no source given for reads");
  }
  const std::string upper = Upper(format);
  if (upper != "CSV" && upper != "JSON") {
    return answer.Fail(400, http::kInvalidInput,
                       "no format or invalid format given. Valid formats include: CSV and JSON",
                       "no format or invalid format definition given", {{"format", format}});
  }

  // The file is held as its text from here on (its records take over the
  // body); the task decodes and stores its reads a block at a time.
  auto file = meter::read::ParseMeterReadFile(ctx, std::move(r.body), upper == "JSON", watts, volts, portal, source);
  if (!file) {
    // A cell beyond its column is named by its line (or element) and column.
    const std::string msg =
        file.error().kind == ErrorKind::TooLarge
            ? "failed parsing " + upper + " meter reads file, " + file.error().msg
            : "failed parsing " + upper + " meter reads file, possible incorrectly formatted JSON or CSV";
    return answer.Fail(400, http::kFailed, msg, msg, {{"error", file.error().msg}});
  }
  if (log.Enabled(clog::Level::Debug)) {
    // The first reads, not the whole file.
    meter::read::MeterReads first;
    file->Decode(0, meter::read::kLoggedReads, first);
    log.Debug("contents of reads",
              {{"count", file->size()}, {"reads", database::LogArray(meter::read::LoggedReads(first))}});
  }

  const size_t parsed = file->size();
  // The task outlives the request: it runs on the service's background context
  // (configuration, a correlation ID of its own) and acts for the same user.
  Context bg = clog::NewBgContext(env.BgContext());
  bg.user = ctx.user;
  auto pool = env.db;
  // An accepted file is stored whole even when the service is asked to stop:
  // the stop waits for the import rather than drop reads it has answered 202 for.
  // The import keeps the request's file-import slot while it runs.
  const bool started = tasks::Go([bg = std::move(bg), pool, file = std::move(*file),
                                  hold = std::move(r.hold)](std::stop_token) mutable {
    meter::read::RunImport(bg, *pool, file, std::stop_token{});
  });
  if (!started) {
    // Only while the service stops: no import runs, so no success is claimed.
    return answer.Fail(503, http::kFailed, "the service is stopping, meter reads not imported",
                       "the service is stopping, meter reads not imported", {{"parsed_reads", parsed}});
  }

  http::Json data = {{"parsed_reads", parsed}};
  if (log.Enabled(clog::Level::Info)) log.Info("writing response", {{"response", {{"error", 0}, {"data", data}}}});
  http::writeResponse(ctx, w, r, 202, http::kOK, "", std::move(data));
}

void getMeterReads(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  const Answer answer{ctx, log, w, r};

  const std::string portal = r.query.Get("portal");
  if (!portal.empty() && !systemusers::CheckPortal(ctx, *env.db, portal)) {
    return answer.Fail(400, http::kInvalidInput, "invalid portal given", "invalid portal given", {{"portal", portal}});
  }
  const std::string serial = r.query.Get("serialnumber");
  if (serial.empty()) {
    return answer.Fail(400, http::kInvalidInput, "no meter serialnumber given to fetch reads for",
                       "no meter serialnumber given to fetch reads for");
  }
  const std::string deviceID = r.query.Get("deviceid");
  const std::string fromText = r.query.Get("from");
  const std::string toText = r.query.Get("to");

  database::Time from = database::ZeroTime();
  database::Time to = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  if (auto f = ParseDay(fromText)) {
    from = *f;
    if (auto t = ParseDay(toText)) to = *t;
  } else {
    log.Info("either no from date or invalid from date given", {{"from", fromText}});
  }
  log.Debug("request params", {{"portal", portal},
                               {"serialnumber", serial},
                               {"device id", deviceID},
                               {"from date", fromText},
                               {"to date", toText}});

  database::Meter m;
  m.Portal = portal;
  m.SerialNumber = serial;
  auto reads = meter::read::GetReads(ctx, *env.db, from, m, to);
  if (!reads) {
    return answer.Fail(400, http::kFailed, "failed fetching meter reads", "failed fetching meter reads for meter",
                       {{"serialnumber", serial}, {"error", reads.error().msg}});
  }
  http::Json data = reads->empty() ? http::Json(nullptr) : database::ToJSON(*reads, env.db->Zone());
  answer.OK(std::move(data));
}

}  // namespace vorla::handlers
