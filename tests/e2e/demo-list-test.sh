#!/bin/sh
# scripts/demo --list on a tree where nothing is built yet: it says that it
# builds the list, names every scenario, and builds neither the road nor a
# deliverable; asked again, it lists at once without building anything.
#
#   demo-list-test.sh REPO SCRATCH-BUILD-DIR SCENARIO...
repo=$1 tree=$2
shift 2
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

rm -rf "$tree"
list() {  # run number
  "$repo/scripts/demo" --list --build-dir "$tree" >"$tree.out" 2>&1
  status=$?
  out=$(tr -d '\r' <"$tree.out")  # Wine's console writes CR LF
  rm -f "$tree.out"
  echo "---- scripts/demo --list, run $1 (exit $status) ----"
  echo "$out"
  [ "$status" -eq 0 ] || fail "run $1 exited $status"
}

check_names() {
  for name in "$@"; do
    echo "$out" | grep -qx "$name" || fail "the list lacks the scenario '$name'"
  done
}

check_nothing_else_built() {
  for built in demo/logonui-demo.exe demo/Quessant.dll provider/Quessant.dll projects/SlotBridge/Morvane.dll \
               deliverables; do
    [ ! -e "$tree/$built" ] || fail "--list built $built"
  done
}

list 1
echo "$out" | grep -q "building the road's list of scenarios" || fail "run 1 did not say that it builds the list"
check_names "$@"
check_nothing_else_built

list 2
if echo "$out" | grep -q "building"; then fail "run 2 said that it builds: $(echo "$out" | grep building)"; fi
check_names "$@"
check_nothing_else_built

rm -rf "$tree"
[ "$failures" -eq 0 ] && echo "scripts/demo --list: every check passed" && exit 0
echo "scripts/demo --list: $failures check(s) FAILED"
exit 1
