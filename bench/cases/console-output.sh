# The console's standard output: 64 MiB of code page 437 text (frame
# characters, accents, ASCII, CR LF line ends) written in a UTF-8 locale to
# a file, against iconv's conversion of the same text.
console_text=$BENCH_WORK/console-cp437.txt
if [ ! -f "$console_text" ]; then
  head -c $((72 * 1048576)) /dev/urandom | LC_ALL=C tr -d '\000-\037\177' | fold -b -w 78 |
    LC_ALL=C sed 's/$/\r/' | head -c $((64 * 1048576)) > "$console_text" || true
fi
compare "console: 64 MiB of CP437 text to UTF-8, to a file" 1.0 \
  "LC_ALL=C.UTF-8 '$BIN/consoletest' 'copy:$console_text' > '$BENCH_WORK/console.out'" \
  "iconv -f CP437 -t UTF-8 '$console_text' > '$BENCH_WORK/iconv.out'"
