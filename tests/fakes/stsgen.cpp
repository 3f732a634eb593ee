/*
 * Polls the stsmq table from a background thread and writes scripted answers back into it. Start
 * notes the highest uniq present; Loop then calls Poll at each interval, which scripts new rows
 * and answers them at once or parks them in pending_ until due. The script, the recorded state,
 * pending_ and stop_ are shared under mu_, and the database calls run outside that lock.
 */
#include "fakes/stsgen.h"

#include <algorithm>
#include <atomic>
#include <random>
#include <set>

#include "database/database.h"
#include "support/testlog.h"

namespace vorla::fakes {

namespace {

constexpr const char* kMaxUniq = "SELECT COALESCE(MAX(uniq), 0) FROM stsmq";
constexpr const char* kNewRequests =
    "SELECT uniq, portal, status, command, sgc, edsn, kwh, timeoffset, requestdatetime, newsgc, ti "
    "FROM stsmq WHERE uniq > ? AND status = 'REQ0' AND token1 = '' ORDER BY uniq";
constexpr const char* kAnswer =
    "UPDATE stsmq SET status = ?, token1 = ?, token2 = ?, completedatetime = NOW() WHERE uniq = ?";

}  // namespace

FakeStsGen::FakeStsGen(Options opts) : opts_(std::move(opts)) {
  script_ = [](const StsRequest&) { return StsAnswer::Tokens(NewToken()); };
}

FakeStsGen::~FakeStsGen() { Stop(); }

std::string FakeStsGen::NewToken() {
  static std::atomic<uint64_t> seq{0};
  // Each thread has its own generator, and the counter keeps seeds apart even if random_device
  // repeats a value.
  thread_local std::mt19937_64 rng(std::random_device{}() ^ (seq.fetch_add(1) * 0x9E3779B97F4A7C15ull));
  std::string t;
  for (int i = 0; i < 20; ++i) t.push_back(static_cast<char>('0' + rng() % 10));
  testing::AddSecret(t);  // no log line may carry a token
  return t;
}

Status FakeStsGen::Start() {
  if (thread_.joinable()) return Fail("fake token generator: already started");
  auto pool = database::Pool::Open(opts_.db);
  if (!pool) return Fail(pool.error(), "fake token generator: ");
  pool_ = *pool;
  Context ctx;
  auto row = pool_->QueryRow(ctx, kMaxUniq);
  if (!row) return Fail(row.error(), "fake token generator: ");
  // Poll does not advance this mark; seen_ is what keeps later rows from being handled twice.
  lastUniq_ = row->Int(0);
  stop_ = false;
  thread_ = std::thread([this] { Loop(); });
  return {};
}

void FakeStsGen::Stop() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void FakeStsGen::SetScript(Script s) {
  std::lock_guard lk(mu_);
  script_ = std::move(s);
}

void FakeStsGen::Loop() {
  for (;;) {
    {
      std::unique_lock lk(mu_);
      // Waiting on stop_ lets Stop cut the pause short; other notifications only recheck it.
      cv_.wait_for(lk, opts_.interval, [&] { return stop_; });
      if (stop_) return;
    }
    Poll();
    // Late answers that are due.
    std::vector<Pending> due;
    {
      std::lock_guard lk(mu_);
      auto now = std::chrono::steady_clock::now();
      for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->due <= now) {
          // Copied out under the lock and written after it, because Answer locks mu_ itself.
          due.push_back(*it);
          it = pending_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (const auto& p : due) Answer(p.uniq, p.answer);
  }
}

void FakeStsGen::Poll() {
  Context ctx;
  auto rows = pool_->Query(ctx, kNewRequests, lastUniq_);
  if (!rows) return;
  for (const auto& row : *rows) {
    StsRequest r;
    r.uniq = row.Int(0);
    r.portal = row.Str(1);
    r.status = row.Str(2);
    r.command = row.Str(3);
    r.sgc = row.Str(4);
    r.edsn = row.Str(5);
    r.kwh = row.Str(6);
    r.timeoffset = row.Int(7);
    r.requestdatetime = row.Str(8);
    r.newsgc = row.Str(9);
    r.ti = row.Str(10);
    // A silent or late row still has status REQ0 and no token, so the query returns it again at
    // each look.
    if (!seen_.insert(r.uniq).second) continue;  // found before, left unanswered or answered late

    StsAnswer a;
    {
      std::lock_guard lk(mu_);
      // Runs with mu_ held, so a script must not call SetScript, Snapshot or the wait methods.
      a = script_(r);
      state_.requests.push_back(r);
      // The delay counts from here, so the answer goes out in the first round at or after it.
      if (!a.silent && a.delay.count() > 0) {
        pending_.push_back({std::chrono::steady_clock::now() + a.delay, r.uniq, a});
      }
    }
    cv_.notify_all();
    if (!a.silent && a.delay.count() == 0) Answer(r.uniq, a);
  }
}

void FakeStsGen::Answer(int64_t uniq, const StsAnswer& a) {
  Context ctx;
  auto r = pool_->Exec(ctx, kAnswer, a.status, a.token1, a.token2, uniq);
  // A row counts as served only after its update succeeded, so WaitForServed returning true means
  // the answer was written.
  if (!r) return;
  {
    std::lock_guard lk(mu_);
    state_.served.push_back(uniq);
  }
  cv_.notify_all();
}

bool FakeStsGen::WaitFor(const std::function<bool(const State&)>& pred, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  // pred also runs under mu_ and should use only the state it is given.
  return cv_.wait_for(lk, timeout, [&] { return pred(state_); });
}

bool FakeStsGen::WaitForServed(int64_t uniq, std::chrono::milliseconds timeout) const {
  return WaitFor([uniq](const State& s) { return std::find(s.served.begin(), s.served.end(), uniq) != s.served.end(); },
                 timeout);
}

FakeStsGen::State FakeStsGen::Snapshot() const {
  std::lock_guard lk(mu_);
  return state_;
}

StsRequest FakeStsGen::LastFor(const std::string& edsn) const {
  std::lock_guard lk(mu_);
  // Searches from the newest row back, so a repeated request for a meter gives the latest.
  for (auto it = state_.requests.rbegin(); it != state_.requests.rend(); ++it) {
    if (it->edsn == edsn) return *it;
  }
  return {};
}

}  // namespace vorla::fakes
