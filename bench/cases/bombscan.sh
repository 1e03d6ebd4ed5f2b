# BOMBSCAN over 256 MiB of real executables and libraries, of random bytes
# and of zeros, output to a file, against strings -a -n 4 on the same file.
bombscan_programs=$BENCH_WORK/programs.bin
if [ ! -f "$bombscan_programs" ]; then
  find /usr/bin /usr/lib/x86_64-linux-gnu -maxdepth 1 -type f -size +0 -print0 2>/dev/null | sort -z |
    xargs -0 cat 2>/dev/null | head -c $((256 * 1048576)) > "$bombscan_programs" || true
fi
bombscan_random=$BENCH_WORK/random.bin
make_file "$bombscan_random" 256
bombscan_zeros=$BENCH_WORK/zeros.bin
[ -f "$bombscan_zeros" ] || head -c $((256 * 1048576)) /dev/zero > "$bombscan_zeros"

for bombscan_case in "programs:256 MiB of programs" "random:256 MiB of random bytes" "zeros:256 MiB of zeros"; do
  bombscan_file=$BENCH_WORK/${bombscan_case%%:*}.bin
  compare "bombscan: ${bombscan_case#*:}, to a file" 0.12 \
    "'$BIN/bombscan' '$bombscan_file' > '$BENCH_WORK/bombscan.out'" \
    "strings -a -n 4 '$bombscan_file' > '$BENCH_WORK/strings.out'"
done
rm -f "$bombscan_random" "$bombscan_zeros" "$BENCH_WORK/bombscan.out" "$BENCH_WORK/strings.out"
