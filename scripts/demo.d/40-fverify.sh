# FVERIFY: shows a file's length and date from its DIR listing (/i), verifies
# them, then warns about a file that changed. Runs without a terminal
# (setsid -w), so the screen text comes on standard output and the keys from
# standard input.
set -euo pipefail

# The length and the date from FVERIFY's "/i" line.
values_of() { tr -d '\r' | sed -n 's/.*length: \([^ ]*\)  date: \(.*\)$/\1 \2/p'; }

echo '$ fverify COMMAND.COM /i'
shown=$(setsid -w fverify COMMAND.COM /i </dev/null)
printf '%s\n' "$shown" | tr -d '\r'
read -r length date <<<"$(printf '%s\n' "$shown" | values_of)"
echo "\$ fverify COMMAND.COM $length $date"
setsid -w fverify COMMAND.COM "$length" "$date" </dev/null | tr -d '\r'

# A scratch file, noted, then changed; removed again at the end.
trap 'rm -f NOTES.TXT' EXIT
printf 'Backup made\r\n' > NOTES.TXT
read -r length date <<<"$(setsid -w fverify NOTES.TXT /i </dev/null | values_of)"
printf 'Changed behind your back\r\n' >> NOTES.TXT
echo "\$ fverify NOTES.TXT $length $date     (after NOTES.TXT changed; a key, then ENTER)"
printf 'x \r' | setsid -w fverify NOTES.TXT "$length" "$date" | tr -d '\r' | sed 's/\x07/(bell) /g'
echo
