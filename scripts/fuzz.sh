#!/bin/bash
# Runs every fuzz target of the fuzz build for SECONDS each, two targets at
# a time, each on 4 workers, then prints each one's executions and any
# finding. New inputs go to a scratch corpus, never into tests/fuzz/corpus,
# whose seeds are named after their outcomes.
#
#   cmake --preset fuzz && cmake --build --preset fuzz
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]
set -u
cd "$(dirname "$0")/.."
seconds=${1:-600}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(proxy_header metrics_responder proxy_read murld_options http_head address
                                     murlc_options exchange)
out=build-fuzz/campaign
mkdir -p "$out"

run() {
    local t=$1
    mkdir -p "$out/$t.corpus" "$out/$t.findings"
    # Each finding's reason, which -fork keeps out of its own log.
    MURL_FUZZ_LOG="$PWD/$out/$t.findings/invariants" \
    ASAN_OPTIONS="log_path=$PWD/$out/$t.findings/sanitizer" UBSAN_OPTIONS="log_path=$PWD/$out/$t.findings/sanitizer" \
    build-fuzz/tests/fuzz/${t}_fuzz -fork=4 -max_total_time="$seconds" -timeout=10 -close_fd_mask=1 \
        -ignore_crashes=1 -artifact_prefix="$out/$t.findings/" "$out/$t.corpus" "tests/fuzz/corpus/$t" \
        >"$out/$t.log" 2>&1
}

for ((i = 0; i < ${#targets[@]}; i += 2)); do
    run "${targets[i]}" &
    [ $((i + 1)) -lt ${#targets[@]} ] && run "${targets[i + 1]}" &
    wait
done

for t in "${targets[@]}"; do
    last=$(grep -E '^#[0-9]+: cov' "$out/$t.log" | tail -1)
    findings=$(find "$out/$t.findings" -type f -name '[a-z]*-*' | wc -l)
    echo "$t: executions ${last%%:*} (${last#*: }), findings $findings"
done
