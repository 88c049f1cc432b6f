#!/usr/bin/env bash
# --plan end to end: the real program against the virtual printer on a paced pseudo-terminal
# and over TCP, in an empty environment (no display, no locale). Its exit status, its step
# records and its JUnit report (parsed back with python3) are what a CI job trusts.
#   plan-test.sh PROGRAM PRINTER SOURCE_DIR
set -uo pipefail
program=$1 printer=$2 source=$3
dir=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -CONT "$p" 2>/dev/null; kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$dir"
}
trap cleanup EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# Starts a virtual printer with a pty link at $dir/$1 and TCP; sets serial and tcp.
start_printer() {
  local name=$1
  shift
  "$printer" --headless --serial "$dir/$name" --tcp 127.0.0.1:0 "$@" 2>"$dir/$name.err" &
  pids+=($!)
  last_pid=$!
  for _ in $(seq 200); do
    tcp=$(sed -n 's/^vantrel-virtual-printer: tcp //p' "$dir/$name.err")
    [[ -n $tcp && -e $dir/$name ]] && break
    sleep 0.1
  done
  serial=$dir/$name
  tcp=socket://$tcp
}

# Runs a plan; sets status, and leaves the records in $dir/out and the report in $dir/junit.xml.
run_plan() {
  rm -f "$dir/junit.xml"
  env -i PATH="$PATH" ${LSAN_OPTIONS:+LSAN_OPTIONS="$LSAN_OPTIONS"} \
    "$program" --plan "$@" --junit "$dir/junit.xml" >"$dir/out" 2>"$dir/err" </dev/null
  status=$?
}

# The JUnit report's counts per suite, "name tests failures skipped" a line, sorted; its
# structure checked as Jenkins and GitLab read it.
junit_counts() {
  python3 - "$dir/junit.xml" <<'EOF'
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
assert root.tag == "testsuites", root.tag
total = [0, 0, 0]
lines = []
for s in root:
    assert s.tag == "testsuite"
    cases = s.findall("testcase")
    f = sum(1 for c in cases if c.find("failure") is not None)
    k = sum(1 for c in cases if c.find("skipped") is not None)
    assert int(s.get("tests")) == len(cases) and int(s.get("failures")) == f
    assert int(s.get("skipped")) == k and s.get("errors") == "0"
    assert float(s.get("time")) >= 0
    for c in cases:
        assert c.get("name") and c.get("classname") and float(c.get("time")) >= 0
    total = [total[0] + len(cases), total[1] + f, total[2] + k]
    lines.append("%s %d %d %d" % (s.get("name"), len(cases), f, k))
assert [int(root.get(a)) for a in ("tests", "failures", "skipped")] == total
print("\n".join(sorted(lines)))
EOF
}

# The results of the step records, one word each, in order ("pass pass fail skip").
results() { python3 -c '
import json, sys
print(" ".join(r["result"] for r in map(json.loads, open(sys.argv[1])) if r["kind"] == "step" and "/" not in r["path"]))' "$dir/out"; }

write_plan() { cat >"$dir/$1"; }

# 1. Every printer step against a printer paced at 9600 over a pty, then over TCP.
cp "$source/data/plans/receipt.bin" "$dir/"
write_plan pass.yaml <<'EOF'
name: pass
steps:
  - send: {text: "Plan check\n"}
  - send: {hex: "1B 40"}
  - send: {file: receipt.bin}
  - batch: {lines: 3}
  - kick: {}
  - expect: {drawer: open, within: 3s}
  - expect: {drawer: closed, within: 10s}
  - expect: {state: ready}
  - ask: {hex: "1D 49 01", bytes: 1, name: printer model}
  - wait: 100ms
  - repeat:
      count: 3
      steps:
        - send: {text: "soak\n"}
        - expect: {state: ready}
EOF
start_printer a --drawer-close-after 1
a_serial=$serial a_tcp=$tcp
for port in "$serial" "$tcp"; do
  run_plan "$dir/pass.yaml" --port "$port"
  [[ $status -eq 0 ]] || { fail "passing plan on $port: status $status"; cat "$dir/out" "$dir/err"; }
  [[ $(results) == "pass pass pass pass pass pass pass pass pass pass pass" ]] || fail "passing plan on $port: $(results)"
  grep -q '"path":"11.3/2".*"result":"pass"' "$dir/out" || fail "no record of round 3's expect on $port"
  grep -q '"kind":"totals".*"passed":11,"failed":0,"skipped":0' "$dir/out" || fail "totals on $port: $(tail -1 "$dir/out")"
  [[ $(junit_counts) == "$port 11 0 0" ]] || fail "junit on $port: $(junit_counts)"
done

# The example that comes with the program, less its prompt and its paper-out expectation: its
# receipt matches the golden picture beside it.
cp "$source/data/plans/golden.png" "$dir/"
grep -v 'prompt:\|paper out' "$source/data/plans/drawer-and-paper.yaml" >"$dir/example.yaml"
run_plan "$dir/example.yaml" --port "$a_serial"
[[ $status -eq 0 ]] || { fail "example: status $status"; cat "$dir/out" "$dir/err"; }
grep -q '"name":"receipt golden.png","step":"receipt","result":"pass"' "$dir/out" || fail "example's receipt: $(grep receipt "$dir/out")"

# 2. paper out: met only once the fault is on. The printer starts out of paper and is
# ready again after its faults clear; an expect of paper out on a ready printer fails.
write_plan paper.yaml <<'EOF'
steps:
  - expect: {state: paper out, within: 5s}
  - expect: {state: ready, within: 20s}
  - expect: {state: paper out, within: 300ms}
EOF
start_printer b --paper-out --faults-clear-after 2
run_plan "$dir/paper.yaml" --port "$serial"
[[ $status -eq 1 && $(results) == "pass pass fail" ]] || fail "paper out: status $status, $(results)"
grep -q '"path":"3".*"reason":"not within 300 ms: the printer said ready"' "$dir/out" || fail "paper out reason: $(cat "$dir/out")"

# 3. A failing step stops the plan; continue: true goes on; a prompt without --operator fails.
write_plan stop.yaml <<'EOF'
steps:
  - prompt: Open the cover
  - send: {text: a}
EOF
write_plan go-on.yaml <<'EOF'
steps:
  - {prompt: Open the cover, continue: true}
  - send: {text: a}
EOF
run_plan "$dir/stop.yaml" --port "$a_tcp"
[[ $status -eq 1 && $(results) == "fail skip" ]] || fail "stop: status $status, $(results)"
grep -q '"reason":"needs an operator (run it in the window, or with --operator)"' "$dir/out" || fail "prompt reason: $(cat "$dir/out")"
[[ $(junit_counts) == "$a_tcp 2 1 1" ]] || fail "stop junit: $(junit_counts)"
run_plan "$dir/go-on.yaml" --port "$a_tcp"
[[ $status -eq 1 && $(results) == "fail pass" ]] || fail "continue: status $status, $(results)"

# 4. A plan that does not parse, or names a missing file: exit 2, the line named, nothing sent.
printf 'steps:\n  - send: {text: a}\n  - send: {file: missing.bin}\n' >"$dir/bad.yaml"
run_plan "$dir/bad.yaml" --port "$dir/never-made"
[[ $status -eq 2 ]] || fail "bad plan: status $status"
grep -qF "$dir/bad.yaml:3:18: file missing.bin: No such file" "$dir/err" || fail "bad plan says: $(cat "$dir/err")"
[[ ! -e $dir/never-made && ! -e $dir/junit.xml ]] || fail "a plan that does not parse sent something"

# Options that do not go together, and a plan with no port to run on: exit 2 before anything.
usage() {
  local says=$1
  shift
  env -i PATH="$PATH" ${LSAN_OPTIONS:+LSAN_OPTIONS="$LSAN_OPTIONS"} "$program" "$@" >"$dir/out" 2>"$dir/err" </dev/null
  local got=$?
  [[ $got -eq 2 ]] && grep -qF -- "$says" "$dir/err" || fail "$* -> $got: $(cat "$dir/err")"
}
usage "--junit needs --plan" --port "$dir/x" --job text --junit "$dir/r.xml"
usage "--plan and --job exclude each other" --port "$dir/x" --job text --plan "$dir/stop.yaml"
usage "--cycles does not go with --plan" --port "$dir/x" --plan "$dir/stop.yaml" --cycles 3
usage "no --port, and the plan names no port:" --plan "$dir/stop.yaml"
[[ ! -e $dir/x ]] || fail "a usage error sent something"

# A file takes the plan's batch, of --text's text and the plan's count, and cannot answer an
# expect.
printf 'Bench text\n' >"$dir/text.txt"
printf 'steps:\n  - batch: {lines: 3}\n  - expect: {state: ready}\n' >"$dir/file.yaml"
run_plan "$dir/file.yaml" --port "file:$dir/paper.bin" --text "$dir/text.txt"
[[ $status -eq 1 && $(results) == "pass fail" ]] || fail "file: status $status, $(results)"
[[ $(grep -c "Bench text" "$dir/paper.bin") -eq 2 ]] || fail "file: $(cat "$dir/paper.bin")"
grep -q "\"reason\":\"this port cannot tell the printer's state\"" "$dir/out" || fail "file: $(cat "$dir/out")"

# A port that does not open fails the plan's first step, saying why, and skips the rest.
run_plan "$dir/stop.yaml" --port "$dir/no-such-tty/ttyUSB0"
[[ $status -eq 1 && $(results) == "fail skip" ]] || fail "no port: status $status, $(results)"
grep -q '"path":"1".*"reason":".*open error: No such device"' "$dir/out" || fail "no port: $(cat "$dir/out")"

# 5. Two ports at once, one printer frozen: the pty takes the frozen one's bytes, but it never
# answers, so its expect fails while the other port's plan passes; both suites are reported.
write_plan two.yaml <<'EOF'
steps:
  - send: {text: "one\n"}
  - expect: {state: ready, within: 3s}
EOF
start_printer c
frozen=$serial frozen_pid=$last_pid
kill -STOP "$frozen_pid"
run_plan "$dir/two.yaml" --port "$a_serial" --port "$frozen" --timeout 2
kill -CONT "$frozen_pid"
[[ $status -eq 1 ]] || fail "two ports: status $status"
grep -qF "\"port\":\"$frozen\",\"number\":2,\"path\":\"2\",\"name\":\"expect state: ready\",\"step\":\"expect\",\"result\":\"fail\"" "$dir/out" || fail "frozen: $(cat "$dir/out")"
[[ $(junit_counts) == "$(printf '%s 2 0 0\n%s 2 1 0' "$a_serial" "$frozen" | sort)" ]] || fail "two ports junit: $(junit_counts)"

# 6. SIGTERM in the middle: exit 143, the step under way cut, the rest skipped, the report
# written.
write_plan long.yaml <<'EOF'
steps:
  - send: {text: "x\n"}
  - wait: 1h
  - send: {text: "y\n"}
EOF
env -i PATH="$PATH" ${LSAN_OPTIONS:+LSAN_OPTIONS="$LSAN_OPTIONS"} \
  "$program" --plan "$dir/long.yaml" --port "$a_tcp" --junit "$dir/junit.xml" >"$dir/out" 2>"$dir/err" </dev/null &
run=$!
for _ in $(seq 300); do grep -q '"path":"1"' "$dir/out" 2>/dev/null && break; sleep 0.1; done
sleep 0.3
kill -TERM "$run"
wait "$run"
status=$?
[[ $status -eq 143 ]] || fail "SIGTERM: status $status"
[[ $(results) == "pass fail skip" ]] || fail "SIGTERM: $(results)"
[[ $(junit_counts) == "$a_tcp 3 1 1" ]] || fail "SIGTERM junit: $(junit_counts)"

exit $failed
