# Shared by the benchmark cases.
#
# compare NAME TARGET PROGRAM_COMMAND PEER_COMMAND
#   Runs each command three times, alternating, after one warm-up run of each,
#   and prints the best wall time of each and the ratio program/peer.
seconds_of() {
  local start end
  start=$(date +%s%N)
  bash -c "$1" >/dev/null 2>&1 || true
  end=$(date +%s%N)
  awk -v a="$start" -v b="$end" 'BEGIN{printf "%.4f", (b-a)/1e9}'
}

compare() {
  local name=$1 target=$2 program=$3 peer=$4
  local best_p= best_q= i t
  bash -c "$program" >/dev/null 2>&1 || true
  bash -c "$peer" >/dev/null 2>&1 || true
  for i in 1 2 3; do
    t=$(seconds_of "$program")
    best_p=$(awk -v a="$t" -v b="${best_p:-$t}" 'BEGIN{print (a<b)?a:b}')
    t=$(seconds_of "$peer")
    best_q=$(awk -v a="$t" -v b="${best_q:-$t}" 'BEGIN{print (a<b)?a:b}')
  done
  awk -v n="$name" -v p="$best_p" -v q="$best_q" -v t="$target" \
    'BEGIN{r=(q>0)?p/q:0; printf "%-52s %9.3fs %9.3fs %7.2f  <= %s\n", n, p, q, r, t}'
}

# make_file PATH MIB: a file of MIB mebibytes of random bytes (made once).
make_file() {
  [ -f "$1" ] || head -c "$(( $2 * 1048576 ))" /dev/urandom > "$1"
}
