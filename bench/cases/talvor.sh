# TALVOR: check of unchanged system files against cmp, check of a file whose
# every byte changed against cmp -l, install against cp and sync of the
# copies (an install has each copy on the disk itself before the status
# file names it).
talvor_drive=$BENCH_WORK/talvor
mkdir -p "$talvor_drive"
for f in IBMDOS.COM IBMBIO.COM COMMAND.COM; do make_file "$BENCH_WORK/big-$f" 256; done

talvor_setup() {  # the three system files, a fresh install
  rm -rf "$talvor_drive" && mkdir -p "$talvor_drive"
  for f in IBMDOS.COM IBMBIO.COM COMMAND.COM; do cp "$1-$f" "$talvor_drive/$f"; done
  (cd "$talvor_drive" && DOS_DRIVE_C=$talvor_drive setsid -w "$BIN/talvor" I >/dev/null)
}
talvor_copy() {  # the host path of the stored copy of entry $1 (0 to 2), from the status file
  perl -e 'local $/; open my $f, "<", $ARGV[0] or die; my $s = <$f>;
    my $dir = join "", map { chr(ord($_) ^ 0xA5) } split //, substr($s, 3 * 43 + 31, 7);
    my $r = substr($s, $ARGV[1] * 43, 43);
    print "$ARGV[2]/$dir/", substr($r, 31, ord(substr($r, 30, 1)));' \
    "$talvor_drive/TALVOR" "$1" "$talvor_drive"
}

talvor_setup "$BENCH_WORK/big"
compare "talvor C, three unchanged 256 MiB files" 1.0 \
  "cd '$talvor_drive' && DOS_DRIVE_C='$talvor_drive' setsid -w '$BIN/talvor' C >/dev/null" \
  "cmp '$talvor_drive/IBMDOS.COM' '$(talvor_copy 0)' && cmp '$talvor_drive/IBMBIO.COM' '$(talvor_copy 1)' && cmp '$talvor_drive/COMMAND.COM' '$(talvor_copy 2)'"

# A 16 MiB kernel file whose every byte differs from its copy.
make_file "$BENCH_WORK/small-IBMDOS.COM" 16
perl -0777 -pe 'tr/\x00-\xff/\x01-\xff\x00/' < "$BENCH_WORK/small-IBMDOS.COM" > "$BENCH_WORK/small-changed"
for f in IBMBIO.COM COMMAND.COM; do head -c 1000 "$BENCH_WORK/big-$f" > "$BENCH_WORK/small-$f"; done
talvor_setup "$BENCH_WORK/small"
cp "$BENCH_WORK/small-changed" "$talvor_drive/IBMDOS.COM"
# Each run writes a new file of lines, after the last one's are removed and
# synced.
BENCH_RUNS=5 compare "talvor C, 16 MiB all changed, lines to a file" 0.5 \
  "cd '$talvor_drive' && DOS_DRIVE_C='$talvor_drive' setsid -w '$BIN/talvor' C > '$BENCH_WORK/talvor.lines'" \
  "cmp -l '$talvor_drive/IBMDOS.COM' '$(talvor_copy 0)' > '$BENCH_WORK/cmp.lines'" \
  "rm -f '$BENCH_WORK/talvor.lines' '$BENCH_WORK/cmp.lines' && sync"
rm -f "$BENCH_WORK/talvor.lines" "$BENCH_WORK/cmp.lines"

talvor_setup "$BENCH_WORK/big"
# Before each run, untimed: both sides' earlier copies are removed and the
# disk is synced, so that neither side pays for the other's writeback. The
# best of five runs, as the page cache of a shared machine is noisy here.
BENCH_RUNS=5 compare "talvor I, three 256 MiB files" 1.2 \
  "cd '$talvor_drive' && DOS_DRIVE_C='$talvor_drive' setsid -w '$BIN/talvor' I >/dev/null" \
  "cp '$talvor_drive/IBMDOS.COM' '$talvor_drive/IBMBIO.COM' '$talvor_drive/COMMAND.COM' '$BENCH_WORK/cp/' && sync '$BENCH_WORK/cp/IBMDOS.COM' '$BENCH_WORK/cp/IBMBIO.COM' '$BENCH_WORK/cp/COMMAND.COM'" \
  "rm -rf '$talvor_drive'/[A-Y][A-Y][A-Y][A-Y][A-Y][A-Y][A-Y] '$BENCH_WORK/cp' && mkdir -p '$BENCH_WORK/cp' && sync"
rm -rf "$talvor_drive" "$BENCH_WORK/cp" "$BENCH_WORK"/big-* "$BENCH_WORK"/small-*
