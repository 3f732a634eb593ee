// The ceiling of a trinity import: the rows a customers or meters file makes
// written straight into the tables in one transaction by a native client on
// one connection, with prepared statements. Prints rows per second.
//
//   trinity_import_ceiling SOCKET DATABASE customers|meters|customers-multirow CSVFILE FIRSTKEY
//
// The file is the benchmark's own (unquoted cells). customers: the customer
// row with its account (C followed by FIRSTKEY, FIRSTKEY+1, ... in six
// digits), and for a row that names a location ("Site N", locid BLN) and a
// meter, the account and serial number on the location, the account and
// locid on the meter, and one life note. meters: the meter row, its life
// note and its first read. customers-multirow (a file of unlinked rows): the
// customer rows as multi-row INSERTs of up to 1,000 rows, one prepared
// statement per block.
#include <mysql.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

[[noreturn]] void Die(const char* what, const char* err) {
  std::fprintf(stderr, "trinity_import_ceiling: %s: %s\n", what, err);
  std::exit(1);
}

std::vector<std::vector<std::string>> Load(const char* path) {
  std::ifstream in(path);
  if (!in) Die("open", path);
  std::vector<std::vector<std::string>> out;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, ',')) f.push_back(cell);
    if (!line.empty() && line.back() == ',') f.emplace_back();
    out.push_back(std::move(f));
  }
  return out;
}

// One prepared statement whose parameters are all bound as text.
class Stmt {
 public:
  Stmt(MYSQL* c, const char* sql) : st_(mysql_stmt_init(c)) {
    if (!st_ || mysql_stmt_prepare(st_, sql, std::strlen(sql)) != 0) Die("prepare", mysql_error(c));
  }
  ~Stmt() { mysql_stmt_close(st_); }
  void Exec(const std::vector<std::string>& args) {
    std::vector<MYSQL_BIND> b(args.size());
    std::vector<unsigned long> lens(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
      std::memset(&b[i], 0, sizeof b[i]);
      lens[i] = args[i].size();
      b[i].buffer_type = MYSQL_TYPE_STRING;
      b[i].buffer = const_cast<char*>(args[i].data());
      b[i].buffer_length = args[i].size();
      b[i].length = &lens[i];
    }
    if (mysql_stmt_bind_param(st_, b.data()) != 0 || mysql_stmt_execute(st_) != 0)
      Die("execute", mysql_stmt_error(st_));
  }

 private:
  MYSQL_STMT* st_;
};

std::pair<std::string, std::string> Split(const std::string& name) {
  const auto sp = name.rfind(' ');
  if (sp == std::string::npos) return {name, ""};
  return {name.substr(sp + 1), name.substr(0, sp)};
}

std::string Key(const char* pre, long n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%06ld", pre, n);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s SOCKET DATABASE customers|meters CSVFILE FIRSTKEY\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[3];
  const auto rows = Load(argv[4]);
  long key = std::atol(argv[5]);
  mysql_library_init(0, nullptr, nullptr);
  MYSQL* c = mysql_init(nullptr);
  if (!mysql_real_connect(c, nullptr, "root", nullptr, argv[2], 0, argv[1], 0)) Die("connect", mysql_error(c));
  const std::string portal = "demo", login = "system";

  const auto start = std::chrono::steady_clock::now();
  if (mysql_query(c, "START TRANSACTION") != 0) Die("begin", mysql_error(c));
  {
    Stmt life(c,
              "INSERT INTO life (portal, login, account, locid, serialnumber, created, lifeevent, description) "
              "VALUES (?, ?, ?, ?, ?, NOW(), ?, ?)");
    if (mode == "customers-multirow") {
      constexpr size_t kBlock = 1000;
      const std::string head =
          "INSERT INTO customers (portal, contract, account, passwd, name, lastname, firstname, phone1, phone2, "
          "sms1, sms2, email1, address1, address2, city, state, postalcode, created) VALUES ";
      const std::string one = "(?, ?, ?, '', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NOW())";
      for (size_t at = 0; at < rows.size(); at += kBlock) {
        const size_t n = std::min(kBlock, rows.size() - at);
        std::string sql = head;
        for (size_t i = 0; i < n; ++i) sql += (i ? "," : "") + one;
        Stmt ins(c, sql.c_str());
        std::vector<std::string> args;
        args.reserve(n * 16);
        for (size_t i = 0; i < n; ++i) {
          const auto& r = rows[at + i];
          auto [last, first] = Split(r[1]);
          for (const std::string& v : {portal, r[0], Key("C", key++), r[1], last, first, r[2], r[3], r[4], r[5], r[6],
                                       r[7], r[8], r[9], r[10], r[11]})
            args.push_back(v);
        }
        ins.Exec(args);
      }
    } else if (mode == "customers") {
      Stmt ins(c,
               "INSERT INTO customers (portal, contract, account, passwd, name, lastname, firstname, phone1, phone2, "
               "sms1, sms2, email1, address1, address2, city, state, postalcode, created) "
               "VALUES (?, ?, ?, '', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NOW())");
      Stmt loc(c, "UPDATE locations SET account = ?, serialnumber = ? WHERE portal = ? AND locid = ?");
      Stmt met(c, "UPDATE meters SET account = ?, locid = ? WHERE portal = ? AND serialnumber = ?");
      for (const auto& r : rows) {
        const std::string account = Key("C", key++);
        auto [last, first] = Split(r[1]);
        ins.Exec({portal, r[0], account, r[1], last, first, r[2], r[3], r[4], r[5], r[6], r[7], r[8], r[9], r[10],
                  r[11]});
        if (r[12] == "unassigned") continue;
        const std::string locid = "BL" + r[12].substr(5);  // "Site N" is BLN
        loc.Exec({account, r[13], portal, locid});
        met.Exec({account, locid, portal, r[13]});
        life.Exec({portal, login, account, locid, r[13], "create", "Customer " + account + " created via trinity importer"});
      }
    } else {
      Stmt ins(c,
               "INSERT INTO meters (portal, locid, account, id, serialnumber, com, tariff, subtariff, sgc, ststi, "
               "stskeyrev, stsexpnum, sts_base_date, sts_version, created, server, amiwallet) "
               "VALUES (?, 'unassigned', 'unassigned', ?, ?, ?, ?, 'PrePaid', ?, ?, ?, ?, ?, ?, NOW(), ?, ?)");
      Stmt read(c,
                "INSERT INTO meterreads (portal, account, locid, serialnumber, deviceid, source, billingtimestamp, "
                "multiplier, sumforwardactive, usagediff) VALUES (?, 'unassigned', 'unassigned', ?, ?, 'initial', "
                "NOW(), 1, ?, 0)");
      for (const auto& r : rows) {
        const auto num = [](const std::string& s) { return s.empty() ? std::string("0") : s; };
        ins.Exec({portal, r[1].empty() ? r[0] : r[1], r[0], r[2], r[3], r[4], r[5], num(r[6]), num(r[7]), num(r[8]),
                  num(r[9]), r[12], r[13]});
        life.Exec({portal, login, "unassigned", "unassigned", r[0], "create",
                   "Meter " + r[0] + " created via trinity importer"});
        read.Exec({portal, r[0], r[1], std::to_string(std::atof(r[11].c_str()) * 1000)});
      }
    }
  }
  if (mysql_query(c, "COMMIT") != 0) Die("commit", mysql_error(c));
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.1f\n", static_cast<double>(rows.size()) / secs);
  mysql_close(c);
  mysql_library_end();
  return 0;
}
