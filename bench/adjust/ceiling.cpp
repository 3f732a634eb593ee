// The baseline of an account adjustment file: the rows the service writes
// for each funding record (a transaction row and a currency journal row, the
// same INSERT statements with every column), then each adjusted wallet's
// balance row set to the sum of its journal, in one transaction, from a
// native client on one connection. Prints records per second.
//
//   adjust_ceiling SOCKET DATABASE CSVFILE
//
// The file is the benchmark's own: a header line, then records of
// account,,amount,, with an account per customer B00001 ... whose meter is
// M<account>, location L<account>.
#include <mysql.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The 71 columns pair by position with 71 placeholders, grouped 20, 11, 20 and 20. main builds its
// values in the same groups, so a column added here needs a placeholder and a value at the same
// position.
constexpr const char* kInsertTransaction =
    "INSERT INTO transactions (portal, login, account, locid, serialnumber, created, type, ccnum, authcode, "
    "cctrans, `transaction`, payinfo, source, status, substatus, ststoken, tariff, subtariff, paid, currency, "
    "amount, fixed, charges, services, kvademandcharge, fuel, vat, wh, cfw, cfng, other, "
    "bt1wh, bt1amt, bt2wh, bt2amt, bt3wh, bt3amt, bt4wh, bt4amt, bt5wh, bt5amt, "
    "bt6wh, bt6amt, bt7wh, bt7amt, bt8wh, bt8amt, bt9wh, bt9amt, bt10wh, bt10amt, "
    "mgmtfee, mgmtfeetax, description, batchnum, vendoraddtransfee, lastmod, vendortrans, vendornumber, "
    "wallet, checknum, checkname, bankname, levy, levy2, levy3, govnum, gnt, tid, units, arrears) VALUES ("
    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kInsertWallTrans =
    "INSERT INTO walltrans (portal, wallet, target, login, created, type, ccnum, source, status, `transaction`, "
    "authcode, amount, description, lastmod) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// A plain INSERT with no update clause: it takes no earlier balance into account and runs once per
// distinct account, after the sums are complete.
constexpr const char* kInsertWallet = "INSERT INTO wallet (portal, wallet, balance, lastmod) VALUES (?, ?, ?, NOW())";

// Exits without COMMIT, so a failure after START TRANSACTION leaves that work uncommitted.
[[noreturn]] void Die(const char* what, const char* err) {
  std::fprintf(stderr, "adjust_ceiling: %s: %s\n", what, err);
  std::exit(1);
}

struct Rec {
  std::string account;
  // Whole hundredths, so that adding up many records stays exact, which sums of doubles would not
  // guarantee.
  long long cents = 0;
};

std::vector<Rec> Load(const char* path) {
  std::ifstream in(path);
  if (!in) Die("open", path);
  std::vector<Rec> out;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, ',')) f.push_back(cell);
    // Splitting on commas drops an empty last cell: "B00001,,12.50,," gives four cells, not five.
    // Three are enough, as only the account and the amount at index 2 are used.
    if (f.size() < 3) Die("record", line.c_str());
    // Rounds rather than truncates, because 0.29 * 100 comes out just below 29 as a double and a
    // cast would give 28. Text that is no number becomes 0, as atof reports no error.
    out.push_back({f[0], std::llround(std::atof(f[2].c_str()) * 100)});
  }
  return out;
}

// The sign is printed apart from the digits, since integer division loses it for amounts under one
// unit: -5 gives "-0.05", and 1250 gives "12.50".
std::string Decimal(long long cents) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%lld.%02lld", cents < 0 ? "-" : "", std::llabs(cents) / 100, std::llabs(cents) % 100);
  return buf;
}

// Runs a prepared statement with every parameter bound as text.
void Run(MYSQL_STMT* st, const std::vector<std::string>& args) {
  // The library reads one MYSQL_BIND per placeholder, so args must have exactly that many entries.
  // The binds point into lens and args, so neither may be resized or freed before execute returns.
  std::vector<MYSQL_BIND> in(args.size());
  std::vector<unsigned long> lens(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    std::memset(&in[i], 0, sizeof in[i]);
    lens[i] = args[i].size();
    in[i].buffer_type = MYSQL_TYPE_STRING;
    in[i].buffer = const_cast<char*>(args[i].data());
    in[i].buffer_length = args[i].size();
    in[i].length = &lens[i];
  }
  if (mysql_stmt_bind_param(st, in.data()) != 0) Die("bind", mysql_stmt_error(st));
  if (mysql_stmt_execute(st) != 0) Die("execute", mysql_stmt_error(st));
}

MYSQL_STMT* Prepare(MYSQL* c, const char* sql) {
  MYSQL_STMT* st = mysql_stmt_init(c);
  if (!st || mysql_stmt_prepare(st, sql, std::strlen(sql)) != 0) Die("prepare", mysql_error(c));
  return st;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s SOCKET DATABASE CSVFILE\n", argv[0]);
    return 2;
  }
  // Parsing, connecting and preparing come before the clock starts, so the rate covers only
  // building the values, running the statements and the commit.
  const std::vector<Rec> recs = Load(argv[3]);
  mysql_library_init(0, nullptr, nullptr);
  MYSQL* c = mysql_init(nullptr);
  if (!mysql_real_connect(c, nullptr, "root", nullptr, argv[2], 0, argv[1], 0)) Die("connect", mysql_error(c));
  MYSQL_STMT* trans = Prepare(c, kInsertTransaction);
  MYSQL_STMT* journal = Prepare(c, kInsertWallTrans);
  MYSQL_STMT* wallet = Prepare(c, kInsertWallet);

  const auto start = std::chrono::steady_clock::now();
  if (mysql_query(c, "START TRANSACTION") != 0) Die("begin", mysql_error(c));
  std::map<std::string, long long> sums;
  const std::string now = "2024-01-01 00:00:00";
  for (const Rec& r : recs) {
    const std::string amt = Decimal(r.cents), z = "0";
    // The first 31 values, portal to other, with the amount in paid, amount and other. The loops
    // below add 20 zeros for the bt columns and the last 20 values, mgmtfee to arrears.
    std::vector<std::string> t = {"demo", "bench", r.account, "L" + r.account, "M" + r.account, now, "CREDIT", "",
                                  "0", "", "", "", "api", "APPROVED", "", "", "", "", amt, "JMD",
                                  amt, z, z, z, z, z, z, z, z, z, amt};
    for (int i = 0; i < 10; ++i) {
      t.push_back(z);
      t.push_back(z);
    }
    for (const char* v : {"0", "0", "", "0", "0", now.c_str(), "0", "", "0", "0", "", "", "0", "0", "0", "", "", "",
                          "kWh", "0"})
      t.push_back(v);
    Run(trans, t);
    // The generated id has to be read before the next Run on trans replaces it; it ties the
    // journal row to its transaction row.
    const std::string id = std::to_string(mysql_stmt_insert_id(trans));
    Run(journal, {"demo", r.account, "", "bench", now, "FUND", "", "", "", id, "", amt,
                  "bench CREDITED $" + amt + " into wallet " + r.account, now});
    // Records of 12.50 and 0.75 for one account add 1250 and 75, and its wallet row gets "13.25".
    sums[r.account] += r.cents;
  }
  for (const auto& [account, cents] : sums) Run(wallet, {"demo", account, Decimal(cents)});
  if (mysql_query(c, "COMMIT") != 0) Die("commit", mysql_error(c));
  // Taken after COMMIT, so the cost of the commit counts.
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.1f\n", static_cast<double>(recs.size()) / took);
  mysql_stmt_close(trans);
  mysql_stmt_close(journal);
  mysql_stmt_close(wallet);
  mysql_close(c);
  mysql_library_end();
  return 0;
}
