#!/usr/bin/env bash
# A real program's command line in an empty environment: no display, no locale. Help,
# version and a wrong word must be answered without a window.
#   cli-test.sh PROGRAM VERSION
set -uo pipefail
program=$1
version=$2
name=$(basename "$program")
failed=0
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT

# Runs the program; checks its exit status and that the given texts are in its output.
expect() {
  local status=$1 stdout_has=$2 stderr_has=$3
  shift 3
  env -i PATH="$PATH" ${LSAN_OPTIONS:+LSAN_OPTIONS="$LSAN_OPTIONS"} "$program" "$@" >"$out" 2>"$err"
  local got=$? ok=1
  [[ $got -eq $status ]] || ok=0
  # An empty wish means that stream must stay empty.
  if [[ -n $stdout_has ]]; then grep -qF -- "$stdout_has" "$out" || ok=0; else [[ ! -s $out ]] || ok=0; fi
  if [[ -n $stderr_has ]]; then grep -qF -- "$stderr_has" "$err" || ok=0; else [[ ! -s $err ]] || ok=0; fi
  if [[ $ok -eq 0 ]]; then
    echo "FAIL: $* -> status $got (want $status)"
    echo "--- stdout:"; cat "$out"; echo "--- stderr:"; cat "$err"
    failed=1
  fi
}

expect 0 "Usage: $name" "" --help
expect 0 "Usage: $name" "" -h
expect 0 "$name $version" "" --version
expect 0 "$name $version" "" -v

case $name in
  vantrel-print-demo)
    expect 0 "--codepage <NAME>" "" --help
    # An unknown option fails before Qt looks for a display.
    expect 2 "" "Usage: $name [--codepage NAME] [--verbose]" --no-such-option
    expect 2 "" "$name --port NAME [--port NAME ...] --job text|batch|kick|file|hex|status" --no-such-option
    # A job without a window: its options need no display either.
    expect 0 "--forever" "" --help
    expect 2 "" "--job takes text, batch, kick, file, hex or status" --port /dev/null --job print
    expect 2 "" "--hex: 'x' at position 3 is no hex digit" --port /dev/null --job hex --hex "1bx0"
    expect 2 "" "--cycles needs --port and --job" --cycles 3
    expect 2 "" "--cycles takes 1 to 1000000000" --port /dev/null --port /dev/zero --job batch --cycles 9223372036854775807
    expect 0 "--flow <rtscts|xonxoff|dtrdsr|none>" "" --help
    expect 0 "--fresh" "" --help
    expect 0 "--metrics <[ADDR:]PORT>" "" --help
    expect 2 "" "--metrics '99999': the port takes 0 to 65535, not '99999'" --port /dev/null --job text --metrics 99999
    expect 2 "" "--metrics-push 'gw:9091': it takes http://HOST:PORT" --port /dev/null --job text --metrics-push gw:9091
    expect 2 "" "--metrics-push needs --port and --job" --metrics-push http://127.0.0.1:9091
    expect 2 "" "--flow takes none, rtscts, xonxoff or dtrdsr" --port /dev/null --job text --flow on
    expect 2 "" "Unknown option 'no-such-option'" -platform offscreen --no-such-option
    expect 2 "" "unknown code page 'NO-SUCH-PAGE'" --codepage NO-SUCH-PAGE
    expect 2 "" "Missing value after '--codepage'" --codepage
    ;;
  vantrel-virtual-printer)
    expect 0 "--decode FILE|-" "" --help
    expect 0 "Usage: $name" "" --no-such-option --help
    expect 0 "$name $version" "" --paper 60 --version
    expect 2 "" "unknown option --no-such-option" --no-such-option
    expect 2 "" "Try '$name --help'" --no-such-option
    expect 2 "" "unknown code page NO-SUCH-PAGE" --codepage NO-SUCH-PAGE
    expect 2 "" "--paper takes 58 or 80" --paper 60
    expect 2 "" "--events needs a value" --events
    expect 0 "--chinese on|off" "" --help
    expect 0 "--capture FILE" "" --help
    expect 2 "" "--chinese takes on or off" --chinese maybe
    expect 0 "--model NAME" "" --help
    expect 2 "" "--model takes international, simplified-chinese" --model klingon
    expect 2 "" "--chinese and --model both name the model" --chinese on --model korean
    expect 0 "--expect GOLDEN.png" "" --help
    expect 2 "" "--tcp: port 99999 is not in 1-65535" --tcp 99999
    expect 2 "" "--tcp: port -1 is not in 1-65535" --tcp 127.0.0.1:-1
    expect 0 "--drawer-close-after SEC" "" --help
    expect 0 "--idle-timeout SEC" "" --help
    expect 0 "--faults-clear-after SEC" "" --help
    expect 0 "--flow xonxoff|none" "" --help
    expect 2 "" "--flow takes xonxoff or none" --flow rtscts
    expect 2 "" "--idle-timeout takes seconds from 0 to 86400" --idle-timeout 1,5
    expect 2 "" "--drawer-close-after takes seconds" --drawer-close-after -1
    expect 0 "--profile NAME|FILE" "" --help
    expect 0 "--pdf FILE" "" --help
    expect 0 "58mm-203dpi" "" --profiles
    expect 0 "Usage: $name" "" --profile /no/such.json --help
    expect 2 "" "no built-in profile 57mm" --profile 57mm
    expect 2 "" "--profile: cannot read the profile /no/such.json" --profile /no/such.json
    expect 2 "" "--unsupported takes ignore, mark or print" --unsupported drop
    expect 2 "" "--strict judges a decode" --strict
    ;;
  *)
    echo "no checks for $name"
    failed=1
    ;;
esac
exit $failed
