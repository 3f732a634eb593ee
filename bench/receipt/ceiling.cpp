// The ceiling of a transaction receipt: the statements one receipt request
// costs, read from a file (run.sh writes it from the server's general log of
// one request through the service), issued straight to MariaDB in the same
// order with the same arguments, as prepared statements from N threads, each
// on a connection of its own, for a fixed time. Prints requests per second,
// the client's CPU time per request (microseconds, set-up included), the
// number of requests and the 50th, 90th and 99th percentile of a request's
// latency (microseconds).
//
//   receipt_ceiling SOCKET DATABASE STATEMENTS THREADS SECONDS
//
// STATEMENTS holds one statement a line: its text with ? for each parameter,
// then a tab before each argument, written "s:text", "i:number" or "n:" (NULL).
// A line that starts with "query" and a tab is a statement the service sends
// as a plain query rather than a prepared one.
#include <mysql.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

[[noreturn]] void Die(const char* what, const char* err) {
  std::fprintf(stderr, "receipt_ceiling: %s: %s\n", what, err);
  std::exit(1);
}

struct Arg {
  enum Kind { kStr, kInt, kNull } kind = kStr;
  std::string s;
  long long i = 0;
};

struct Step {
  std::string sql;
  std::vector<Arg> args;
  bool plain = false;  // sent as a plain query
};

std::vector<Step> ReadSteps(const char* path) {
  std::ifstream in(path);
  if (!in) Die("open", path);
  std::vector<Step> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    Step st;
    if (line.rfind("query\t", 0) == 0) {
      st.plain = true;
      line.erase(0, 6);
    }
    size_t tab = line.find('\t');
    st.sql = line.substr(0, tab);
    while (tab != std::string::npos) {
      size_t next = line.find('\t', tab + 1);
      std::string a = line.substr(tab + 1, next == std::string::npos ? std::string::npos : next - tab - 1);
      Arg arg;
      if (a.rfind("i:", 0) == 0) {
        arg.kind = Arg::kInt;
        arg.i = std::atoll(a.c_str() + 2);
      } else if (a.rfind("n:", 0) == 0) {
        arg.kind = Arg::kNull;
      } else if (a.rfind("s:", 0) == 0) {
        arg.s = a.substr(2);
      } else {
        Die("argument", a.c_str());
      }
      st.args.push_back(std::move(arg));
      tab = next;
    }
    out.push_back(std::move(st));
  }
  if (out.empty()) Die("statements", "none read");
  return out;
}

// One prepared statement, its results read as text into buffers and stored
// on the client like the service does.
class Stmt {
 public:
  Stmt(MYSQL* c, const std::string& sql) {
    st_ = mysql_stmt_init(c);
    if (!st_ || mysql_stmt_prepare(st_, sql.data(), sql.size()) != 0) Die("prepare", mysql_error(c));
    int cols = static_cast<int>(mysql_stmt_field_count(st_));
    out_.resize(cols);
    bufs_.assign(cols, std::vector<char>(1024));
    lens_.resize(cols);
    nulls_.resize(cols);
    for (int i = 0; i < cols; ++i) {
      std::memset(&out_[i], 0, sizeof(MYSQL_BIND));
      out_[i].buffer_type = MYSQL_TYPE_STRING;
      out_[i].buffer = bufs_[i].data();
      out_[i].buffer_length = bufs_[i].size();
      out_[i].length = &lens_[i];
      out_[i].is_null = &nulls_[i];
    }
    if (cols > 0 && mysql_stmt_bind_result(st_, out_.data()) != 0) Die("bind result", mysql_stmt_error(st_));
  }
  ~Stmt() { mysql_stmt_close(st_); }

  // Binds the step's arguments and runs; returns the rows read.
  int Run(const Step& step) {
    const size_t n = step.args.size();
    if (mysql_stmt_param_count(st_) != n) Die("parameters", step.sql.c_str());
    in_.resize(n);
    inLen_.resize(n);
    for (size_t i = 0; i < n; ++i) {
      const Arg& a = step.args[i];
      std::memset(&in_[i], 0, sizeof(MYSQL_BIND));
      if (a.kind == Arg::kNull) {
        in_[i].buffer_type = MYSQL_TYPE_NULL;
      } else if (a.kind == Arg::kInt) {
        in_[i].buffer_type = MYSQL_TYPE_LONGLONG;
        in_[i].buffer = const_cast<long long*>(&a.i);
      } else {
        in_[i].buffer_type = MYSQL_TYPE_STRING;
        in_[i].buffer = const_cast<char*>(a.s.data());
        in_[i].buffer_length = a.s.size();
        inLen_[i] = a.s.size();
        in_[i].length = &inLen_[i];
      }
    }
    if (n > 0 && mysql_stmt_bind_param(st_, in_.data()) != 0) Die("bind param", mysql_stmt_error(st_));
    if (mysql_stmt_execute(st_) != 0) Die("execute", mysql_stmt_error(st_));
    if (out_.empty()) return 0;  // a write: no result set
    if (mysql_stmt_store_result(st_) != 0) Die("store", mysql_stmt_error(st_));
    int rows = 0;
    while (true) {
      int rc = mysql_stmt_fetch(st_);
      if (rc == MYSQL_NO_DATA) break;
      if (rc == 1) Die("fetch", mysql_stmt_error(st_));
      ++rows;
    }
    mysql_stmt_free_result(st_);
    return rows;
  }

 private:
  MYSQL_STMT* st_ = nullptr;
  std::vector<MYSQL_BIND> out_, in_;
  std::vector<std::vector<char>> bufs_;
  std::vector<unsigned long> lens_, inLen_;
  std::vector<my_bool> nulls_;
};

void Plain(MYSQL* c, const std::string& sql) {
  if (mysql_real_query(c, sql.data(), sql.size()) != 0) Die("query", mysql_error(c));
  if (MYSQL_RES* r = mysql_store_result(c)) mysql_free_result(r);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s SOCKET DATABASE STATEMENTS THREADS SECONDS\n", argv[0]);
    return 2;
  }
  const std::string socket = argv[1], db = argv[2];
  const std::vector<Step> steps = ReadSteps(argv[3]);
  const int threads = std::atoi(argv[4]);
  const int seconds = std::atoi(argv[5]);
  mysql_library_init(0, nullptr, nullptr);

  std::atomic<bool> go{false}, stop{false};
  std::atomic<long> total{0};
  std::atomic<int> ready{0};
  std::vector<std::vector<unsigned>> latencies(threads);  // microseconds, per thread
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      mysql_thread_init();
      MYSQL* c = mysql_init(nullptr);
      if (!mysql_real_connect(c, nullptr, "root", nullptr, db.c_str(), 0, socket.c_str(), 0))
        Die("connect", mysql_error(c));
      {
        // One prepared statement per distinct text, as the service caches them.
        std::map<std::string, std::unique_ptr<Stmt>> bySQL;
        std::vector<Stmt*> plan;
        for (const auto& s : steps) {
          if (s.plain) {
            plan.push_back(nullptr);
            continue;
          }
          auto& st = bySQL[s.sql];
          if (!st) st = std::make_unique<Stmt>(c, s.sql);
          plan.push_back(st.get());
        }
        auto& lat = latencies[t];
        lat.reserve(1 << 20);
        ready.fetch_add(1);
        while (!go.load()) std::this_thread::yield();
        long n = 0;
        while (!stop.load(std::memory_order_relaxed)) {
          auto t0 = std::chrono::steady_clock::now();
          for (size_t i = 0; i < steps.size(); ++i) {
            if (plan[i]) plan[i]->Run(steps[i]);
            else Plain(c, steps[i].sql);
          }
          lat.push_back(static_cast<unsigned>(
              std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count()));
          ++n;
        }
        total.fetch_add(n);
      }
      mysql_close(c);
      mysql_thread_end();
    });
  }
  while (ready.load() < threads) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto start = std::chrono::steady_clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& th : pool) th.join();
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
               static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  std::vector<unsigned> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) {
    return all.empty() ? 0u : all[std::min(all.size() - 1, static_cast<size_t>(p * static_cast<double>(all.size())))];
  };
  const long n = total.load();
  std::printf("%.1f %.1f %ld %u %u %u\n", static_cast<double>(n) / took, cpu * 1e6 / static_cast<double>(n), n,
              pct(0.50), pct(0.90), pct(0.99));
  mysql_library_end();
  return 0;
}
