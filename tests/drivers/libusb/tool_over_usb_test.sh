#!/usr/bin/env bash
# The zorvik tool on adapters emulated at the USB level, run through the launcher the way
# scripts/with-emulated-adapter runs any program: ZORVIK_SIMULATOR unset, the libusb driver
# finds the adapter through usbfs. One case per argument given (all when none):
#   tool_over_usb_test.sh LAUNCHER TOOL [CASE...]
set -uo pipefail
launcher=$1
tool=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# run OPTIONS -- ARGS...: the tool's stdout in $work/out, stderr in $work/err, exit code in $rc.
run() {
  local options=()
  while [ "$1" != "--" ]; do options+=("$1"); shift; done
  shift
  env -u ZORVIK_SIMULATOR "$launcher" "${options[@]}" -- "$tool" "$@" >"$work/out" 2>"$work/err"
  rc=$?
}

check() { # check NAME CONDITION-DESCRIPTION COMMAND...
  local name=$1 what=$2
  shift 2
  if ! "$@"; then
    echo "FAIL $name: $what"
    echo "--- stdout"; cat "$work/out"; echo "--- stderr"; tail -n 40 "$work/err"
    failures=$((failures + 1))
  fi
}
has() { grep -qF -- "$1" "$2"; }
exit_is() { [ "$rc" -eq "$1" ]; }

case_list() {
  run adapters=2 -- list
  check list "exit 0" exit_is 0
  check list "two adapters" has "2 adapter(s)" "$work/out"
  check list "bus and port of the first" has 'vid_0caa&pid_1250#bus1-port1#' "$work/out"
  check list "bus and port of the second" has 'vid_0caa&pid_1250#bus1-port2#' "$work/out"
  if has "cannot be opened" "$work/out"; then check list "both open" false; fi
}

case_no_usb() {
  run adapters=0 -- list
  check no_usb "exit 1" exit_is 1
  check no_usb "says no adapter" has "no adapter is present" "$work/err"
  if has "ZORVIK_ERR_IO" "$work/err"; then check no_usb "no I/O error" false; fi
}

case_send() {
  run echo=1 -- send 123#DEADBEEF 1F334455#11.22 --listen 500
  check send "exit 0" exit_is 0
  check send "the echo of the standard frame" has "123   [4]  DE AD BE EF" "$work/out"
  check send "the echo of the extended frame" has "1F334455   [2]  11 22" "$work/out"
}

case_dump() {
  run traffic=1000 -- dump -n 50
  check dump "exit 0" exit_is 0
  local lines
  lines=$(grep -c '^  can0 ' "$work/out")
  check dump "50 frames shown (got $lines)" [ "$lines" -eq 50 ]
}

case_gen() {
  run realtime=0 -- gen -g 0 -n 300
  check gen "exit 0" exit_is 0
}

case_scan() {
  run bus_bitrate=250000 -- scan --timeout 5000
  check scan "exit 0" exit_is 0
  check scan "finds the rate" has "found 250 kbit/s" "$work/out"
}

case_flash() {
  # The reset at the end takes the adapter off the bus and brings it back.
  head -c 100 /dev/urandom >"$work/fw.bin"
  run -- flash "$work/fw.bin" --address 0x08004000
  check flash "exit 0" exit_is 0
  check flash "image accepted" has "4 blocks sent, the adapter accepted the image" "$work/out"
  check flash "reset" has "adapter reset" "$work/out"
}

case_permission() {
  # A user who may not open the device node (a pty owned by root here, as /dev/bus/usb/BBB/DDD
  # is without the udev rule) is told why and what to install.
  if [ "$(id -u)" != 0 ] || ! command -v setpriv >/dev/null ||
     ! setpriv --reuid=65534 --regid=65534 --clear-groups test -x "$tool"; then
    echo "SKIP permission: needs root, setpriv and a tool that user nobody may run"
    skipped=1
    return
  fi
  env -u ZORVIK_SIMULATOR "$launcher" -- sh -c 'chmod -R a+rwX "$UMOCKDEV_DIR" &&
    exec setpriv --reuid=65534 --regid=65534 --clear-groups "$0" info' "$tool" >"$work/out" 2>"$work/err"
  rc=$?
  check permission "exit 1" exit_is 1
  check permission "says the permission is missing" has "no permission to open the adapter at bus1-port1" "$work/err"
  check permission "names the rule" has "udev/60-zorvik.rules" "$work/err"
}

skipped=0
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(list no_usb send dump gen scan flash permission)
for c in "${cases[@]}"; do
  "case_$c"
done
[ "$failures" -eq 0 ] || exit 1
[ "$skipped" -eq 0 ] || exit 77
