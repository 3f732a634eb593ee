// Password guessing is throttled per login and client address: after a few
// wrong passwords in a row for one login from one address, further attempts
// for that pair are refused unchecked for a while. Other logins, and the same
// login from other addresses, are not affected.
//
// The verdict is taken after the password has been compared and in one step
// with recording the outcome, so a burst of concurrent guesses learns the
// outcome of at most `limit` of them per lockout; the rest are refused like a
// wrong password, whether they were right or not.
//
// The table is bounded: it holds about `capacity` pairs (split over a few
// shards, at least one pair each) and drops the one least recently seen when
// full; a pair whose last failure is older than the lockout is forgotten.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/config.h"

namespace vorla::systemusers {

struct ThrottleSettings {
  int limit = 5;                                // failures in a row before the lockout; 0 turns throttling off
  std::chrono::milliseconds lockout{60000};     // how long the pair is refused after the last failure
  size_t capacity = 10000;                      // pairs remembered at most
};

// The settings of the Service table (LoginFailLimit, LoginLockoutMs,
// LoginThrottleSize); negative values count as 0.
ThrottleSettings ThrottleSettingsOf(const config::Service& svc);

enum class Verdict {
  Accepted,  // the credentials matched and the pair is not locked: the pair starts afresh
  Rejected,  // the credentials did not match: counted
  Locked,    // the pair is locked: refused whatever the outcome
};

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  // Check records one checked attempt of the pair and gives its verdict.
  Verdict Check(std::string_view key, bool matched, Clock::time_point now, const ThrottleSettings& s);

  // Pairs remembered now (for tests and diagnostics).
  size_t Size() const;

 private:
  struct Entry {
    std::string key;
    int failures = 0;
    Clock::time_point lastFailure{};
  };
  struct Shard {
    mutable std::mutex mu;
    std::list<Entry> order;  // most recently seen first
    std::unordered_map<std::string_view, std::list<Entry>::iterator> index;
  };
  static constexpr size_t kShards = 16;
  Shard& ShardOf(std::string_view key);

  Shard shards_[kShards];
};

// ThrottleKey is the pair of a client address ("ip:port"; the port is left
// out) and a login. The login is cut to a bounded length, so a long typed
// login cannot make an entry large.
std::string ThrottleKey(std::string_view remoteAddr, std::string_view login);

}  // namespace vorla::systemusers
