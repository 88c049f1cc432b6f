#!/usr/bin/env bash
# The virtual printer's drawn receipt as a CI job uses it: drawn the same every time, its codes
# read back by zbar, and `--decode FILE --expect GOLDEN.png` answering 0, 1 or 2.
#   printer-golden.sh PRINTER
set -uo pipefail
printer=$1
command -v zbarimg >/dev/null ||
  { echo "printer-golden: zbarimg is missing: run scripts/install-deps" >&2; exit 1; }
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
failed=0
fail() { echo "FAIL: $*"; failed=1; }
run() { env -i PATH="$PATH" ${LSAN_OPTIONS:+LSAN_OPTIONS="$LSAN_OPTIONS"} "$printer" "$@"; }

# A receipt: a centred title, a table whose borders come first and its text after a move back,
# and the binary codes at GS w 2 with their text below.
receipt() {  # $1: the price
  printf '\x1b@\x1ba\x01\x1d!\x11VANTREL\n\x1d!\x00\x1ba\x00'
  printf '|                    |                     |\x1b$\x0c\x00Coffee\x1b$\x08\x01%s\n' "$1"
  printf '\x1dw\x02\x1dh\x50\x1dH\x02'
  printf '\x1dk\x04ABC1234567\x00'     # Code 39
  printf '\x1dk\x051234567890\x00'     # ITF
  printf '\x1dk\x06A12345B\x00'        # Codabar
  printf '\x1dk\x02490123456789\x00'   # EAN-13 without its check digit
  printf '\x1dV\x00'
}
receipt '3,00' >a.bin
receipt '3,50' >b.bin

mkdir one two
# Drawn without a display, and with no session (XDG_RUNTIME_DIR): nothing of Qt's on stderr.
run --decode a.bin --png one >/dev/null 2>err.txt || fail "--png exit $?"
[[ ! -s err.txt ]] || fail "--png said on stderr: $(cat err.txt)"
run --decode a.bin --png two >/dev/null 2>&1 || fail "--png exit $?"
cmp -s one/receipt-0001.png two/receipt-0001.png || fail "two drawings of one receipt differ"

codes=$(zbarimg --quiet one/receipt-0001.png 2>/dev/null | sort)
for want in CODE-39:ABC1234567 I2/5:1234567890 Codabar:A12345B EAN-13:4901234567894; do
  grep -qx "$want" <<<"$codes" || fail "zbar did not read $want; it read: $codes"
done

expect() {  # $1: wanted exit status, the rest: arguments
  local want=$1
  shift
  run "$@" >out.txt 2>&1
  local got=$?
  [[ $got == "$want" ]] || fail "$* exited $got (want $want): $(cat out.txt)"
}
cp one/receipt-0001.png golden.png
expect 0 --decode a.bin --expect golden.png
[[ ! -e golden.diff.png ]] || fail "a difference image for a match"
expect 1 --decode b.bin --expect golden.png
[[ -s golden.diff.png ]] || fail "no difference image golden.diff.png"
grep -q "differs from golden.png" out.txt || fail "no word of the difference: $(cat out.txt)"
# Where: the price's line of both receipts, from the drawing's events and the golden picture's.
grep -q "drawn: .*Coffee.*3,50" out.txt && grep -q "golden: .*Coffee.*3,00" out.txt ||
  fail "the differing line is not named: $(cat out.txt)"
expect 1 --decode b.bin --expect golden.png --tolerance 0.1
expect 0 --decode b.bin --expect golden.png --tolerance 5
expect 1 --decode b.bin --expect golden.png --diff elsewhere.png
[[ -s elsewhere.png ]] || fail "no difference image at --diff elsewhere.png"
# Bad input: no such capture, a golden picture that is none, a tolerance that is no number,
# --expect without --decode.
expect 2 --decode missing.bin --expect golden.png
expect 2 --decode a.bin --expect a.bin
expect 2 --decode a.bin --expect golden.png --tolerance lots
expect 2 --expect golden.png

[[ $failed == 0 ]] && echo "ok"
exit $failed
