# SENTRAX guards the five start-up files of C: with the fingerprints kept in
# C:\SENTRAX.OFI. Runs without a terminal (setsid -w); keys come from
# standard input.
set -euo pipefail
show() { printf '\n$ %s\n' "$*"; }

show sentrax
setsid -w sentrax </dev/null

# First run of the drive: the fingerprints are stored.
rm -f SENTRAX.OFI
show sentrax c
setsid -w sentrax c </dev/null
printf '\n'
ls -l SENTRAX.OFI

show sentrax c
setsid -w sentrax c </dev/null

# A changed AUTOEXEC.BAT is reported; the answer N keeps the stored values.
saved=$(mktemp)
cp -p AUTOEXEC.BAT "$saved"
printf 'ECHO changed\r\n' >> AUTOEXEC.BAT
show "printf n | sentrax c"
printf n | setsid -w sentrax c
cp -p "$saved" AUTOEXEC.BAT
rm -f "$saved"

# The ATTR run sets all five to normal; the next check run puts IO.SYS and
# MSDOS.SYS back to 7 and COMMAND.COM to 1.
show "printf 'c\\r' | sentrax 0"
printf 'c\r' | setsid -w sentrax 0
show sentrax c
setsid -w sentrax c </dev/null
printf '\n'
