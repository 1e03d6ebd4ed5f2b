# Drives in the emulators' formats: a 64 MiB file read in 4096-byte blocks
# through the DOS services from a FAT32 disk kept as qcow2 and as VDI
# (served by qemu-nbd), against nbdcopy of the whole disk (72 MiB) through
# the same qemu-nbd to /dev/null.
if command -v qemu-nbd >/dev/null && command -v nbdcopy >/dev/null; then
  formats_raw=$BENCH_WORK/formats.img
  truncate -s 72M "$formats_raw"
  printf 'label: dos\nstart=2048, type=c, bootable\n' | sfdisk -q "$formats_raw"
  mkfs.fat -F 32 -s 1 --offset=2048 -h 2048 "$formats_raw" $(( (72 * 2048 - 2048) / 2 )) >/dev/null
  make_file "$BENCH_WORK/formats-big.bin" 64
  MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null mcopy -i "$formats_raw@@1M" "$BENCH_WORK/formats-big.bin" ::BIG.BIN
  for f in qcow2 vdi; do
    qemu-img convert -f raw -O $f "$formats_raw" "$BENCH_WORK/formats.$f"
    BENCH_RUNS=5 compare "formats: read 64 MiB from a $f disk" 1.5 \
      "DOS_DRIVE_C='$BENCH_WORK/formats.$f' '$BIN/platform_read' 'C:\\BIG.BIN'" \
      "nbdcopy -- [ qemu-nbd -f $f '$BENCH_WORK/formats.$f' ] null:"
    rm -f "$BENCH_WORK/formats.$f"
  done
  rm -f "$formats_raw" "$BENCH_WORK/formats-big.bin"
else
  echo "formats: qemu-nbd (qemu-utils) or nbdcopy (libnbd-bin) not installed, skipped" >&2
fi
