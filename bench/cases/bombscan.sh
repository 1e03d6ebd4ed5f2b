# BOMBSCAN over 256 MiB of real executables and libraries, output to a
# file, against strings -a -n 4 on the same file.
bombscan_programs=$BENCH_WORK/programs.bin
if [ ! -f "$bombscan_programs" ]; then
  find /usr/bin /usr/lib/x86_64-linux-gnu -maxdepth 1 -type f -size +0 -print0 2>/dev/null | sort -z |
    xargs -0 cat 2>/dev/null | head -c $((256 * 1048576)) > "$bombscan_programs" || true
fi
compare "bombscan: 256 MiB of programs, to a file" 0.5 \
  "'$BIN/bombscan' '$bombscan_programs' > '$BENCH_WORK/bombscan.out'" \
  "strings -a -n 4 '$bombscan_programs' > '$BENCH_WORK/strings.out'"
