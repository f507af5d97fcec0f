#!/usr/bin/env bash
# Runs every test suite and prints one closing summary line for all of them.
set -uo pipefail
main=$1 asan=$2 fuzz=$3 seconds=$4
jobs=$(nproc)
status=0
total_pass=0 total_fail=0

suite() {
  local name=$1 dir=$2; shift 2
  local log
  log=$(mktemp)
  echo "== $name"
  ORVEX_FUZZ_SECONDS=$seconds ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@" 2>&1 | tee "$log" | grep -vE '^ *([0-9]+/[0-9]+ Test +#|Start +[0-9]+:)' || true
  local line pass fail
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of' "$log" | tail -n 1)
  if [ -z "$line" ]; then
    echo "$name: no test summary" >&2; status=1
  else
    fail=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    all=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
    pass=$((all - fail))
    total_pass=$((total_pass + pass)); total_fail=$((total_fail + fail))
    [ "$fail" -eq 0 ] || status=1
  fi
  rm -f "$log"
}

suite "unit, audit and boot tests" "$main" -LE "fuzz|differential"
suite "unit tests under ASan+UBSan" "$asan" -L unit
suite "fuzz targets, ${seconds}s each" "$fuzz" -L fuzz
echo "$total_pass passed, $total_fail failed"
exit $status
