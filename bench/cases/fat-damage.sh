# The walk of every chain that a run makes on an image before it first
# frees, takes or writes clusters (a damaged volume is write-protected
# instead). On a sparse FAT32 volume of 8 GiB holding 10,000 files in 20
# directories and a 300 MB file (about 200,000 clusters in use):
#  - doscmd writing its listing on the image (the walk, then the write),
#    against fsck.fat -n of the volume, which walks the same chains;
#  - the same run, against doscmd listing to standard output (no walk).
fat_damage_mtools() { MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null "$@"; }
fat_damage_work=$BENCH_WORK/fat-damage
mkdir -p "$fat_damage_work/files"
for fat_damage_d in $(seq 1 20); do
  mkdir -p "$fat_damage_work/files/D$fat_damage_d"
  for fat_damage_i in $(seq 1 500); do
    head -c $(( (fat_damage_d * 7919 + fat_damage_i * 104729) % 98304 )) /dev/urandom \
      > "$fat_damage_work/files/D$fat_damage_d/F$fat_damage_i.BIN"
  done
done
make_file "$fat_damage_work/files/BIG.BIN" 300
fat_damage_image=$fat_damage_work/volume.img
rm -f "$fat_damage_image"
truncate -s 8G "$fat_damage_image"
mkfs.fat -F 32 "$fat_damage_image" >/dev/null
fat_damage_mtools mcopy -s -i "$fat_damage_image" "$fat_damage_work"/files/* ::

fat_damage_env="DOS_DRIVE_C=$fat_damage_image DOS_CURRENT='C:\\' DOS_CONSOLE=stdio"
compare "image: walk and write, vs fsck.fat -n (10,000 files)" 1.0 \
  "$fat_damage_env $BIN/doscmd /C DIR '>' 'C:\\LIST.TXT'" \
  "fsck.fat -n $fat_damage_image"
compare "image: walk and write, vs listing only (10,000 files)" 20 \
  "$fat_damage_env $BIN/doscmd /C DIR '>' 'C:\\LIST.TXT'" \
  "$fat_damage_env $BIN/doscmd /C DIR"
