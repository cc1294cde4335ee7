#!/usr/bin/env bash
# murld's hot path on one CPU: `murld --threads 1` beside the connection
# floor (the same three frames with fixed values, no arithmetic, no log)
# and the floor with the arithmetic, murld also with --log-level errors;
# all driven in alternation by murl_load's fixed-key epoll loops on CPUs of
# their own. The servers share one CPU by default: they run in turn, so
# none takes from another, and a CPU that serves more interrupts weighs on
# all of them alike. Prints each round's rates and ratios, each server's
# CPU time per exchange (user and system, from /proc) and, where perf can
# read the syscall tracepoints, murld's system calls per exchange by name.
# Each server runs one loop. murl_load closes first once it has the service's
# key, as murlc does; murld has closed first by then, right after its answer,
# and so do the floors (FLOOR_CLOSE=active, the default). With
# FLOOR_CLOSE=passive the floors wait for the client's close instead, the
# shape that leaves TIME_WAIT to the client. MURLD names another murld to set
# beside the same floors and load; WAIT_FOR_CLOSE=1 makes murl_load wait for
# the service's close, for services that close first, and LOAD_SOURCES=N
# connect from N source addresses (murl_load --sources). BESIDE names another
# murld measured in the same rounds (the build before a change), with
# murld / beside in each round.
#
#   bench/hot_path.sh [ROUNDS [SECONDS]]
#   SERVER_CPU=0 FLOOR_CPU=SERVER_CPU LOAD_CPUS=2-5 CONNECTIONS=64 (the defaults)
#   BESIDE=old/build/murld SERVER_CPU=9 LOAD_CPUS=10-14 bench/hot_path.sh 7 2
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
rounds=${1:-5}
seconds=${2:-2}
server_cpu=${SERVER_CPU:-0}
floor_cpu=${FLOOR_CPU:-$server_cpu} load_cpus=${LOAD_CPUS:-2-5} connections=${CONNECTIONS:-64}
murld=${MURLD:-$build/murld} floor_close=${FLOOR_CLOSE:-active}
. "$root/scripts/lib.sh"
cmake --build "$build" --target murld murl_load connection_floor >/dev/null
floor_options=(--threads 1)
[[ $floor_close == passive ]] && floor_options+=(--passive-close)
load_options=() load_close="closes first"
[[ ${WAIT_FOR_CLOSE:-0} == 1 ]] && load_options+=(--wait-for-close) load_close="waits for the service's close"
[[ -n ${LOAD_SOURCES:-} ]] && load_options+=(--sources "$LOAD_SOURCES") load_close+=", from $LOAD_SOURCES addresses"

logs=()
trap 'stop_servers; rm -f "${logs[@]}"' EXIT
export MURL_LOG_LINES=1 # a line per exchange would fill the disk
options=(--threads 1 --timeout 5 --max-connections 8192 --max-per-peer 8192)
new_log() { logs+=("$(mktemp)"); }
new_log; start_listener 'listening on ' "${logs[-1]}" taskset -c "$server_cpu" "$murld" --listen @ADDRESS@ "${options[@]}"
all_at=$started_address all_pid=$started_pid
new_log; start_listener 'listening on ' "${logs[-1]}" taskset -c "$server_cpu" "$murld" --listen @ADDRESS@ "${options[@]}" --log-level errors
errors_at=$started_address errors_pid=$started_pid
new_log; start_listener '^connection_floor: listening' "${logs[-1]}" taskset -c "$floor_cpu" "$build/bench/connection_floor" "${floor_options[@]}" @ADDRESS@
floor_at=$started_address floor_pid=$started_pid
new_log; start_listener '^connection_floor: listening' "${logs[-1]}" taskset -c "$floor_cpu" "$build/bench/connection_floor" "${floor_options[@]}" --arithmetic @ADDRESS@
arith_at=$started_address arith_pid=$started_pid
beside=${BESIDE:-}
if [[ -n $beside ]]; then
  new_log; start_listener 'listening on ' "${logs[-1]}" taskset -c "$server_cpu" "$beside" --listen @ADDRESS@ "${options[@]}"
  beside_at=$started_address beside_pid=$started_pid
fi
unset MURL_LOG_LINES
load_threads=$(taskset -c "$load_cpus" nproc)
load=(taskset -c "$load_cpus" "$build/bench/murl_load" -c "$connections" -t "$seconds" --threads "$load_threads" --no-floor "${load_options[@]}")
echo "murld on CPU $server_cpu, floors on CPU $floor_cpu, murl_load on CPUs $load_cpus ($load_threads loops, -c $connections); $rounds rounds of $seconds s"
echo "murld $murld; floors' close $floor_close; murl_load $load_close${beside:+; beside $beside}"

measure() { load_figures "$2" "${load[@]}" --address "$1"; }

echo "          exchanges/s (CPU us per exchange, user + system)"
for i in $(seq 1 "$rounds"); do
  m=$(measure "$all_at" "$all_pid") f=$(measure "$floor_at" "$floor_pid")
  a=$(measure "$arith_at" "$arith_pid") e=$(measure "$errors_at" "$errors_pid") b=
  [[ -z $beside ]] || b=$(measure "$beside_at" "$beside_pid")
  awk -v i="$i" -v m="$m" -v f="$f" -v a="$a" -v e="$e" -v b="$b" -v sc="$server_cpu" -v fc="$floor_cpu" -v lc="$load_cpus" \
      -v lt="$load_threads" 'BEGIN {
    split(m, M, " "); split(f, F, " "); split(a, A, " "); split(e, E, " ")
    printf "round %d: murld %d (%.1f + %.1f)  floor %d (%.1f + %.1f)  arithmetic floor %d (%.1f + %.1f)  murld, errors only %d (%.1f + %.1f)\n",
           i, M[1], M[2], M[3], F[1], F[2], F[3], A[1], A[2], A[3], E[1], E[2], E[3]
    printf "         murld / floor %.2f   murld / arithmetic floor %.2f   arithmetic floor / floor %.2f   errors only / all %.2f\n",
           M[1] / F[1], M[1] / A[1], A[1] / F[1], E[1] / M[1]
    printf "         (murld CPU %s, floors CPU %s; load CPUs %s, %d loops, busy %.2f murld, %.2f floor, %.2f arithmetic)\n",
           sc, fc, lc, lt, M[4], F[4], A[4]
    if (split(b, B, " ") == 4)
      printf "         beside %d (%.1f + %.1f): murld / beside %.2f   beside / floor %.2f   beside / arithmetic floor %.2f (busy %.2f)\n",
             B[1], B[2], B[3], M[1] / B[1], B[1] / F[1], B[1] / A[1], B[4] }'
done

# syscalls NAME ADDRESS PID: the system calls per exchange of the server PID.
syscalls() {
  local counts perf_pid out n
  counts=$(mktemp); logs+=("$counts")
  perf stat -x, -e 'syscalls:sys_enter_*' -p "$3" -o "$counts" -- sleep "$seconds" &
  perf_pid=$!
  out=$("${load[@]}" --address "$2")
  wait "$perf_pid"
  n=$(sed -n 's/^exchanges \([0-9]*\) .*/\1/p' <<<"$out")
  awk -F, -v n="$n" -v name="$1" '$1 ~ /^[0-9]+$/ && $1 > 0 { sub("syscalls:sys_enter_", "", $3); s += $1; line = line sprintf(" %s %.2f", $3, $1 / n) }
    END { printf "%s system calls per exchange: %.2f (%s )\n", name, s / n, line }' "$counts"
}
if perf stat -e 'syscalls:sys_enter_close' -- true >/dev/null 2>&1; then
  syscalls murld "$all_at" "$all_pid"
  [[ -z $beside ]] || syscalls beside "$beside_at" "$beside_pid"
fi
