/*
 * Draws ids from NewUUID() on four threads at once, then checks the form of each with IsV4 on the
 * main thread and gathers them in one set, where 8000 distinct entries show that no id came up
 * twice.
 */
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/context.h"

namespace vorla {
namespace {

// The 36-character form of a random (version 4, RFC 4122 variant) UUID.
bool IsV4(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) {
      return false;
    }
  }
  // Index 14 is the version digit and index 19 the variant digit; the length check above keeps
  // both in range.
  return s[14] == '4' && std::string("89ab").find(s[19]) != std::string::npos;
}

TEST(NewUUID, RandomVersion4DistinctAcrossThreads) {
  constexpr int kThreads = 4, kEach = 2000;
  // Sized before the threads start: each one appends to its own inner vector, so no lock is
  // needed.
  std::vector<std::vector<std::string>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&drawn, t] {
      for (int i = 0; i < kEach; ++i) drawn[t].push_back(NewUUID());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> seen;
  for (const auto& ids : drawn) {
    for (const auto& id : ids) {
      EXPECT_TRUE(IsV4(id)) << id;
      seen.insert(id);
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace vorla
