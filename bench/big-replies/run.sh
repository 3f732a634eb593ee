#!/usr/bin/env bash
# Replies that grow with a table, five at once: GET /vendor/report CSRShift
# over 1,000,000 sales of one cashier, the open GET /meters/get-meters over
# 150,000 meters, and GET /transactions/dump of a day of 200,000 sales (with
# 100,000 customers), and the listings over the 100,000 customers: GET
# /wallet/get-all-wallet-balances (90,000 positive wallets),
# /customers/arrears/all-owed-arrears and
# /customers/arrears/get-arrears/by-type with details (300,000 arrears rows,
# three an account). For each: the wall time of five concurrent requests
# read to their end, the service's peak RSS while they ran and its RSS a
# second later, beside the same rows read by five native mariadb clients
# (--quick, the rows as the server sends them) at once, measured in the same
# run; then five clients that send the request and never read, which the
# service must drop after its write time-out (5 s here) without growing.
#   bench/big-replies/run.sh
# VORLA_BENCH_BINARY=path/to/vorlaapi measures another build (else the
# Release build in build-bench/, VORLA_BENCH_JOBS jobs, at most 8);
# VORLA_BENCH_ROUTES picks routes ("report meters dump wallets owed
# bytype"); the
# database and logs stay in .local/bench/big-replies/.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
WORK=$ROOT/.local/bench/big-replies
DB=vorla_bench_big
N=${VORLA_BENCH_CONCURRENT:-5}

. bench/lib.sh
bench_binary "$(nproc)" vorlaapi
bench_start_db

sql() { mariadb --no-defaults --socket="$VORLA_DB_SOCKET" -uroot "$@"; }
echo "== seeding (1M sales, 150k meters, 100k customers)" >&2
db_load "$DB" db/schema.sql
sql "$DB" <<'SQL'
INSERT INTO portals (portal, portalname, mnytext, mnysymbol) VALUES ('bench', 'Bench', 'JMD', '$');
INSERT INTO systemusers (portal, login, passwd, name, systemrole, seclevel, active, vendor, vendornumber)
  VALUES ('bench', 'cash1', SHA1('bench-password'), 'Cashier', 'CSR', 2, 1, 1, 'V1');
INSERT INTO userperms (portal, login, perm) VALUES ('bench', 'cash1', 'transdump');
INSERT INTO customers (portal, account, contract, name)
  SELECT 'bench', CONCAT('A', seq), CONCAT('K', seq), CONCAT('Customer ', seq) FROM seq_1_to_100000;
INSERT INTO meters (portal, serialnumber, id, com, account)
  SELECT 'bench', CONCAT('M', seq), CONCAT('M', seq), IF(seq % 2, 'STS', 'MultiSpeak'), CONCAT('A', seq % 100000 + 1)
  FROM seq_1_to_150000;
-- 1,000,000 sales over five days (200,000 a day), accounts by number or by contract.
INSERT INTO transactions (portal, login, vendornumber, batchnum, type, created, account, serialnumber, currency, wh,
                          arrears, other, services, amount, vendoraddtransfee, wallet, payinfo, checknum, checkname)
  SELECT 'bench', 'cash1', 'V1', seq DIV 5000, IF(seq % 10 = 0, 'CC', 'cash'),
         DATE_ADD('2024-03-01 00:00:00', INTERVAL (seq - 1) * 432 DIV 1000 SECOND),
         IF(seq % 2, CONCAT('A', seq % 100000 + 1), CONCAT('K', seq % 100000 + 1)), CONCAT('M', seq % 150000 + 1),
         'JMD', 12345, 1.50, 0, 20.00, 21.50, 0.25, 0, '', 0, ''
  FROM seq_1_to_1000000;
-- A currency wallet a customer (every tenth empty); two debts a customer and
-- a payment of the first.
INSERT INTO wallet (portal, wallet, balance)
  SELECT 'bench', CONCAT('A', seq), IF(seq % 10 = 0, 0, seq % 1000 + 0.5) FROM seq_1_to_100000;
INSERT INTO arrearstype (portal, arrearstype, description, coa, selectable) VALUES ('bench', 'WATER', 'Water', '4100', 1);
INSERT INTO specialarrears (portal, account, arrearsid, created, `transaction`, arrearstype, payplan, amount, startdate)
  SELECT 'bench', CONCAT('A', seq % 100000 + 1), IF(seq > 200000, 1, (seq - 1) DIV 100000 + 1),
         DATE_ADD('2023-01-01 00:00:00', INTERVAL seq MINUTE), IF(seq > 200000, seq, 0), 'WATER',
         IF(seq > 200000, 'payment', '100%'), IF(seq > 200000, 5, -50),
         IF(seq > 200000, NULL, DATE_FORMAT(DATE_ADD('2023-01-01', INTERVAL seq MINUTE), '%Y-%m-%d %H:%i:%s'))
  FROM seq_1_to_300000;
SQL

PORT=${VORLA_BENCH_PORT:-$(bench_free_port)}
cat >"$WORK/config.toml" <<TOML
Environment = "local"
Port = "127.0.0.1:$PORT"
Debug = false
FifoPrefix = "vorla-bench-big"

[Service]
WriteTimeoutMs = 5000

[Database.master]
Name = "$DB"
Host = "$VORLA_DB_SOCKET"
User = "root"
Passwd = ""
Port = 0
Driver = "mysql"
TimeZone = "UTC"
TOML
bench_start_service "$WORK/config.toml" "$WORK/service.log" "$PORT"
AUTH="cash1:bench-password"

REPORT="/vendor/report?report=CSRShift&portal=bench&login=cash1&from_date=2024-03-01&to_date=2024-03-06"
METERS="/meters/get-meters?portal=bench"
DUMP="/transactions/dump?portal=bench&end_date=2024-03-01T23:59:59Z"
WALLETS="/wallet/get-all-wallet-balances?portal=bench"
OWED="/customers/arrears/all-owed-arrears?portal=bench"
BYTYPE="/customers/arrears/get-arrears/by-type?portal=bench&arrears_coa=4100&details=true"
# The rows each route reads, as the native client reads them.
SQL_REPORT="SELECT login, batchnum, DATE_FORMAT(created, '%Y-%m-%d %h:%i'), account, serialnumber, type, wh/1000,
  arrears, other, services, amount, vendoraddtransfee FROM transactions WHERE login = 'cash1' AND portal = 'bench' AND
  created BETWEEN '2024-03-01' AND '2024-03-06' ORDER BY batchnum, type, created, uniq"
SQL_METERS="SELECT serialnumber, com FROM meters WHERE portal = 'bench' ORDER BY uniq"
SQL_DUMP="SELECT t.uniq, t.vendornumber, t.login, t.account, t.serialnumber, t.type, t.created, t.payinfo, t.arrears,
  t.services, t.wallet, t.amount, t.wh, t.checknum, t.checkname,
  IF(t.account = '', NULL, COALESCE(
    (SELECT c.contract FROM customers c WHERE c.portal = t.portal AND c.account = t.account LIMIT 1),
    (SELECT c.contract FROM customers c WHERE c.portal = t.portal AND c.contract = t.account LIMIT 1))),
  IF(t.account = '', NULL, COALESCE(
    (SELECT c.name FROM customers c WHERE c.portal = t.portal AND c.account = t.account LIMIT 1),
    (SELECT c.name FROM customers c WHERE c.portal = t.portal AND c.contract = t.account LIMIT 1)))
  FROM transactions t WHERE t.portal = 'bench' AND t.created >= '2024-03-01 00:00:00' AND
  t.created <= '2024-03-01 23:59:59' ORDER BY t.created, t.uniq"
SQL_WALLETS="SELECT wallet, balance, lastmod FROM wallet WHERE portal = 'bench' AND balance > 0"
SQL_OWED="SELECT account, SUM(amount) FROM specialarrears WHERE portal = 'bench' GROUP BY account HAVING SUM(amount) < 0"
SQL_BYTYPE="SELECT portal, account, serialnumber, arrearsid, \`transaction\`, arrearstype, payplan, amount, comment,
  created, lastmod, login, startdate, interestcharged, mgmtfeeable FROM specialarrears WHERE portal = 'bench' AND
  arrearstype = 'WATER' ORDER BY CAST(account AS BINARY), startdate, created, uniq"

rss() { awk '/^VmRSS:/ {print $2}' "/proc/$SVC_PID/status"; }
IDLE=$(rss)
: >"$WORK/summary.txt"
for route in ${VORLA_BENCH_ROUTES:-report meters dump wallets owed bytype}; do
  case $route in
    report) target=$REPORT; query=$SQL_REPORT; auth=$AUTH ;;
    meters) target=$METERS; query=$SQL_METERS; auth= ;;
    dump) target=$DUMP; query=$SQL_DUMP; auth=$AUTH ;;
    wallets) target=$WALLETS; query=$SQL_WALLETS; auth=$AUTH ;;
    owed) target=$OWED; query=$SQL_OWED; auth=$AUTH ;;
    bytype) target=$BYTYPE; query=$SQL_BYTYPE; auth=$AUTH ;;
  esac
  echo "== $route: $N at once" >&2
  # One first request warms the caches of both sides.
  python3 bench/big-replies/load.py service "$PORT" "$SVC_PID" 1 "$target" "$auth" >/dev/null
  read -r secs peak after bytes < <(python3 bench/big-replies/load.py service "$PORT" "$SVC_PID" "$N" "$target" "$auth")
  read -r base _ < <(python3 bench/big-replies/load.py client "$N" mariadb --no-defaults --socket="$VORLA_DB_SOCKET" \
    -uroot --quick --batch "$DB" -e "$query")
  read -r _ upeak uafter _ < <(python3 bench/big-replies/load.py unread "$PORT" "$SVC_PID" "$N" "$target" "$auth")
  echo "$route $bytes $secs $base $peak $after $upeak $uafter" >>"$WORK/summary.txt"
done

echo
printf '%-7s %10s %9s %9s %6s | %9s %9s | %11s %11s\n' route "reply MB" "5x s" "client s" ratio "peak MiB" \
  "after MiB" "unread peak" "unread after"
awk '{ printf "%-7s %10.1f %9.2f %9.2f %6.2f | %9.1f %9.1f | %11.1f %11.1f\n", $1, $2 / 1e6, $3, $4, $3 / $4,
       $5 / 1024, $6 / 1024, $7 / 1024, $8 / 1024 }' "$WORK/summary.txt"
echo
echo "(service RSS idle before the runs: $((IDLE / 1024)) MiB; $N requests at once; unread: clients that never read, dropped after 5 s)"
grep -c . "$WORK/service.log" | xargs -I{} echo "(service log: {} lines, $(wc -c <"$WORK/service.log") bytes)"
