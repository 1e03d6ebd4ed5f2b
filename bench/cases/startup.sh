# Start-up: each program's quickest run against /bin/true, started
# directly (no shell between) many times in turn, the median of each.
# BOMBSCAN and FVERIFY without an argument, TALVOR's help page, SENTRAX's
# usage screen and the interpreter without a command, output to /dev/null.
startup_runs=${BENCH_STARTUP_RUNS:-400}
for startup_program in bombscan fverify talvor sentrax doscmd; do
  read -r startup_p startup_q < <("$BIN/start_times" "$startup_runs" "$BIN/$startup_program" -- /bin/true)
  awk -v n="start-up: $startup_program, quickest run" -v p="$startup_p" -v q="$startup_q" -v t=1.8 \
    'BEGIN{r=(q>0)?p/q:0; printf "%-52s %8.3fms %8.3fms %7.2f  <= %s\n", n, p*1000, q*1000, r, t}'
done
