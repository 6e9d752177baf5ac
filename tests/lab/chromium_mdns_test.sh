#!/usr/bin/env bash
# chromium_mdns: headless Chromium with its default ".local" host candidates and our side in one
# lab host: our query-only multicast DNS resolves the browser's names over the host's link, and
# the data channels work both ways (the checks are the chromium test's own).
. "$(dirname "$0")/testlib.sh"
: "${CHROMIUM_TEST:?CHROMIUM_TEST must name datachannel_chromium_test}"
[[ -x /usr/bin/chromium ]] || { echo "SKIP: chromium is not installed (run scripts/setup)"; exit 77; }

"$lab" up lan "$RUN"
# The browser gathers only on a network with a default route, and announces its names to the
# group.
"$lab" exec "$RUN" a ip route add default dev eth0
"$lab" exec "$RUN" a env VANTREL_LAB_HOST=a "$CHROMIUM_TEST" \
  --gtest_filter=ChromiumTest.BrowserCandidatesUnderMulticastDNSNames \
  >"$TEST_TMP/out" 2>&1 || { cat "$TEST_TMP/out"; fail "the chromium test failed in the lab"; }
cat "$TEST_TMP/out"
grep -q '\[  PASSED  \] 1 test' "$TEST_TMP/out" || fail "the test did not run"
echo "PASS"
