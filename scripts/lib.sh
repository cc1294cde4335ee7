# Shared by the project's shell scripts (bash): a server started on a
# loopback address of its own and stopped again. Port 7000 is fixed, so
# each run takes an address in 127.0.0.0/8 that nobody else here uses.
# Source it by its path from the script's own location:
#   . "$(dirname "$0")/../scripts/lib.sh"

murl_pids=()

# An address in 127.0.0.0/8 other than 127.0.0.1, picked at random.
random_loopback() {
  echo "127.$((RANDOM % 254 + 1)).$((RANDOM % 256)).$((RANDOM % 254 + 1))"
}

# wait_for_line FILE PATTERN PID [SECONDS]: true once FILE holds a line
# matching PATTERN (grep -E); false when PID ends first or the time
# (10 s unless given) passes.
wait_for_line() {
  local file=$1 pattern=$2 pid=$3 tries=$((${4:-10} * 20)) i
  for ((i = 0; i < tries; i++)); do
    grep -qE -- "$pattern" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  grep -qE -- "$pattern" "$file" 2>/dev/null
}

# port_7000_holder: when a listener on a wildcard address (0.0.0.0, or ::
# taking IPv4 too) holds port 7000 on every address, 127.x.y.z included,
# prints one line saying which and what to do, and is true; false when none
# does (or ss, of iproute2, is missing). The scripts and tests stop on it at
# once rather than try address after address in vain.
port_7000_holder() {
  local line who where hint
  line=$(ss -Hltnp 'sport = :7000' 2>/dev/null | awk '$4 == "*:7000" || $4 == "0.0.0.0:7000" { print; exit }')
  [[ -n $line ]] || return 1
  where=$(awk '{ sub(/^\*/, "[::]", $4); print $4 }' <<<"$line")
  who=$(sed -n 's/.*users:(("\([^"]*\)",pid=\([0-9]*\).*/\1 (pid \2)/p' <<<"$line")
  hint="stop it"
  [[ $who == murld\ * ]] && who="a murld ${who#murld }, the installed service perhaps," hint="stop it (systemctl stop murld)"
  echo "port 7000 is taken on every address: ${who:-a process} listening on $where; $hint, or run this in a" \
    "network namespace of its own: unshare -n sh -c 'ip link set lo up && ...'"
}

# start_listener READY LOG COMMAND...: runs COMMAND, in which the word
# @ADDRESS@ stands for the address, with its standard error in LOG (only
# its first MURL_LOG_LINES lines when that is set: a line per exchange
# would fill the disk) and its standard output in MURL_STDOUT (/dev/null
# unless set), until its READY line comes. On MURL_ADDRESS when that is
# set, else on addresses from MURL_FIRST_ADDRESS (when set), then random
# ones, while the address is taken. Sets started_pid and started_address;
# returns 1 when it did not start.
start_listener() {
  local ready=$1 log=$2 attempt address pid
  shift 2
  for attempt in $(seq 1 50); do
    if [[ -n ${MURL_ADDRESS:-} ]]; then
      address=$MURL_ADDRESS
    elif ((attempt == 1)) && [[ -n ${MURL_FIRST_ADDRESS:-} ]]; then
      address=$MURL_FIRST_ADDRESS
    else
      address=$(random_loopback)
    fi
    local command=("${@//@ADDRESS@/$address}")
    : >"$log"
    if [[ -n ${MURL_LOG_LINES:-} ]]; then
      "${command[@]}" 2> >(head -n "$MURL_LOG_LINES" >"$log"; cat >/dev/null) >"${MURL_STDOUT:-/dev/null}" &
    else
      "${command[@]}" 2>"$log" >"${MURL_STDOUT:-/dev/null}" &
    fi
    pid=$!
    if wait_for_line "$log" "$ready" "$pid"; then
      murl_pids+=("$pid")
      started_pid=$pid started_address=$address
      return 0
    fi
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    # Another address helps only when this one was taken, and not on
    # every address at once.
    if grep -q 'Address already in use' "$log" && port_7000_holder >&2; then
      return 1
    fi
    [[ -z ${MURL_ADDRESS:-} ]] && grep -q 'Address already in use' "$log" || break
  done
  echo "${command[0]##*/} did not start: $(head -c 2000 "$log")" >&2
  return 1
}

# start_murld LOG MURLD [OPTION...]: MURLD --listen ADDRESS OPTION..., as
# start_listener starts it, ready at its listening line (in either log
# format). Sets murld_pid and murld_address.
start_murld() {
  local log=$1 murld=$2
  shift 2
  start_listener 'listening on ' "$log" "$murld" --listen @ADDRESS@ "$@" || return 1
  murld_pid=$started_pid murld_address=$started_address
}

# stop_server PID: SIGTERM, then its exit status.
stop_server() {
  local status=0
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" || status=$?
  return $status
}

# stop_servers: kills whatever start_listener started and is still
# running; for the scripts' exit traps.
stop_servers() {
  local pid
  for pid in "${murl_pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  for pid in "${murl_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  murl_pids=()
}

# load_figures PID COMMAND...: runs the load generator COMMAND (murl_load,
# whose "exchanges N (R/s)" and "load generator busy B" lines it reads)
# against the server PID and prints "exchanges/s user_us system_us busy":
# the server's CPU time per exchange from /proc, and the generator's busy
# share of its CPUs (0 when it does not say).
load_figures() {
  local pid=$1 before after out
  shift
  before=$(awk '{print $14, $15}' "/proc/$pid/stat")
  out=$("$@")
  after=$(awk '{print $14, $15}' "/proc/$pid/stat")
  awk -v b="$before" -v a="$after" -v t="$(getconf CLK_TCK)" -v out="$out" 'BEGIN {
    split(b, x, " "); split(a, y, " ")
    match(out, /exchanges [0-9]+ \([0-9]+\/s\)/); split(substr(out, RSTART, RLENGTH), w, /[ (\/]/)
    busy = match(out, /load generator busy [0-9.]+/) ? substr(out, RSTART + 20, RLENGTH - 20) : 0
    n = w[2] > 0 ? w[2] : 1
    printf "%d %.1f %.1f %.2f\n", w[4], (y[1] - x[1]) / t * 1e6 / n, (y[2] - x[2]) / t * 1e6 / n, busy }'
}

# The Debian archive the host's apt uses (deb822 sources first, then the
# one-line form), for a debootstrap that reaches what apt reaches.
debian_mirror() {
  local uri
  uri=$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -1)
  [[ -n $uri ]] || uri=$(awk '$1 == "deb" && $3 == "bookworm" { print $2; exit }' /etc/apt/sources.list 2>/dev/null)
  echo "${uri:-http://deb.debian.org/debian}"
}

# unit_options UNIT [DROP-IN...] [-- ENVIRONMENT_FILE]: the arguments that
# systemd gives murld from UNIT's ExecStart=/usr/sbin/murld $A $B ..., one
# a line. The Environment= lines of the unit and then of its drop-ins set
# the variables (the later wins, an empty ExecStart= clears the one
# before), and the file's NAME=VALUE lines override them all, as
# EnvironmentFile= does; an unset variable gives no argument.
unit_options() {
  local -A env=()
  local files=() envfile= exec= f line word words value
  while (($#)); do
    if [[ $1 == -- ]]; then envfile=$2; shift 2; else files+=("$1"); shift; fi
  done
  for f in "${files[@]}"; do
    while IFS= read -r line; do
      if [[ $line =~ ^Environment=\"([A-Za-z_][A-Za-z0-9_]*)=(.*)\"$ ]]; then
        env[${BASH_REMATCH[1]}]=${BASH_REMATCH[2]}
      elif [[ $line == ExecStart=* ]]; then
        exec=${line#ExecStart=}
      fi
    done <"$f"
  done
  if [[ -n $envfile && -f $envfile ]]; then
    while IFS= read -r line; do
      [[ $line =~ ^([A-Za-z_][A-Za-z0-9_]*)=\"?([^\"]*)\"?$ ]] && env[${BASH_REMATCH[1]}]=${BASH_REMATCH[2]}
    done <"$envfile"
  fi
  read -ra words <<<"$exec"
  for word in "${words[@]:1}"; do
    if [[ $word == \$* ]]; then
      read -ra value <<<"${env[${word#\$}]:-}"
      ((${#value[@]} == 0)) || printf '%s\n' "${value[@]}"
    else
      printf '%s\n' "$word"
    fi
  done
}

# The options that the HAProxy drop-in in DEPLOY_DIR gives murld with the
# unit there, one a line, but for the addresses (--listen, --metrics),
# which each instance of a test sets for itself.
haproxy_dropin_options() { # DEPLOY_DIR
  local option
  while read -r option; do
    [[ $option == --listen || $option == --metrics ]] && { read -r _; continue; }
    echo "$option"
  done < <(unit_options "$1/murld.service" "$1/murld-haproxy.conf")
}
