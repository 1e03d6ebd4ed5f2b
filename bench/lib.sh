# Shared by the benchmark cases.
#
# compare NAME TARGET PROGRAM_COMMAND PEER_COMMAND [PREPARE_COMMAND]
#   Runs each command BENCH_RUNS times (three unless set), alternating, after
#   one warm-up run of each, and prints the best wall time of each and the
#   ratio program/peer. PREPARE_COMMAND, when given, runs untimed before
#   every run of either side (to remove what the last run made, say).
#   BENCH_VERBOSE=1 prints the time of every run on standard error.
seconds_of() {
  local start end
  start=$(date +%s%N)
  bash -c "$1" >/dev/null 2>&1 || true
  end=$(date +%s%N)
  awk -v a="$start" -v b="$end" 'BEGIN{printf "%.4f", (b-a)/1e9}'
}

compare() {
  local name=$1 target=$2 program=$3 peer=$4 prepare=${5:-true}
  local best_p= best_q= i t
  bash -c "$prepare; $program" >/dev/null 2>&1 || true
  bash -c "$prepare; $peer" >/dev/null 2>&1 || true
  for ((i = 0; i < ${BENCH_RUNS:-3}; i++)); do
    bash -c "$prepare" >/dev/null 2>&1 || true
    t=$(seconds_of "$program"); [ -n "${BENCH_VERBOSE:-}" ] && echo "  program $t" >&2
    best_p=$(awk -v a="$t" -v b="${best_p:-$t}" 'BEGIN{print (a<b)?a:b}')
    bash -c "$prepare" >/dev/null 2>&1 || true
    t=$(seconds_of "$peer"); [ -n "${BENCH_VERBOSE:-}" ] && echo "  peer $t" >&2
    best_q=$(awk -v a="$t" -v b="${best_q:-$t}" 'BEGIN{print (a<b)?a:b}')
  done
  awk -v n="$name" -v p="$best_p" -v q="$best_q" -v t="$target" \
    'BEGIN{r=(q>0)?p/q:0; printf "%-52s %9.3fs %9.3fs %7.2f  <= %s\n", n, p, q, r, t}'
}

# make_file PATH MIB: a file of MIB mebibytes of random bytes (made once).
make_file() {
  [ -f "$1" ] || head -c "$(( $2 * 1048576 ))" /dev/urandom > "$1"
}
