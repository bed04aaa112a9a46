#!/usr/bin/env bash
# Shows that a test program's ways of ending are read right: by the test
# wrapper (gtest's summary, skipped tests, empty listings, crashes before
# the first output, silent starts), by the discovery and the verdict
# (through ctest itself) and by the prefix (a crash is never status 0).
#
#   guard-test.sh WRAPPER PROBE
set -u
wrapper=$1 probe=$2
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/scripts/ctest-log"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
# A silent start is ended after 5 s here.
export WINE_EXEC_SILENT_SECONDS=5

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

windows_path() { winepath -w "$1" 2>/dev/null; }

# expect_run NAME STATUS(zero|nonzero) TEXT COMMAND...: runs the command with
# its output in $work/NAME.out and the wrapper's restarts in a log of the
# row's own, $work/NAME.restarts (never the run's); TEXT (may be empty)
# must appear in what it printed.
expect_run() {
  local name=$1 want=$2 text=$3 status
  shift 3
  : >"$work/$name.restarts"
  WINE_EXEC_RESTARTS_LOG=$work/$name.restarts "$@" >"$work/$name.out" 2>&1
  status=$?
  case $want in
    zero) [ "$status" -eq 0 ] || fail "$name: status $status, expected 0" ;;
    nonzero) [ "$status" -ne 0 ] || fail "$name: status 0, expected a failure" ;;
  esac
  if [ -n "$text" ] && ! grep -qF -- "$text" "$work/$name.out"; then
    fail "$name: no \"$text\" in its output"
  fi
  echo "$name: status $status"
}

# expect NAME STATUS TEXT ARGS...: runs the probe through the wrapper.
expect() {
  local name=$1 want=$2 text=$3
  shift 3
  expect_run "$name" "$want" "$text" "$wrapper" "$probe" "$@"
}

# expect_restarts NAME N: the row NAME's start was made again N times.
expect_restarts() {
  local logged
  logged=$(wc -l <"$work/$1.restarts")
  [ "$logged" -eq "$2" ] || fail "$1: restarts log holds $logged lines, expected $2"
}

# discovery_ctest NAME STATUS FILTER: the probe's tests that match FILTER,
# found and run by ctest as every test program's are, in a project of its
# own; what ctest printed is in $work/NAME.out.
discovery_ctest() {
  cmake -S "$root/tests/harness/discovery" -B "$work/$1" -G Ninja \
    -DWRAPPER="$wrapper" -DPROBE="$probe" -DFILTER="$3" >"$work/$1.configure" 2>&1 ||
    fail "$1: the discovery project did not configure: $(cat "$work/$1.configure")"
  expect_run "$1" "$2" "" ctest --test-dir "$work/$1" --output-on-failure --no-tests=error
}

# expect_ctest_result NAME TEST RESULT: ctest's result of TEST in the run NAME.
expect_ctest_result() {
  local said
  said=$(sed -nE "s/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: $2 \.* *(\*\*\*)?(.*[^ ]) +[0-9.]+ sec$/\2/p" "$work/$1.out")
  [ "$said" = "$3" ] || fail "$1: ctest says $2: \"$said\", expected \"$3\""
  echo "$1: ctest says $2: $said"
}

# expect_verdict NAME TEXT: the verdict on the run NAME fails and says TEXT.
expect_verdict() {
  local said
  said=$(ctest_tests_verdict "$work/$1.out") && fail "$1: the verdict passed: $said"
  [[ $said == *"$2"* ]] || fail "$1: the verdict says \"$said\", without \"$2\""
  echo "$1: the verdict says: $said"
}

expect passes zero "[  PASSED  ] 1 test." --gtest_filter=GuardProbe.Passes
expect fails nonzero "[  FAILED  ] GuardProbe.Fails" --gtest_filter=GuardProbe.Fails
expect crash-after-its-checks nonzero "" --gtest_filter=GuardProbe.PassesItsChecksThenCrashes
# The summary says passed: only the prefix's crash status can tell.
expect crash-after-the-summary nonzero "[  PASSED  ] 1 test." \
  --gtest_filter=GuardProbe.CrashesAfterTheSummary
# Status 0: only the summary can tell.
expect status-zero-mid-test nonzero "without gtest's summary" \
  --gtest_filter=GuardProbe.EndsWithStatusZeroMidTest

# Outside the wrapper too (the road's programs, a test's children), a crash
# is not status 0.
wine "$probe" --crash >"$work/crash.out" 2>&1
status=$?
[ "$status" -ne 0 ] || fail "a crashing program run by wine exited 0"
grep -qF "about to crash" "$work/crash.out" || fail "the crashing program did not run"
echo "plain crash: status $status"

# A crash before the first output, on the first start only, is a crash and
# is not made again: known by Wine's "Unhandled" line (with an exception
# code of the program's own, status 1), by the exception's status (the
# program's own filter ended it, Wine said nothing), or by both.
for crash in page-fault unknown-exception exception-status; do
  expect "$crash-before-output" nonzero "crashed before its first output" \
    --$crash-first="$(windows_path "$work/$crash-started")" --gtest_filter=GuardProbe.Passes
  expect_restarts "$crash-before-output" 0
done

# A start that stays silent is ended and made again; a program running beside
# it in the same prefix is left alone.
wine "$probe" --hold >/dev/null 2>&1 &
neighbour=$!
expect silent-first-start zero "no output within 5 s" \
  --silent-first="$(windows_path "$work/started")" --gtest_filter=GuardProbe.Passes
expect_restarts silent-first-start 1
# A silent start's Windows child, whose parent is not the start, holds the
# start's output: it is ended with the start's process group, and the
# wrapper does not wait for it.
expect_run silent-start-with-a-child zero "no output within 5 s" \
  timeout 90 "$wrapper" "$probe" \
  --silent-first-with-child="$(windows_path "$work/child-started")" --gtest_filter=GuardProbe.Passes
expect_restarts silent-start-with-a-child 1
child=$(pgrep -f -- "--child-of=.*${work##*/}")
if [ -n "$child" ]; then
  fail "silent-start-with-a-child: the start's child is still running"
  kill -KILL $child
fi
kill -0 "$neighbour" 2>/dev/null || fail "the program beside the silent start was ended"
kill "$neighbour" 2>/dev/null
wait "$neighbour" 2>/dev/null

# A test that did not run is a failure, named. ctest reads no skip pattern
# into a result: a skipped test that crashed at its exit, and a failure whose
# message holds gtest's skip text, are failures.
discovery_ctest skipped-then-crash-at-exit nonzero Discovered.SkipsThenCrashesAtExit
expect_ctest_result skipped-then-crash-at-exit Discovered.SkipsThenCrashesAtExit Failed
grep -qF "skipped Discovered.SkipsThenCrashesAtExit:" "$work/skipped-then-crash-at-exit.out" ||
  fail "skipped-then-crash-at-exit: the wrapper did not name the skipped test"
expect_verdict skipped-then-crash-at-exit "1 failed: Discovered.SkipsThenCrashesAtExit (Failed)"
discovery_ctest failure-with-skip-text nonzero Discovered.FailsWithTheSkipTextInItsMessage
expect_ctest_result failure-with-skip-text Discovered.FailsWithTheSkipTextInItsMessage Failed
# ctest passes a run whose one other test is disabled; the verdict does not.
discovery_ctest disabled zero "GuardProbe.Passes:Discovered.DISABLED_IsDisabled"
expect_verdict disabled "1 did not run: Discovered.IsDisabled (Disabled)"

# A program whose listing holds no test fails the run, named.
export GUARD_PROBE_LIST_NOTHING=1
discovery_ctest empty-listing nonzero "*"
unset GUARD_PROBE_LIST_NOTHING
grep -qF "holds no test" "$work/empty-listing.out" || fail "empty-listing: the wrapper did not refuse it"
expect_verdict empty-listing "the listing of guard_probe.exe failed"

# A child that a test started and that ended otherwise than asked fails the
# test, named with its exit code (the stack tests' child helper). These rows
# run the probe built beside the first one, with the wrapper's own silence
# limit.
child_probe=$(dirname "$probe")/child_guard_probe.exe
expect_child() {
  local name=$1 text=$2
  shift 2
  expect_run "$name" nonzero "$text" env -u WINE_EXEC_SILENT_SECONDS "$wrapper" "$child_probe" "$@"
}
expect_child child-crashes-after-stopped \
  "child_guard_probe.exe ended with exit code 0xC0000005, expected 0x00000000" \
  --gtest_filter=ChildGuardProbe.ChildCrashesAfterItStopped
expect_child child-ends-unasked \
  "child_guard_probe.exe ended before it was asked to stop, with exit code 0x00000000" \
  --gtest_filter=ChildGuardProbe.ChildEndsBeforeItIsAskedToStop
expect_child child-ends-unchecked \
  "child_guard_probe.exe ended before it was asked to stop, with exit code 0x00000000" \
  --gtest_filter=ChildGuardProbe.ChildEndsUncheckedBeforeItsTestEnds
expect_child child-hangs-when-stopped \
  "child_guard_probe.exe did not end within 2000 ms of being asked to stop and was terminated" \
  --gtest_filter=ChildGuardProbe.ChildDoesNotEndWhenAskedToStop

# The road reads how each of its children ended: its success scenario with
# one fault of a stand-in child, set by VAR=VALUE, fails and names the child.
road_fault() {
  local name=$1 text=$2 fault=$3
  expect_run "$name" nonzero "$text" env "$fault" "$SELDORN_ROAD_TEST" success
}
road_fault road-card-service-crash-after-disarm "road: card service ended with exit code 0xC0000005" \
  SELDORN_CARDSERVICE_CRASH_AFTER=disarm:300
# Dead long before the road asks it to stop.
road_fault road-card-service-crash-mid-sign-in "road: card service ended with exit code 0xC0000005" \
  SELDORN_CARDSERVICE_CRASH_AFTER=provchallenge:0
road_fault road-driver-host-crash-after-stopped "road: driver host ended with exit code 0xC0000005" \
  SELDORN_DRIVERHOST_CRASH_AFTER_STOPPED=1
road_fault road-card-service-never-stops "road: card service did not end in time and was ended" \
  SELDORN_CARDSERVICE_HANG_AT_STOP=1

# Each row above is a block of its own, with its helpers at the top.
if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed; outputs:"
  for f in "$work"/*.out; do echo "== $f"; cat "$f"; done
  exit 1
fi
echo "all guard checks passed"
