#!/usr/bin/env bash
# Runs one Windows test program under Wine and passes its exit code on. The arguments are the
# toolchain's own emulator command, the program and its arguments.
#
# Every test program writes to standard output as soon as its main starts (its output is
# unbuffered on Windows). A run that fails before writing anything there never reached main:
# Wine did not start the program. That happened once on a busy CI machine, with no message at
# all, so such a run is reported with its exit code and started once more. A run that wrote
# anything counts as it is.
set -u
out=$(mktemp "${TMPDIR:-/tmp}/zorvik-wine-test.XXXXXX")
trap 'rm -f "$out"' EXIT
program=$1
for arg in "$@"; do
  case $arg in *.exe) program=$arg; break ;; esac
done
rc=0
for attempt in 1 2; do
  "$@" | tee "$out"
  rc=${PIPESTATUS[0]}
  if [ "$rc" -eq 0 ] || [ -s "$out" ]; then
    break
  fi
  printf 'wine_test_run: %s ended with exit code %d before its main wrote anything (Wine did not start it)%s\n' \
    "$(basename "$program")" "$rc" "$([ "$attempt" -eq 1 ] && echo '; starting it once more')" >&2
done
exit "$rc"
