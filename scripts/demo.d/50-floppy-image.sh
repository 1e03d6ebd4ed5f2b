# The same jobs on a 1.44 MB floppy image instead of a directory: the image
# is made by mkfs.fat and filled by mcopy (the start-up files with their
# usual attributes), each program works on it in place, and fsck.fat -n
# says the volume is clean afterwards. Runs in a scratch directory.
set -euo pipefail
show() { printf '\n$ %s\n' "$*"; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null
image=$work/floppy.img

show mkfs.fat -C floppy.img 1440
mkfs.fat -C "$image" 1440 >/dev/null
for f in IO.SYS MSDOS.SYS COMMAND.COM CONFIG.SYS AUTOEXEC.BAT DOS/FMTTRK.COM; do
  [ "$f" = DOS/FMTTRK.COM ] && mmd -i "$image" ::DOS
  mcopy -i "$image" -m "$f" "::$f"
done
mattrib -i "$image" +r +h +s ::IO.SYS ::MSDOS.SYS
mattrib -i "$image" +r ::COMMAND.COM
mlabel -i "$image" ::DEMODISK
echo "(the sample files copied in with mcopy, IO.SYS and MSDOS.SYS hidden, system and read-only)"

export DOS_DRIVE_C=$image DOS_CURRENT='C:\'
cd "$work"
show 'DOS_DRIVE_C=floppy.img DOS_CURRENT=C:\ doscmd /C DIR'
doscmd /C DIR | tr -d '\r'
show sentrax c
setsid -w sentrax c </dev/null | tr -d '\r'
show talvor I
setsid -w talvor I </dev/null | tr -d '\r' | tail -n 2
show talvor C
setsid -w talvor C </dev/null | tr -d '\r'
show 'bombscan DOS\FMTTRK.COM'
bombscan 'DOS\FMTTRK.COM' | tr -d '\r' | tail -n 4
show fverify COMMAND.COM /i
setsid -w fverify COMMAND.COM /i </dev/null | tr -d '\r'
show mdir -a -i floppy.img ::
mdir -a -i "$image" ::
show fsck.fat -n floppy.img
fsck.fat -n "$image"
