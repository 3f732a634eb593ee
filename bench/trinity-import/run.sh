#!/usr/bin/env bash
# Trinity import throughput: a customers file (half of its rows linked to a
# location and a meter) and a meters file (each meter with a first read)
# posted to POST /file-importer/trinity/import, timed until the reply (sent
# after the file's commit), beside their ceiling: the same rows written
# straight into the tables in one transaction by a native client with
# prepared statements, measured in the same run. Then BIGROWS unlinked
# customers, beside a native multi-row INSERT of the same rows. Then the
# service's peak resident memory per file route, each file posted to a
# freshly started service: the BIGROWS customers file, a customers file of
# one 60 MB cell, an account adjustment of one 60 MB cell, and 60 MB bodies
# of /transactions/adjust and
# /file-importer/balance-adj/currency/fund (1.9M rows naming an unknown
# account: read whole, refused on their first row), 200,000 adjustments
# applied to one customer (a reply larger than its body), and
# /meters/reads/insert (1.25M reads of unknown meters; its peak taken when
# its background task has ended).
#   bench/trinity-import/run.sh [ROWS] [BIGROWS]
# ROWS defaults to 10000, BIGROWS to 100000 (0 skips the large file);
# VORLA_BENCH_ROUNDS rounds (default 3) alternate which side goes first. Builds
# in build-bench/ (VORLA_BENCH_BUILD) with 3 jobs (VORLA_BENCH_JOBS, at most
# 8), keeps its database, files and logs in .local/bench/trinity-import/.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
ROWS=${1:-10000}
BIG=${2:-100000}
BUILD=${VORLA_BENCH_BUILD:-$ROOT/build-bench}
WORK=$ROOT/.local/bench/trinity-import
DB=vorla_bench_trinity
LINKED=$((ROWS / 2))

. bench/lib.sh
bench_build 3 vorlaapi trinity_import_ceiling
bench_start_db
sql() { mariadb --no-defaults --socket="$VORLA_DB_SOCKET" -uroot -N "$DB" "$@"; }

# The portal, LINKED free locations "Site N" (locid BLN) and LINKED free
# MultiSpeak meters BMN.
seed() {
  db_load "$DB" db/schema.sql
  python3 - "$LINKED" <<'PY' | sql
import sys
n = int(sys.argv[1])
print("INSERT INTO portals (portal, portalname, mnytext) VALUES ('demo', 'Demo', 'JMD');")
for table, rows in (("locations (portal, locid, locname, locaddress1, loccity, locstate, loczip)",
                     [f"('demo', 'BL{i:05d}', 'Site {i:05d}', '{i} Main', 'Town', 'ST', '00001')" for i in range(1, n + 1)]),
                    ("meters (portal, serialnumber, id, com, server, created)",
                     [f"('demo', 'BM{i:05d}', 'BM{i:05d}', 'MultiSpeak', 'srv1', NOW())" for i in range(1, n + 1)])):
    for k in range(0, len(rows), 1000):
        print(f"INSERT INTO {table} VALUES " + ",".join(rows[k:k + 1000]) + ";")
PY
}
seed  # the service needs the database to start

# customers.csv: every other row names location Site N and meter BMN;
# big.csv: BIGROWS unlinked customers; meters.csv: ROWS new meters, each
# with a first read of 12.5 kWh.
python3 - "$ROWS" "$BIG" "$WORK" <<'PY'
import sys
rows, big, work = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
head = "contract,name,phone1,phone2,sms1,sms2,email,address1,address2,city,state,postalcode,locname,serialnum\n"
def cust(path, n, prefix, linked):
    with open(path, "w") as f:
        f.write(head)
        for i in range(n):
            loc, sn = ("unassigned", "unassigned")
            if linked and i % 2 == 1:
                k = i // 2 + 1
                loc, sn = (f"Site {k:05d}", f"BM{k:05d}")
            f.write(f"{prefix}{i:07d},Mary Ann Smith{i},876555{i % 10000:04d},,876556{i % 10000:04d},,"
                    f"c{i}@example.com,{i} Road,,Town,ST,00001,{loc},{sn}\n")
cust(f"{work}/customers.csv", rows, "BK", True)
if big:
    cust(f"{work}/big.csv", big, "BG", False)
if big:
    # One cell of 60 MB; account adjustments and currency funds of 1.9M rows;
    # 1M meter reads.
    with open(f"{work}/cell60.csv", "w") as f:
        f.write(head)
        f.write("BC0000001," + "n" * 60_000_000 + ",1,,2,,c@example.com,1 Road,,Town,ST,00001,unassigned,unassigned\n")
    # An account adjustment of one 60 MB cell (its pay plan).
    with open(f"{work}/adjustcell60.csv", "w") as f:
        f.write("account,startdate,amount,paid,payplan\n")
        f.write("C000001,,1.00,," + "p" * 60_000_000 + "\n")
    for name in ("adjust60.csv", "fund60.csv"):
        with open(f"{work}/{name}", "w") as f:
            f.write("account,startdate,amount,paid,payplan\n")
            line = "NOSUCH01,,1.25,,\n"
            f.write(line * (60_000_000 // len(line)))
    # 200,000 good adjustments of one customer of the big file (C000001):
    # a reply of a processed line each, larger than the body.
    with open(f"{work}/adjustgood.csv", "w") as f:
        f.write("account,startdate,amount,paid,payplan\n")
        f.write("C000001,,0.01,,\n" * 200_000)
    with open(f"{work}/reads60.csv", "w") as f:
        f.write("metername,serialnumber,deviceid,datetime,multiplier,sumforwardactive,sumreverseactive,"
                "sumforwardreactive,sumreversereactive,meterstate\n")
        line = "m,NOSUCH-M,d,2024-01-01 00:00:00,1,100,0,0,0,ok\n"
        f.write(line * (60_000_000 // len(line)))
with open(f"{work}/meters.csv", "w") as f:
    f.write("serialnum,deviceid,comtype,tariff,sgc,ti,keyrev,keyexp,basedate,sts_version,maxpower,addactiveread,"
            "server,wallet,contract,locname\n")
    for i in range(rows):
        f.write(f"NM{i:07d},,MultiSpeak,RES,600001,1,1,255,100,2,,12.5,srv1,units,unassigned,unassigned\n")
PY

PORT=${VORLA_BENCH_PORT:-$(bench_free_port)}
sed -e "s|@SOCKET@|$VORLA_DB_SOCKET|" -e "s|@PORT@|$PORT|" -e "s|^Name = \"vorla\"|Name = \"$DB\"|" \
  scripts/demo-config.toml >"$WORK/config.toml"
sed -i 's|^Port = ":\([0-9]*\)"|Port = "127.0.0.1:\1"|' "$WORK/config.toml"
SYSTOKEN=$(awk -F'"' '/^SystemUserToken/ {print $2}' "$WORK/config.toml")
rm -f "$WORK/service.log"
VORLA_LOG_FILE=$WORK/service.log bench_start_service "$WORK/config.toml" "$WORK/service.err" "$PORT"

now() { date +%s.%N; }
hwm() { awk '/^VmHWM/ {printf "%.1f", $2 / 1024}' "/proc/$SVC_PID/status"; }
# post TABLE FILE ROWS: prints rows/s of the import of the file.
post() {
  local t0 t1 reply
  t0=$(now)
  reply=$(curl -s -H "Authorization: token system:$SYSTOKEN" -H "Content-Type: text/csv" --data-binary @"$2" \
    "http://127.0.0.1:$PORT/file-importer/trinity/import?portal=demo&table=$1")
  t1=$(now)
  case "$reply" in *"\"records_imported\":$3"*) ;; *) echo "the $1 file was not taken: ${reply:0:300}" >&2; exit 1 ;; esac
  awk -v n="$3" -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", n / (b - a) }'
}

# One side of a round, on freshly seeded tables: the service's two files, or
# the ceiling's same rows. Sets SVC_CUST/SVC_METERS or CEIL_CUST/CEIL_METERS.
service_side() {
  seed
  echo "== service: $ROWS customers ($LINKED linked), then $ROWS meters with first reads" >&2
  SVC_CUST=$(post customers "$WORK/customers.csv" "$ROWS")
  SVC_METERS=$(post meters "$WORK/meters.csv" "$ROWS")
  [ "$(sql -e "SELECT COUNT(*) FROM locations WHERE account LIKE 'C%' AND serialnumber LIKE 'BM%'")" -eq "$LINKED" ] ||
    { echo "the customers file did not link $LINKED locations" >&2; exit 1; }
}
ceiling_side() {
  seed
  echo "== ceiling: the same rows, prepared statements, one transaction, native client" >&2
  CEIL_CUST=$("$BUILD/bench/trinity-import/trinity_import_ceiling" "$VORLA_DB_SOCKET" "$DB" customers "$WORK/customers.csv" 1)
  CEIL_METERS=$("$BUILD/bench/trinity-import/trinity_import_ceiling" "$VORLA_DB_SOCKET" "$DB" meters "$WORK/meters.csv" 1)
}
ratio() { awk -v s="$1" -v c="$2" 'BEGIN { printf "%.2f", s / c }'; }

# Rounds alternate which side goes first (VORLA_BENCH_ROUNDS, default 3).
ROUNDS=${VORLA_BENCH_ROUNDS:-3}
LINES=()
for r in $(seq 1 "$ROUNDS"); do
  if [ $((r % 2)) -eq 1 ]; then service_side; ceiling_side; else ceiling_side; service_side; fi
  LINES+=("$(printf 'round %d  customers service %7.1f ceiling %7.1f ratio %s   meters service %7.1f ceiling %7.1f ratio %s' \
    "$r" "$SVC_CUST" "$CEIL_CUST" "$(ratio "$SVC_CUST" "$CEIL_CUST")" \
    "$SVC_METERS" "$CEIL_METERS" "$(ratio "$SVC_METERS" "$CEIL_METERS")")")
done
HWM10=$(hwm)

if [ "$BIG" -gt 0 ]; then
  echo "== service: $BIG unlinked customers in one file, then the ceiling's multi-row INSERT of them" >&2
  sql -e "DELETE FROM customers; DELETE FROM life; UPDATE numbers SET num = 0"
  SVC_BIG=$(post customers "$WORK/big.csv" "$BIG")
  sql -e "DELETE FROM customers; DELETE FROM life; UPDATE numbers SET num = 0"
  MULTI_BIG=$("$BUILD/bench/trinity-import/trinity_import_ceiling" "$VORLA_DB_SOCKET" "$DB" customers-multirow \
    "$WORK/big.csv" 1)
fi
HWM=$(hwm)

# mem NAME TARGET FILE: posts the file to a freshly started service and adds
# "NAME: body B MB, RSS before R MB, peak P MB, (P - R) / B" to MEMLINES (no
# command substitution: the service must not hold its output open).
MEMLINES=()
restart() {
  kill -INT "$SVC_PID" 2>/dev/null || true
  wait "$SVC_PID" 2>/dev/null || true
  VORLA_LOG_FILE=$WORK/service.log bench_start_service "$WORK/config.toml" "$WORK/service.err" "$PORT"
}
rss() { awk '/^VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$SVC_PID/status"; }
mem() {
  local before peak size
  restart
  before=$(rss)
  size=$(stat -c %s "$3")
  local done
  done=$(grep -c '"meter read import finished"' "$WORK/service.log" || true)
  curl -s -o "$WORK/reply.txt" -H "Authorization: token system:$SYSTOKEN" -H "Content-Type: text/csv" \
    --data-binary @"$3" "http://127.0.0.1:$PORT$2"
  # The read import answers 202 and stores in the background: its peak is
  # taken once its task has ended (at most 10 minutes).
  case "$2" in /meters/reads/insert*)
    for _ in $(seq 1 1200); do
      [ "$(grep -c '"meter read import finished"' "$WORK/service.log" || true)" -gt "$done" ] && break
      sleep 0.5
    done ;;
  esac
  peak=$(hwm)
  MEMLINES+=("$(awk -v n="$1" -v b="$size" -v r="$before" -v p="$peak" -v reply="$(head -c 120 "$WORK/reply.txt")" 'BEGIN {
    printf "%-34s body %6.1f MB, RSS before %5.1f MB, peak %6.1f MB, (peak - before) / body %.2f   %s",
      n, b / 1048576, r, p, (p - r) / (b / 1048576), reply }')")
}
if [ "$BIG" -gt 0 ]; then
  echo "== peak RSS per file, each on a fresh service" >&2
  sql -e "DELETE FROM customers; DELETE FROM life; UPDATE numbers SET num = 0"
  mem "customers, $BIG rows" "/file-importer/trinity/import?portal=demo&table=customers" "$WORK/big.csv"
  mem "customers, one 60 MB cell" "/file-importer/trinity/import?portal=demo&table=customers" "$WORK/cell60.csv"
  mem "transactions/adjust, 60 MB" "/transactions/adjust?portal=demo" "$WORK/adjust60.csv"
  mem "transactions/adjust, one 60 MB cell" "/transactions/adjust?portal=demo" "$WORK/adjustcell60.csv"
  mem "transactions/adjust, 200,000 applied" "/transactions/adjust?portal=demo" "$WORK/adjustgood.csv"
  mem "balance-adj currency/fund, 60 MB" "/file-importer/balance-adj/currency/fund?portal=demo" "$WORK/fund60.csv"
  mem "meters/reads/insert, 60 MB" "/meters/reads/insert?portal=demo&source=bench&format=csv" "$WORK/reads60.csv"
fi

echo
echo "rows/s; customers: $ROWS rows, $LINKED linked; meters: $ROWS rows, each with a first read"
printf '%s\n' "${LINES[@]}"
printf 'peak RSS %s MB after the %d-row files' "$HWM10" "$ROWS"
[ "$BIG" -gt 0 ] && printf ', %s MB after a %d-row customers file' "$HWM" "$BIG"
echo
if [ "$BIG" -gt 0 ]; then
  printf '%d unlinked customers: service %.1f rows/s, native multi-row INSERT %.1f rows/s, ratio %s\n' \
    "$BIG" "$SVC_BIG" "$MULTI_BIG" "$(ratio "$SVC_BIG" "$MULTI_BIG")"
  printf '%s\n' "${MEMLINES[@]}"
fi
