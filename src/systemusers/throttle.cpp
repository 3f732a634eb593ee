#include "systemusers/throttle.h"

#include <algorithm>
#include <functional>

namespace vorla::systemusers {

namespace {

// Longer than any login the table can hold (64 characters of up to four
// bytes), so distinct real logins never share an entry.
constexpr size_t kMaxKeyLogin = 256;

}  // namespace

ThrottleSettings ThrottleSettingsOf(const config::Service& svc) {
  ThrottleSettings s;
  s.limit = std::max(0, svc.LoginFailLimit);
  s.lockout = std::chrono::milliseconds(std::max(0, svc.LoginLockoutMs));
  s.capacity = static_cast<size_t>(std::max(0, svc.LoginThrottleSize));
  return s;
}

LoginThrottle::Shard& LoginThrottle::ShardOf(std::string_view key) {
  return shards_[std::hash<std::string_view>{}(key) % kShards];
}

Verdict LoginThrottle::Check(std::string_view key, bool matched, Clock::time_point now, const ThrottleSettings& s) {
  if (s.limit <= 0) return matched ? Verdict::Accepted : Verdict::Rejected;
  Shard& sh = ShardOf(key);
  const size_t perShard = std::max<size_t>(1, s.capacity / kShards);
  std::lock_guard lk(sh.mu);

  auto it = sh.index.find(key);
  if (it != sh.index.end()) {
    auto pos = it->second;
    const bool stale = now - pos->lastFailure >= s.lockout;
    if (pos->failures >= s.limit && !stale) {
      // Still seen: a locked pair is the last to be dropped from a full table.
      sh.order.splice(sh.order.begin(), sh.order, pos);
      return Verdict::Locked;
    }
    if (matched || stale) {
      // A success starts the pair afresh; failures older than the lockout
      // are forgotten.
      sh.index.erase(it);
      sh.order.erase(pos);
      if (matched) return Verdict::Accepted;
      it = sh.index.end();
    }
  }
  if (matched) return Verdict::Accepted;

  if (it == sh.index.end()) {
    while (sh.order.size() >= perShard) {
      sh.index.erase(sh.order.back().key);
      sh.order.pop_back();
    }
    sh.order.push_front(Entry{std::string(key), 0, now});
    it = sh.index.emplace(sh.order.front().key, sh.order.begin()).first;
  } else {
    sh.order.splice(sh.order.begin(), sh.order, it->second);
  }
  Entry& e = *it->second;
  ++e.failures;
  e.lastFailure = now;
  return Verdict::Rejected;
}

size_t LoginThrottle::Size() const {
  size_t n = 0;
  for (const Shard& sh : shards_) {
    std::lock_guard lk(sh.mu);
    n += sh.order.size();
  }
  return n;
}

std::string ThrottleKey(std::string_view remoteAddr, std::string_view login) {
  std::string_view host = remoteAddr;
  if (!host.empty() && host.front() == '[') {
    if (auto end = host.find(']'); end != std::string_view::npos) host = host.substr(1, end - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos && host.find(':') == colon) {
    host = host.substr(0, colon);
  }
  std::string key(host);
  key.push_back('\n');
  key.append(login.substr(0, kMaxKeyLogin));
  return key;
}

}  // namespace vorla::systemusers
