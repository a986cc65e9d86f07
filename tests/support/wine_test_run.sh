#!/usr/bin/env bash
# Runs one Windows test program under Wine and passes its exit code on. The arguments are the
# toolchain's own emulator command, the program and its arguments.
#
# Every test program writes to standard output as soon as its main starts (its output is
# unbuffered on Windows). Three kinds of failed run are started once more, each with a line that
# says so (scripts/test-windows lists those lines at the end of the run):
#   - a run that wrote nothing there never reached main: Wine did not start the program (seen
#     once on a busy CI machine, with no message at all);
#   - a run whose own output says every test it ran passed and none failed, but which ended
#     with an error all the same: the fault came after the tests, while the process ended (seen
#     once on a CI machine, not reproduced here in thousands of runs);
#   - a run whose Wine process was killed by a signal (exit code above 128): Wine itself failed,
#     since a crash of the Windows program, even at its exit, ends it with a Windows exit code
#     (5 for an access violation) after Wine's "Unhandled page fault" report (seen once at the
#     end of a program that had done all its work, as a segmentation fault of the Wine process).
# Any other failed run counts as it is, and so does the second run.
set -u
out=$(mktemp "${TMPDIR:-/tmp}/zorvik-wine-test.XXXXXX")
trap 'rm -f "$out"' EXIT
program=$1
for arg in "$@"; do
  case $arg in *.exe) program=$arg; break ;; esac
done
name=$(basename "$program")

# gtest's summary of a run in which nothing failed; the lines may end with CR LF.
tests_all_passed() {
  grep -q '^\[  PASSED  \] [0-9][0-9]* test' "$out" && ! grep -q '^\[  FAILED  \]' "$out"
}

rc=0
for attempt in 1 2; do
  "$@" | tee "$out"
  rc=${PIPESTATUS[0]}
  [ "$rc" -eq 0 ] && break
  again=$([ "$attempt" -eq 1 ] && echo '; starting it once more')
  if [ ! -s "$out" ]; then
    printf 'wine_test_run: %s ended with exit code %d before its main wrote anything (Wine did not start it)%s\n' \
      "$name" "$rc" "$again" >&2
  elif tests_all_passed; then
    printf 'wine_test_run: %s ended with exit code %d after all its tests passed (a fault while the process ended)%s\n' \
      "$name" "$rc" "$again" >&2
  elif [ "$rc" -gt 128 ]; then
    printf 'wine_test_run: %s ended with exit code %d: its Wine process was killed by signal %d (Wine failed, not the program)%s\n' \
      "$name" "$rc" "$((rc - 128))" "$again" >&2
  else
    printf 'wine_test_run: %s ended with exit code %d\n' "$name" "$rc" >&2
    break
  fi
done
exit "$rc"
