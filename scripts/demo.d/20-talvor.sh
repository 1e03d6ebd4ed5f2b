# TALVOR, the boot-file vaccine, on the sample drive C: (the current
# directory). Run without a terminal (setsid -w), so the help page's screen
# rows come out as text.
set -euo pipefail

echo '$ talvor                      (the help page)'
setsid -w talvor | tr -d "\r" | cat -s
echo '$ talvor I                    (install: copies under scrambled names, status file \talvor)'
setsid -w talvor I
echo '$ talvor C                    (check: nothing changed)'
setsid -w talvor C

# One byte of COMMAND.COM changed behind TALVOR's back (its date kept), then
# the file is put back exactly as it was for the next steps.
save=$(mktemp -d)
trap 'rm -rf "$save"' EXIT
cp -p COMMAND.COM "$save/COMMAND.COM"
mode=$(stat -c %a COMMAND.COM)
chmod u+w COMMAND.COM
byte=$(od -An -tu1 -j99 -N1 COMMAND.COM | tr -d ' ')
printf "\\$(printf %03o $((255 - byte)))" | dd of=COMMAND.COM bs=1 seek=99 conv=notrunc status=none
touch -r "$save/COMMAND.COM" COMMAND.COM
echo '$ talvor C                    (check: byte 100 of COMMAND.COM changed)'
setsid -w talvor C | tr -d '\a'
dd if="$save/COMMAND.COM" of=COMMAND.COM conv=notrunc status=none
touch -r "$save/COMMAND.COM" COMMAND.COM
chmod "$mode" COMMAND.COM
