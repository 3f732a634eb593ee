// The ceiling of a read import: the reads of a read file inserted straight
// into meterreads in one transaction, one prepared INSERT of the columns the
// service stores per read, from a native client on one connection. Prints
// reads per second.
//
//   read_import_ceiling SOCKET DATABASE CSVFILE
//
// The file is the benchmark's own: a header line, then unquoted records of
// metername,serialnumber,deviceid,datetime,multiplier,four registers in kWh,
// meterstate with datetime as YYYY-MM-DDTHH:MM:00+00:00.
#include <mysql.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// With IGNORE, a row that clashes with a unique key is skipped with a warning and execute still
// succeeds, so the printed rate counts reads sent rather than rows added. The 15 placeholders
// match the in array in main by position.
constexpr const char* kInsert =
    "INSERT IGNORE INTO meterreads (portal, account, locid, serialnumber, deviceid, source, billingtimestamp, "
    "multiplier, sumforwardactive, sumreverseactive, sumforwardreactive, sumreversereactive, usagediff, "
    "toubucket1wh, status) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

[[noreturn]] void Die(const char* what, const char* err) {
  std::fprintf(stderr, "read_import_ceiling: %s: %s\n", what, err);
  std::exit(1);
}

struct Read {
  std::string serial, device, time;
  // The four registers are held as whole Wh, though the file gives kWh.
  double mult = 1, sfa = 0, sra = 0, sfr = 0, srr = 0;
};

std::vector<Read> Load(const char* path) {
  std::ifstream in(path);
  if (!in) Die("open", path);
  std::vector<Read> out;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, ',')) f.push_back(cell);
    // Index 8 is the last cell used, so nine suffice; the meterstate cell after it is not read and
    // may be empty.
    if (f.size() < 9) Die("record", line.c_str());
    Read r;
    r.serial = f[1];
    r.device = f[2].empty() ? f[1] : f[2];
    // "2024-01-01T00:15:00+00:00" becomes "2024-01-01 00:15:00". The offset is cut off, not
    // applied, so times have to be in UTC already. A cell shorter than 11 characters makes substr
    // throw.
    r.time = f[3].substr(0, 10) + " " + f[3].substr(11, 8);
    r.mult = std::atof(f[4].c_str());
    // 1.005 * 1000 is slightly below 1005 as a double; rounding restores the whole number, so the
    // casts to long long in main drop no fraction.
    r.sfa = std::round(std::atof(f[5].c_str()) * 1000);
    r.sra = std::round(std::atof(f[6].c_str()) * 1000);
    r.sfr = std::round(std::atof(f[7].c_str()) * 1000);
    r.srr = std::round(std::atof(f[8].c_str()) * 1000);
    out.push_back(std::move(r));
  }
  return out;
}

// The bind keeps the addresses of the text and of len, not copies, so both must stay alive and
// unchanged until execute returns. A temporary string must not be passed.
void BindStr(MYSQL_BIND& b, const std::string& s, unsigned long& len) {
  std::memset(&b, 0, sizeof b);
  len = s.size();
  b.buffer_type = MYSQL_TYPE_STRING;
  b.buffer = const_cast<char*>(s.data());
  b.buffer_length = s.size();
  b.length = &len;
}

// No length is needed because the type has a fixed size. The caller's variable itself is read at
// execute, hence the reference.
void BindDouble(MYSQL_BIND& b, double& v) {
  std::memset(&b, 0, sizeof b);
  b.buffer_type = MYSQL_TYPE_DOUBLE;
  b.buffer = &v;
}

// The zeroed bind leaves is_unsigned off, so the value is sent as signed, which a negative usage
// needs.
void BindInt(MYSQL_BIND& b, long long& v) {
  std::memset(&b, 0, sizeof b);
  b.buffer_type = MYSQL_TYPE_LONGLONG;
  b.buffer = &v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s SOCKET DATABASE CSVFILE\n", argv[0]);
    return 2;
  }
  const std::vector<Read> reads = Load(argv[3]);
  mysql_library_init(0, nullptr, nullptr);
  MYSQL* c = mysql_init(nullptr);
  if (!mysql_real_connect(c, nullptr, "root", nullptr, argv[2], 0, argv[1], 0)) Die("connect", mysql_error(c));
  MYSQL_STMT* st = mysql_stmt_init(c);
  if (!st || mysql_stmt_prepare(st, kInsert, std::strlen(kInsert)) != 0) Die("prepare", mysql_error(c));

  const std::string portal = "demo", account = "unassigned", locid = "unassigned", source = "bench", status;
  const auto start = std::chrono::steady_clock::now();
  if (mysql_query(c, "START TRANSACTION") != 0) Die("begin", mysql_error(c));
  double prev = 0;
  std::string prevSerial;
  for (const Read& r : reads) {
    MYSQL_BIND in[15];
    unsigned long lens[8];
    // Copies, because the bind helpers take non-const references and r is const.
    double mult = r.mult, sfa = r.sfa, sra = r.sra, sfr = r.sfr, srr = r.srr;
    // Usage is the change since the preceding record if that has the same serial, so the file must
    // keep each meter's reads together and in time order. Reads of 1000500 and then 1001250 give
    // 750; a change of serial gives 0, and a falling register gives a negative number. The
    // multiplier is stored but not applied.
    long long usage = r.serial == prevSerial ? static_cast<long long>(sfa - prev) : 0, tou = static_cast<long long>(sfa);
    BindStr(in[0], portal, lens[0]);
    BindStr(in[1], account, lens[1]);
    BindStr(in[2], locid, lens[2]);
    BindStr(in[3], r.serial, lens[3]);
    BindStr(in[4], r.device, lens[4]);
    BindStr(in[5], source, lens[5]);
    BindStr(in[6], r.time, lens[6]);
    BindDouble(in[7], mult);
    BindDouble(in[8], sfa);
    BindDouble(in[9], sra);
    BindDouble(in[10], sfr);
    BindDouble(in[11], srr);
    BindInt(in[12], usage);
    BindInt(in[13], tou);
    BindStr(in[14], status, lens[7]);
    // Bound again for each read, since the binds and their buffers are locals of the loop body.
    if (mysql_stmt_bind_param(st, in) != 0) Die("bind", mysql_stmt_error(st));
    if (mysql_stmt_execute(st) != 0) Die("execute", mysql_stmt_error(st));
    prev = sfa;
    prevSerial = r.serial;
  }
  if (mysql_query(c, "COMMIT") != 0) Die("commit", mysql_error(c));
  // The clock stops only after COMMIT, so the rate includes it.
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.1f\n", static_cast<double>(reads.size()) / took);
  mysql_stmt_close(st);
  mysql_close(c);
  mysql_library_end();
  return 0;
}
