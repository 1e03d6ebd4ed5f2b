# Image drives of every size: what a run costs grows with what it reads,
# not with the volume. On sparse FAT32 volumes of 1, 32 and 512 GiB with
# 4 KiB clusters and of 2 TiB (8 KiB clusters, the smallest a FAT32 of that
# size can have; its FAT is 1 GiB), a FAT16 of 2 GiB and a 1.44 MB floppy,
# each holding a 200 KB program:
#  - bombscan of the program, against mtype of it;
#  - fverify of it (its interpreter's DIR listing written on the image),
#    against mdir of it, and, for scale, against that work done with
#    mtools (mdir to a file, mcopy of it onto the image, mtype, mdel);
#  - bombscan of a host file with DOS_DRIVE_E naming the image, unused,
#    against the same run without it.
# Each line gives the growth of the program's time from the floppy, and
# the run's largest resident set (at most 8 MB).
fat_mtools() { MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null "$@"; }
fat_work=$BENCH_WORK/fat-sizes
mkdir -p "$fat_work/host"
head -c 204800 "$BIN/bombscan" > "$fat_work/PROG.COM"
cp "$fat_work/PROG.COM" "$fat_work/host/PROG.COM"

# fat_volume NAME BYTES MKFS-OPTIONS...: a sparse image of BYTES formatted
# whole by mkfs.fat, its zeroed FATs made holes again, with PROG.COM.
fat_volume() {
  local image=$fat_work/$1.img
  rm -f "$image"
  truncate -s "$2" "$image"
  mkfs.fat "${@:3}" "$image" >/dev/null
  fallocate --dig-holes "$image"
  fat_mtools mcopy -i "$image" "$fat_work/PROG.COM" ::PROG.COM
}

# fat_measure KIND NAME TARGET PROGRAM PEER: compare's line for 20 runs of
# each side in a row (single runs take a few milliseconds), then the
# growth of the program's time from the first case of the same kind and
# its largest resident set in KB.
declare -A fat_first
fat_measure() {
  local kind=$1 line seconds rss
  shift
  line=$(compare "$1 (20 runs)" "$2" "for fat_i in {1..20}; do $3; done" "for fat_i in {1..20}; do $4; done")
  echo "$line"
  seconds=$(awk '{print $(NF-4)+0}' <<<"$line")
  [ -n "${fat_first[$kind]:-}" ] || fat_first[$kind]=$seconds
  /usr/bin/time -o "$fat_work/rss" -f '%M' bash -c "$3" >/dev/null 2>&1 || true
  rss=$(tail -1 "$fat_work/rss")
  awk -v f="${fat_first[$kind]}" -v s="$seconds" -v r="$rss" \
    'BEGIN{printf "    growth from the floppy %.2f, max RSS %d KB  <= 8192 KB\n", (f>0)?s/f:0, r}'
}

fat_sizes=("floppy:1.44 MB floppy:0:-C" "fat16-2g:FAT16 2 GiB:2G:-F 16"
           "fat32-1g:FAT32 1 GiB:1G:-F 32 -s 8" "fat32-32g:FAT32 32 GiB:32G:-F 32 -s 8"
           "fat32-512g:FAT32 512 GiB:512G:-F 32 -s 8" "fat32-2t:FAT32 2 TiB:$((2 * 1024 ** 4 - 1048576)):-F 32 -s 16")
for fat_size in "${fat_sizes[@]}"; do
  IFS=: read -r fat_name fat_label fat_bytes fat_options <<<"$fat_size"
  fat_image=$fat_work/$fat_name.img
  if [ "$fat_name" = floppy ]; then
    rm -f "$fat_image"
    mkfs.fat -C "$fat_image" 1440 >/dev/null
    fat_mtools mcopy -i "$fat_image" "$fat_work/PROG.COM" ::PROG.COM
  else
    # shellcheck disable=SC2086
    fat_volume "$fat_name" "$fat_bytes" $fat_options
  fi
  fat_env="DOS_DRIVE_C='$fat_image' DOS_CURRENT='C:\\' COMSPEC='$BIN/doscmd'"
  fat_measure bombscan "image: bombscan, $fat_label" 1.5 \
    "$fat_env '$BIN/bombscan' 'C:\\PROG.COM'" \
    "MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null mtype -i '$fat_image' ::PROG.COM"
  fat_values=$(bash -c "$fat_env '$BIN/fverify' PROG.COM /i </dev/null" |
    tr -d '\r' | sed -n 's/.*length: \([^ ]*\)  date: \(.*\)$/\1 \2/p')
  fat_measure fverify "image: fverify, $fat_label" 1.5 \
    "$fat_env '$BIN/fverify' PROG.COM $fat_values </dev/null" \
    "MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null mdir -i '$fat_image' ::PROG.COM"
  # For scale, the same work in mtools: the listing written to a file on
  # the disk, read back and deleted, as FVERIFY has its interpreter do.
  fat_m="MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null"
  compare "image: fverify vs that work in mtools, $fat_label (20 runs)" 1.0 \
    "for fat_i in {1..20}; do $fat_env '$BIN/fverify' PROG.COM $fat_values </dev/null; done" \
    "for fat_i in {1..20}; do $fat_m mdir -i '$fat_image' ::PROG.COM >'$fat_work/listing' &&
       $fat_m mcopy -o -i '$fat_image' '$fat_work/listing' ::LISTING.TMP && $fat_m mtype -i '$fat_image' ::LISTING.TMP &&
       $fat_m mdel -i '$fat_image' ::LISTING.TMP; done"
  fat_measure unused "image: unused DOS_DRIVE_E, $fat_label" 1.1 \
    "cd '$fat_work/host' && DOS_DRIVE_C='$fat_work/host' DOS_DRIVE_E='$fat_image' '$BIN/bombscan' PROG.COM" \
    "cd '$fat_work/host' && DOS_DRIVE_C='$fat_work/host' '$BIN/bombscan' PROG.COM"
  rm -f "$fat_image"
done
rm -rf "$fat_work"
