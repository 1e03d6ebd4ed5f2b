# dosguard: SENTRAX's and TALVOR's checks of drive C: as one command for a
# script, with one line per drive and an exit code (0 unchanged, 1 a change,
# 2 not checked); then the same as JSON.
set -euo pipefail
echo '$ dosguard check C'
status=0
dosguard check C || status=$?
echo "(exit status $status)"
echo '$ dosguard check --json C'
dosguard check --json C || true
