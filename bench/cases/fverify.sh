# FVERIFY verifies a file through the interpreter's DIR listing, which it
# writes, reads back and deletes; the peer writes and deletes an ls -l
# listing of the same file.
fverify_drive=$BENCH_WORK/fverify
mkdir -p "$fverify_drive"
make_file "$fverify_drive/SAMPLE.DAT" 1
fverify_env="cd '$fverify_drive' && DOS_DRIVE_C='$fverify_drive' COMSPEC='$BIN/doscmd'"
fverify_values=$(bash -c "$fverify_env '$BIN/fverify' SAMPLE.DAT /i </dev/null" |
  tr -d '\r' | sed -n 's/.*length: \([^ ]*\)  date: \(.*\)$/\1 \2/p')
compare "fverify: verify one file through a DIR listing" 2 \
  "$fverify_env '$BIN/fverify' SAMPLE.DAT $fverify_values </dev/null" \
  "cd '$fverify_drive' && sh -c 'ls -l SAMPLE.DAT > LISTING; rm LISTING'"
