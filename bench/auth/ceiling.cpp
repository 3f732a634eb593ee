// The ceiling of a token authentication: the statements one authenticated
// request costs issued straight to MariaDB with prepared statements from N
// threads, each on a connection of its own, for a fixed time. FORM "joined"
// (the default) is the service's one statement, the active rows of the login
// with their portal's row; "separate" the three statements an
// authentication cost before (the credential search, the user load and the
// portal load). Prints requests per second, the client's CPU time per
// request (microseconds, set-up included) and the number of requests.
//
//   auth_ceiling SOCKET DATABASE LOGIN THREADS SECONDS [FORM]
#include <mysql.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kSearch =
    "SELECT portal, token FROM systemusers WHERE login = ? AND active = 1 ORDER BY uniq";
constexpr const char* kUser =
    "SELECT portal, login, passwd, token, name, systemrole, seclevel, active, lastlogin, created, lastmod, "
    "editdata, group1, group2, group3, vendor, vendornumber, vendorlimit, speciallimit, fromip, phone1, phone2, "
    "sms1, sms2, email, blockedaccounts FROM systemusers WHERE login = ? AND portal = ?";
constexpr const char* kPortal =
    "SELECT portal, portalname, header, subheader, footer, welcomepage, theme, "
    "group1name, group2name, group3name, group4name, group5name, group6name, "
    "color1a, color1b, color2a, color2b, vcname, created, lastmod, "
    "mnytext, mnysymbol, mnyplace, premnysymbol, postmnysymbol, contact, defaultsgc, stsmode, taxperc, "
    "payinfomodule, receiptmodule, receiptheader, dailyinterest, taxabbrev "
    "FROM portals WHERE portal = ?";
constexpr const char* kJoined =
    "SELECT u.portal, u.login, u.passwd, u.token, u.name, u.systemrole, u.seclevel, u.active, u.lastlogin, "
    "u.created, u.lastmod, u.editdata, u.group1, u.group2, u.group3, u.vendor, u.vendornumber, u.vendorlimit, "
    "u.speciallimit, u.fromip, u.phone1, u.phone2, u.sms1, u.sms2, u.email, u.blockedaccounts, p.portal, "
    "p.portalname, p.header, p.subheader, p.footer, p.welcomepage, p.theme, p.group1name, p.group2name, "
    "p.group3name, p.group4name, p.group5name, p.group6name, p.color1a, p.color1b, p.color2a, p.color2b, "
    "p.vcname, p.created, p.lastmod, p.mnytext, p.mnysymbol, p.mnyplace, p.premnysymbol, p.postmnysymbol, "
    "p.contact, p.defaultsgc, p.stsmode, p.taxperc, p.payinfomodule, p.receiptmodule, p.receiptheader, "
    "p.dailyinterest, p.taxabbrev FROM systemusers u LEFT JOIN portals p ON p.portal = u.portal "
    "WHERE u.login = ? AND u.active = 1 ORDER BY u.uniq";

[[noreturn]] void Die(const char* what, const char* err) {
  std::fprintf(stderr, "auth_ceiling: %s: %s\n", what, err);
  std::exit(1);
}

// One prepared statement with string parameters, its results read as text
// into buffers and stored on the client like the service does.
class Stmt {
 public:
  Stmt(MYSQL* c, const char* sql, int params) : params_(params) {
    st_ = mysql_stmt_init(c);
    if (!st_ || mysql_stmt_prepare(st_, sql, std::strlen(sql)) != 0) Die("prepare", mysql_error(c));
    int cols = static_cast<int>(mysql_stmt_field_count(st_));
    out_.resize(cols);
    bufs_.assign(cols, std::vector<char>(512));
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

  // Runs with the arguments; returns the rows read and copies the first
  // column of the first row into first (when given).
  int Run(const std::vector<std::string>& args, std::string* first = nullptr) {
    std::vector<MYSQL_BIND> in(params_);
    std::vector<unsigned long> inLen(params_);
    for (int i = 0; i < params_; ++i) {
      std::memset(&in[i], 0, sizeof(MYSQL_BIND));
      in[i].buffer_type = MYSQL_TYPE_STRING;
      in[i].buffer = const_cast<char*>(args[i].data());
      in[i].buffer_length = args[i].size();
      inLen[i] = args[i].size();
      in[i].length = &inLen[i];
    }
    if (mysql_stmt_bind_param(st_, in.data()) != 0) Die("bind param", mysql_stmt_error(st_));
    if (mysql_stmt_execute(st_) != 0) Die("execute", mysql_stmt_error(st_));
    if (mysql_stmt_store_result(st_) != 0) Die("store", mysql_stmt_error(st_));
    int rows = 0;
    while (true) {
      int rc = mysql_stmt_fetch(st_);
      if (rc == MYSQL_NO_DATA) break;
      if (rc == 1) Die("fetch", mysql_stmt_error(st_));
      if (rows == 0 && first) first->assign(bufs_[0].data(), std::min<size_t>(lens_[0], bufs_[0].size()));
      ++rows;
    }
    mysql_stmt_free_result(st_);
    return rows;
  }

 private:
  MYSQL_STMT* st_ = nullptr;
  int params_;
  std::vector<MYSQL_BIND> out_;
  std::vector<std::vector<char>> bufs_;
  std::vector<unsigned long> lens_;
  std::vector<my_bool> nulls_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr, "usage: %s SOCKET DATABASE LOGIN THREADS SECONDS [joined|separate]\n", argv[0]);
    return 2;
  }
  const bool joined = argc == 6 || std::strcmp(argv[6], "separate") != 0;
  const std::string socket = argv[1], db = argv[2], login = argv[3];
  const int threads = std::atoi(argv[4]);
  const int seconds = std::atoi(argv[5]);
  mysql_library_init(0, nullptr, nullptr);

  std::atomic<bool> go{false}, stop{false};
  std::atomic<long> total{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      mysql_thread_init();
      MYSQL* c = mysql_init(nullptr);
      if (!mysql_real_connect(c, nullptr, "root", nullptr, db.c_str(), 0, socket.c_str(), 0))
        Die("connect", mysql_error(c));
      {
        Stmt search(c, joined ? kJoined : kSearch, 1), user(c, kUser, 2), portal(c, kPortal, 1);
        ready.fetch_add(1);
        while (!go.load()) std::this_thread::yield();
        long n = 0;
        std::string found;
        while (!stop.load(std::memory_order_relaxed)) {
          if (search.Run({login}, &found) != 1) Die("search", "user not found");
          if (!joined) {
            user.Run({login, found});
            portal.Run({found});
          }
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
  // Requests per second, and the client's CPU time per request in microseconds.
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
               static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  std::printf("%.1f %.1f %ld\n", static_cast<double>(total.load()) / took, cpu * 1e6 / static_cast<double>(total.load()),
              total.load());
  mysql_library_end();
  return 0;
}
