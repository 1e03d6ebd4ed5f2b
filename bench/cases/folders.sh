# Folders of many long names on a directory drive: 10, 1,000, 20,000 and
# 100,000 names that share their first letters ("Long file name
# 00001.text", so that every one needs an alias), beside a 64 KiB
# PROG.COM, a copy of it that the host names in lower case (lower.com),
# and TALVOR's three system files, installed. Each case against its peer:
# - DIR of the folder against ls -l;
# - BOMBSCAN of PROG.COM, a name there as the host has it, against
#   strings -a of it (the same at every size);
# - BOMBSCAN of LOWER.COM, which only a case-blind look through the
#   folder finds, and of NOSUCH.COM, which is not there, against
#   find -maxdepth 1 -iname;
# - TALVOR C in the folder (also of 5,000 names) against TALVOR C in the
#   folder of 10 names; the same with the system files in lower case, as
#   a dosemu2 drive holds them (ibmdos.com), which only a case-blind look
#   through the folder finds: one walk of the directory, whose cost is the
#   host file system's.
# Each time is the median of many direct starts (start_times: no shell
# between, whose start would cost more than a run in a small folder); the
# last column is the growth of the program's time from the folder of 10
# names.
folders_sizes="10 1000 5000 20000 100000"
for folders_n in $folders_sizes; do
  folders_dir=$BENCH_WORK/folder-$folders_n
  rm -rf "$folders_dir"
  "$BIN/make_names" "$folders_dir" "$folders_n"
  head -c 65536 /dev/urandom > "$folders_dir/PROG.COM"
  cp "$folders_dir/PROG.COM" "$folders_dir/lower.com"
  for folders_f in IBMDOS.COM IBMBIO.COM COMMAND.COM; do head -c 65536 /dev/urandom > "$folders_dir/$folders_f"; done
  (cd "$folders_dir" && DOS_DRIVE_C=$folders_dir DOS_CONSOLE=stdio "$BIN/talvor" I >/dev/null)
done
folders_lower_sizes="10 5000 20000"
for folders_n in $folders_lower_sizes; do
  folders_dir=$BENCH_WORK/folder-lower-$folders_n
  rm -rf "$folders_dir"
  "$BIN/make_names" "$folders_dir" "$folders_n"
  for folders_f in ibmdos.com ibmbio.com command.com; do head -c 65536 /dev/urandom > "$folders_dir/$folders_f"; done
  (cd "$folders_dir" && DOS_DRIVE_C=$folders_dir DOS_CONSOLE=stdio "$BIN/talvor" I >/dev/null)
done
# A folder changed within the last two seconds is read afresh at every use
# (its file times may not show a change made in the same tick yet).
sleep 2

declare -A folders_base
# folders_time SERIES NAME TARGET SIZE PROGRAM... -- PEER...: the median
# times of the program and its peer, their ratio, and the growth of the
# program's time from the series' first (smallest) folder. The programs
# run with the folder folder-SIZE as C:, its root current (SIZE: a number of
# names, or lower-N for the folder of N names with lower-case system files).
folders_time() {
  local series=$1 name=$2 target=$3 n=$4 runs=200 p q
  shift 4
  [ "${n##*-}" -ge 20000 ] && runs=40
  [ "${n##*-}" -ge 100000 ] && runs=10
  read -r p q < <(DOS_DRIVE_C=$BENCH_WORK/folder-$n DOS_CURRENT='C:\' DOS_CONSOLE=stdio "$BIN/start_times" "$runs" "$@")
  [ -n "${folders_base[$series]:-}" ] || folders_base[$series]=$p
  awk -v n="$name" -v p="$p" -v q="$q" -v t="$target" -v b="${folders_base[$series]}" \
    'BEGIN{r=(q>0)?p/q:0; printf "%-52s %8.3fms %8.3fms %7.2f  <= %-4s  growth %.2f\n", n, p*1000, q*1000, r, t, (b>0)?p/b:0}'
}

for folders_n in $folders_sizes; do
  [ "$folders_n" = 5000 ] && continue
  folders_dir=$BENCH_WORK/folder-$folders_n
  folders_time dir "folders: DIR, $folders_n long names" 2.0 "$folders_n" \
    "$BIN/doscmd" /C DIR 'C:\' -- /usr/bin/ls -l "$folders_dir"
done
for folders_n in $folders_sizes; do
  [ "$folders_n" = 5000 ] && continue
  folders_dir=$BENCH_WORK/folder-$folders_n
  folders_time found "folders: bombscan PROG.COM, $folders_n long names" 1.5 "$folders_n" \
    "$BIN/bombscan" 'C:\PROG.COM' -- /usr/bin/strings -a -n 4 "$folders_dir/PROG.COM"
done
for folders_n in $folders_sizes; do
  [ "$folders_n" = 5000 ] && continue
  folders_dir=$BENCH_WORK/folder-$folders_n
  folders_time lower "folders: bombscan LOWER.COM (lower.com), $folders_n" 2.0 "$folders_n" \
    "$BIN/bombscan" 'C:\LOWER.COM' -- /usr/bin/find "$folders_dir" -maxdepth 1 -iname LOWER.COM
done
for folders_n in $folders_sizes; do
  [ "$folders_n" = 5000 ] && continue
  folders_dir=$BENCH_WORK/folder-$folders_n
  folders_time missing "folders: bombscan NOSUCH.COM, $folders_n long names" 2.0 "$folders_n" \
    "$BIN/bombscan" 'C:\NOSUCH.COM' -- /usr/bin/find "$folders_dir" -maxdepth 1 -iname NOSUCH.COM
done
for folders_n in $folders_sizes; do
  folders_time talvor "folders: talvor C, $folders_n long names in the root" 2.0 "$folders_n" \
    /usr/bin/env DOS_DRIVE_C="$BENCH_WORK/folder-$folders_n" "$BIN/talvor" C -- \
    /usr/bin/env DOS_DRIVE_C="$BENCH_WORK/folder-10" "$BIN/talvor" C
done
for folders_n in $folders_lower_sizes; do
  folders_time talvor-lower "folders: talvor C, ibmdos.com etc., $folders_n names" 2.0 "lower-$folders_n" \
    /usr/bin/env DOS_DRIVE_C="$BENCH_WORK/folder-lower-$folders_n" "$BIN/talvor" C -- \
    /usr/bin/env DOS_DRIVE_C="$BENCH_WORK/folder-lower-10" "$BIN/talvor" C
done
for folders_n in $folders_sizes; do rm -rf "$BENCH_WORK/folder-$folders_n"; done
for folders_n in $folders_lower_sizes; do rm -rf "$BENCH_WORK/folder-lower-$folders_n"; done
unset folders_base
