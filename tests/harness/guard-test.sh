#!/usr/bin/env bash
# Shows that a test program's ways of ending are read right: by the test
# wrapper (gtest's summary, silent starts) and by the prefix (a crash is
# never status 0).
#
#   guard-test.sh WRAPPER PROBE
set -u
wrapper=$1 probe=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# expect NAME STATUS(zero|nonzero) TEXT ARGS...: runs the probe through the
# wrapper; TEXT (may be empty) must appear in what it printed.
expect() {
  local name=$1 want=$2 text=$3 status
  shift 3
  "$wrapper" "$probe" "$@" >"$work/$name.out" 2>&1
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

# A start that stays silent is ended and made again; a program running beside
# it in the same prefix is left alone.
wine "$probe" --hold >/dev/null 2>&1 &
neighbour=$!
export WINE_EXEC_SILENT_SECONDS=5 WINE_EXEC_RESTARTS_LOG=$work/restarts.log
: >"$WINE_EXEC_RESTARTS_LOG"
expect silent-first-start zero "no output within 5 s" \
  --silent-first="$(winepath -w "$work/started" 2>/dev/null)" --gtest_filter=GuardProbe.Passes
[ "$(wc -l <"$WINE_EXEC_RESTARTS_LOG")" -eq 1 ] ||
  fail "silent start: restarts log holds $(wc -l <"$WINE_EXEC_RESTARTS_LOG") lines, expected 1"
kill -0 "$neighbour" 2>/dev/null || fail "the program beside the silent start was ended"
kill "$neighbour" 2>/dev/null
wait "$neighbour" 2>/dev/null

# A child that a test started and that ended otherwise than asked fails the
# test, named with its exit code (the stack tests' child helper). The rows
# below run the probe built beside the first one, with the wrapper's own
# silence limit.
probe=$(dirname "$probe")/child_guard_probe.exe
unset WINE_EXEC_SILENT_SECONDS
expect child-crashes-after-stopped nonzero \
  "child_guard_probe.exe ended with exit code 0xC0000005, expected 0x00000000" \
  --gtest_filter=ChildGuardProbe.ChildCrashesAfterItStopped
expect child-ends-unasked nonzero \
  "child_guard_probe.exe ended before it was asked to stop, with exit code 0x00000000" \
  --gtest_filter=ChildGuardProbe.ChildEndsBeforeItIsAskedToStop
expect child-ends-unchecked nonzero \
  "child_guard_probe.exe ended before it was asked to stop, with exit code 0x00000000" \
  --gtest_filter=ChildGuardProbe.ChildEndsUncheckedBeforeItsTestEnds
expect child-hangs-when-stopped nonzero \
  "child_guard_probe.exe did not end within 2000 ms of being asked to stop and was terminated" \
  --gtest_filter=ChildGuardProbe.ChildDoesNotEndWhenAskedToStop

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed; outputs:"
  for f in "$work"/*.out; do echo "== $f"; cat "$f"; done
  exit 1
fi
echo "all guard checks passed"
