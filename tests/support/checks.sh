# Checks shared by the test scripts; source it.
#   check CONDITION TEXT           evaluates CONDITION, prints "ok: TEXT" or "FAIL: TEXT" and
#                                  counts; `finish` prints the totals and fails if any failed
#   pixel IMAGE X Y                the pixel's colour as R,G,B
#   expect IMAGE X Y R,G,B TEXT    that pixel's colour, else "FAIL: …" and exit 1 at once
passed=0
failed=0

check() {
  if eval "$1"; then
    echo "ok: $2"
    passed=$((passed + 1))
  else
    echo "FAIL: $2"
    failed=$((failed + 1))
  fi
}

finish() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}

pixel() {
  convert "$1" -format "%[fx:int(255*p{$2,$3}.r)],%[fx:int(255*p{$2,$3}.g)],%[fx:int(255*p{$2,$3}.b)]" info:
}

expect() {
  local got
  got=$(pixel "$1" "$2" "$3")
  if [ "$got" != "$4" ]; then
    echo "FAIL: $5 at ($2,$3): expected $4, got $got"
    exit 1
  fi
  echo "ok: $5"
}
