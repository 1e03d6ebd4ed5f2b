# SENTRAX: the first run of a drive whose IO.SYS is 256 MiB is all block
# checksum; the peer is sum, the BSD 16-bit checksum, over the same file.
sentrax_drive=$BENCH_WORK/sentrax-c
mkdir -p "$sentrax_drive"
make_file "$sentrax_drive/IO.SYS" 256
for name in MSDOS.SYS COMMAND.COM CONFIG.SYS AUTOEXEC.BAT; do
  [ -f "$sentrax_drive/$name" ] || printf '%s\r\n' "$name" > "$sentrax_drive/$name"
done
compare "sentrax: checksum of a 256 MiB IO.SYS, first run" 0.5 \
  "rm -f '$sentrax_drive/SENTRAX.OFI'; DOS_DRIVE_C='$sentrax_drive' setsid -w '$BIN/sentrax' C </dev/null" \
  "sum '$sentrax_drive/IO.SYS'"
