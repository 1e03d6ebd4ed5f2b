# Drives kept in a disk image: a 256 MiB file read from a FAT32 partition
# in 4096-byte blocks through the DOS services, against dd of the same
# bytes at their place in the image; TALVOR's install of three 64 MiB
# system files onto the image, against mcopy of the same three files into
# a copy of that image.
image_mtools() { MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null "$@"; }
image_base=$BENCH_WORK/image-base.img
truncate -s 1G "$image_base"
printf 'label: dos\nstart=2048, type=c, bootable\n' | sfdisk -q "$image_base"
mkfs.fat -F 32 --offset=2048 -h 2048 "$image_base" $(( (1024 * 2048 - 2048) / 2 )) >/dev/null

image_read=$BENCH_WORK/image-read.img
cp --sparse=always "$image_base" "$image_read"
make_file "$BENCH_WORK/image-big.bin" 256
image_mtools mcopy -i "$image_read@@1M" "$BENCH_WORK/image-big.bin" ::BIG.BIN
# Where the file's bytes lie in the image: it is written contiguous on a
# fresh volume.
image_at=$(perl -e 'open my $f, "<", $ARGV[0] or die; binmode $f; read $f, my $head, 65536;
  open my $i, "<", $ARGV[1] or die; binmode $i; local $/; my $all = <$i>; print index($all, $head);' \
  "$BENCH_WORK/image-big.bin" "$image_read")
compare "image: read 256 MiB in 4096-byte blocks" 1.2 \
  "DOS_DRIVE_C='$image_read' '$BIN/platform_read' 'C:\\BIG.BIN'" \
  "dd if='$image_read' of=/dev/null bs=4096 iflag=skip_bytes,count_bytes skip=$image_at count=$((256 * 1048576))"
rm -f "$image_read" "$BENCH_WORK/image-big.bin"

image_talvor=$BENCH_WORK/image-talvor.img
image_mcopy=$BENCH_WORK/image-mcopy.img
cp --sparse=always "$image_base" "$image_talvor"
for f in IBMDOS.COM IBMBIO.COM COMMAND.COM; do
  make_file "$BENCH_WORK/image-$f" 64
  image_mtools mcopy -i "$image_talvor@@1M" "$BENCH_WORK/image-$f" "::$f"
done
cp --sparse=always "$image_talvor" "$BENCH_WORK/image-system.img"
BENCH_RUNS=5 compare "image: talvor I, three 64 MiB files" 1.0 \
  "DOS_DRIVE_C='$image_talvor' DOS_CURRENT='C:\\' setsid -w '$BIN/talvor' I >/dev/null" \
  "MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null mcopy -i '$image_mcopy@@1M' '$BENCH_WORK/image-IBMDOS.COM' '$BENCH_WORK/image-IBMBIO.COM' '$BENCH_WORK/image-COMMAND.COM' ::COPIES/" \
  "cp --sparse=always '$BENCH_WORK/image-system.img' '$image_talvor' && cp --sparse=always '$BENCH_WORK/image-system.img' '$image_mcopy' && MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null mmd -i '$image_mcopy@@1M' ::COPIES && sync"
rm -f "$image_base" "$image_talvor" "$image_mcopy" "$BENCH_WORK/image-system.img" "$BENCH_WORK"/image-*.COM
