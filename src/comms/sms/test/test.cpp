/*
 * Stands in for a real gateway without any network traffic: Validate stamps the message with a
 * predictable APIID and the configured sender before the number check, and Send decides the
 * outcome from the destination alone.
 */
#include "comms/sms/test/test.h"

#include <array>
#include <string_view>

#include <re2/re2.h>

namespace vorla::sms::test {

namespace {

constexpr std::array<std::string_view, 6> kFixedIDs = {
    "580b3d5d-24c8-40fc-9184-e3399f072a4e", "4ae3d82e-d3f6-4441-9885-4e273619123f",
    "9543bfed-cf9c-4aaa-93b9-ad99d235daaf", "3a8490e8-2ddd-4cac-ba9f-4ebfa0eefcbf",
    "0f5d82ef-961c-48fc-be22-443388df8a3a", "29edefa0-c065-43f0-9bff-c2ade776e3b2",
};

const RE2& TestNumbers() {
  // Built on the first call and kept, so the pattern is compiled once.
  static const RE2 re(R"((\+?1?\d{3})(5550160|5550161))");
  return re;
}

}  // namespace

bool SMSGateway::Validate(const Context& ctx, SMS& m) {
  // Uniq 1 takes the first entry and 6 the last; 0, 7 or a negative number clears APIID.
  m.APIID = (m.Uniq >= 1 && m.Uniq <= static_cast<int64_t>(kFixedIDs.size()))
                ? std::string(kFixedIDs[static_cast<size_t>(m.Uniq - 1)])
                : std::string();
  m.FromNum = Cfg.From;
  return NumberCheck(ctx, m, Cfg, clog::Level::Error);
}

Status SMSGateway::Send(const Context&, SMS& m) {
  // "+12425550160" matches and fails, as does a longer text containing such a number, since the
  // match is partial. Other numbers succeed with MomsGID untouched.
  if (!RE2::PartialMatch(m.ToNum, TestNumbers())) return {};
  m.MomsGID = "failed to send SMS message";
  return Fail("failed trying to send message to " + m.ToNum);
}

std::unique_ptr<Gateway> New(const config::SMSConfig& cfg) { return std::make_unique<SMSGateway>(cfg); }

}  // namespace vorla::sms::test
