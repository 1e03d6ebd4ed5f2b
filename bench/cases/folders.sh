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
#   folder of 10 names.
# The last column is the growth of the program's time from the folder of
# 10 names.
folders_sizes="10 1000 5000 20000 100000"
for folders_n in $folders_sizes; do
  folders_dir=$BENCH_WORK/folder-$folders_n
  rm -rf "$folders_dir"
  "$BIN/make_names" "$folders_dir" "$folders_n"
  head -c 65536 /dev/urandom > "$folders_dir/PROG.COM"
  cp "$folders_dir/PROG.COM" "$folders_dir/lower.com"
  for folders_f in IBMDOS.COM IBMBIO.COM COMMAND.COM; do head -c 65536 /dev/urandom > "$folders_dir/$folders_f"; done
  (cd "$folders_dir" && DOS_DRIVE_C=$folders_dir setsid -w "$BIN/talvor" I >/dev/null)
done
# A folder changed within the last two seconds is read afresh at every use
# (its file times may not show a change made in the same tick yet).
sleep 2

declare -A folders_base
# folders_compare SERIES NAME TARGET PROGRAM PEER: compare, and the growth
# of the program's time from the series' first (smallest) case.
folders_compare() {
  local series=$1 line p
  line=$(compare "$2" "$3" "$4" "$5")
  p=$(awk '{ t = $(NF - 4); sub(/s$/, "", t); print t }' <<<"$line")
  [ -n "${folders_base[$series]:-}" ] || folders_base[$series]=$p
  awk -v l="$line" -v p="$p" -v b="${folders_base[$series]}" 'BEGIN{printf "%s  growth %.2f\n", l, (b > 0) ? p / b : 0}'
}

folders_run() {  # the command that runs a program with the folder of $1 names as C:
  printf "cd '%s' && DOS_DRIVE_C='%s' setsid -w" "$BENCH_WORK/folder-$1" "$BENCH_WORK/folder-$1"
}

for folders_n in $folders_sizes; do
  [ "$folders_n" = 5000 ] && continue
  folders_dir=$BENCH_WORK/folder-$folders_n
  folders_compare dir "folders: DIR, $folders_n long names" 2.0 \
    "$(folders_run "$folders_n") '$BIN/doscmd' /C DIR 'C:\\'" "ls -l '$folders_dir'"
done
for folders_n in $folders_sizes; do
  [ "$folders_n" = 5000 ] && continue
  folders_dir=$BENCH_WORK/folder-$folders_n
  folders_compare found "folders: bombscan PROG.COM, $folders_n long names" 1.5 \
    "$(folders_run "$folders_n") '$BIN/bombscan' 'C:\\PROG.COM'" "strings -a -n 4 '$folders_dir/PROG.COM'"
done
for folders_n in $folders_sizes; do
  [ "$folders_n" = 5000 ] && continue
  folders_dir=$BENCH_WORK/folder-$folders_n
  folders_compare lower "folders: bombscan LOWER.COM (lower.com), $folders_n" 2.0 \
    "$(folders_run "$folders_n") '$BIN/bombscan' 'C:\\LOWER.COM'" "find '$folders_dir' -maxdepth 1 -iname LOWER.COM"
done
for folders_n in $folders_sizes; do
  [ "$folders_n" = 5000 ] && continue
  folders_dir=$BENCH_WORK/folder-$folders_n
  folders_compare missing "folders: bombscan NOSUCH.COM, $folders_n long names" 2.0 \
    "$(folders_run "$folders_n") '$BIN/bombscan' 'C:\\NOSUCH.COM'" "find '$folders_dir' -maxdepth 1 -iname NOSUCH.COM"
done
for folders_n in $folders_sizes; do
  # The target holds up to 5,000 names: past that, finding the system
  # files by search reads the whole root once.
  folders_target=2.0
  [ "$folders_n" -gt 5000 ] && folders_target=none
  folders_compare talvor "folders: talvor C, $folders_n long names in the root" "$folders_target" \
    "$(folders_run "$folders_n") '$BIN/talvor' C" "$(folders_run 10) '$BIN/talvor' C"
done
for folders_n in $folders_sizes; do rm -rf "$BENCH_WORK/folder-$folders_n"; done
unset folders_base
