#!/usr/bin/env bash
# The Windows test runner's rules, with stand-in programs instead of Wine: which failed runs are
# started once more, what each says, and that the exit code is passed on.
set -u
runner=$(cd "$(dirname "$0")" && pwd)/wine_test_run.sh
work=$(mktemp -d "${TMPDIR:-/tmp}/wine-test-run-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0

# The stand-in "emulator" runs the stand-in program with bash. Each start of a program prints
# the text of its next plan (lines ending with CR LF, as on Windows) and ends with its code; the
# last plan also serves every later start.
cat >"$work/emulator" <<'EOF'
#!/usr/bin/env bash
exec bash "$@"
EOF
chmod +x "$work/emulator"
cat >"$work/program" <<'EOF'
dir=$(dirname "$0")
n=$(( $(cat "$dir/starts" 2>/dev/null || echo 0) + 1 ))
echo "$n" >"$dir/starts"
plan=$dir/plan.$n
[ -f "$plan.code" ] || plan=$(ls "$dir"/plan.*.code | sort -V | tail -n 1 | sed 's/\.code$//')
[ -s "$plan.text" ] && sed 's/$/\r/' "$plan.text"
code=$(cat "$plan.code")
# A code "signal N" ends the program by that signal, as a crash of the Wine process itself.
case $code in "signal "*) trap - "${code#signal }"; kill -s "${code#signal }" $$ ;; esac
exit "$code"
EOF

passed='[==========] 2 tests from 1 test suite ran. (5 ms total)
[  PASSED  ] 2 tests.'
failed='[  PASSED  ] 1 test.
[  FAILED  ] 1 test, listed below:
[  FAILED  ] Suite.Case'

# scenario NAME TEXT CODE [TEXT CODE]...: a program and what each of its starts does.
scenario() {
  local dir="$work/$1" i=0
  shift
  mkdir -p "$dir"
  cp "$work/program" "$dir/program.exe"
  while [ $# -ge 2 ]; do
    i=$((i + 1))
    printf '%s' "$1" >"$dir/plan.$i.text"
    echo "$2" >"$dir/plan.$i.code"
    shift 2
  done
}

# check NAME EXPECTED_RC EXPECTED_STARTS STDERR_PATTERN (an extended regular expression, or empty)
check() {
  local dir="$work/$1" rc starts
  bash "$runner" "$work/emulator" "$dir/program.exe" >"$dir/stdout" 2>"$dir/stderr"
  rc=$?
  starts=$(cat "$dir/starts")
  if [ "$rc" -ne "$2" ] || [ "$starts" -ne "$3" ] || { [ -n "$4" ] && ! grep -qE "$4" "$dir/stderr"; }; then
    echo "FAIL $1: exit $rc (want $2), $starts starts (want $3), stderr:"
    sed 's/^/  /' "$dir/stderr"
    failures=$((failures + 1))
  else
    echo "ok   $1"
  fi
}

scenario silent_then_pass '' 3 "$passed" 0
check silent_then_pass 0 2 '^wine_test_run: program.exe ended with exit code 3 before its main wrote anything \(Wine did not start it\); starting it once more$'

scenario silent_twice '' 3
check silent_twice 3 2 'exit code 3 before its main wrote anything \(Wine did not start it\)$'

scenario fault_at_exit_then_pass "$passed" 5 "$passed" 0
check fault_at_exit_then_pass 0 2 '^wine_test_run: program.exe ended with exit code 5 after all its tests passed \(a fault while the process ended\); starting it once more$'

scenario fault_at_exit_twice "$passed" 5
check fault_at_exit_twice 5 2 'exit code 5 after all its tests passed \(a fault while the process ended\)$'

# A failed test is never run again, and neither is a program that crashed among its tests.
scenario failed_test "$failed" 1 "$passed" 0
check failed_test 1 1 '^wine_test_run: program.exe ended with exit code 1$'

scenario crash_among_tests '[ RUN      ] Suite.Case' 5 "$passed" 0
check crash_among_tests 5 1 '^wine_test_run: program.exe ended with exit code 5$'

# A Wine process killed by a signal is started once more, whatever the program wrote first.
scenario killed_then_pass '[ RUN      ] Suite.Case' 'signal SEGV' "$passed" 0
check killed_then_pass 0 2 '^wine_test_run: program.exe ended with exit code 139: its Wine process was killed by signal 11 \(Wine failed, not the program\); starting it once more$'

scenario killed_twice '[ RUN      ] Suite.Case' 'signal SEGV'
check killed_twice 139 2 'exit code 139: its Wine process was killed by signal 11 \(Wine failed, not the program\)$'

scenario clean_pass "$passed" 0
check clean_pass 0 1 ''
if [ -s "$work/clean_pass/stderr" ]; then
  echo "FAIL clean_pass: a passing run said something on stderr"
  failures=$((failures + 1))
fi
if ! cmp -s "$work/clean_pass/stdout" <(sed 's/$/\r/' "$work/clean_pass/plan.1.text"); then
  echo "FAIL clean_pass: the program's output did not come through unchanged"
  failures=$((failures + 1))
fi

exit $((failures > 0))
