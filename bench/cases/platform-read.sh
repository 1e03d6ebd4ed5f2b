# The DOS services reading a 256 MiB file in 4096-byte blocks, against dd
# doing the same.
platform_file=$BENCH_WORK/platform-read.bin
make_file "$platform_file" 256
compare "platform: read 256 MiB in 4096-byte blocks" 1.2 \
  "'$BIN/platform_read' '$platform_file'" \
  "dd if='$platform_file' of=/dev/null bs=4096"
