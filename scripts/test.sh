#!/usr/bin/env bash
# Installs what the build and tests need and makes two builds (warnings are
# errors): the main one (the tool, its peers and every test but the unit tests)
# and one with AddressSanitizer and UndefinedBehaviorSanitizer of the libraries
# and their unit tests. One ctest run then takes every test: the unit tests
# under the sanitizers, the integration, end-to-end and fuzz tests against the
# main build and the real peers they start. Each test is built and run once,
# and the processor-bound unit tests fill the time that the integration tests
# spend waiting on their peers. Both builds use the Check build type
# (cmake/velmora.cmake): cheaper to compile, the same code and warnings.
#
# The two builds compile every library twice, which a machine of fewer than
# four processors cannot afford within CI's time: there the script makes one
# build of everything but the benchmarks, and the unit tests run in it without
# the sanitizers. VELMORA_TEST_SANITIZERS=on (or off) makes that choice on any
# machine; the default, auto, decides by the processors this process may use.
#
# Each stage's time is printed as it ends, and all of them before the last
# stage, so that the output ends with the test summary; a failed stage stops
# the script with its status after printing the times so far.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
sanitizers=${VELMORA_TEST_SANITIZERS:-auto}
case $sanitizers in
  auto) if ((jobs >= 4)); then sanitizers=on; else sanitizers=off; fi ;;
  on | off) ;;
  *) echo "VELMORA_TEST_SANITIZERS is on, off or auto, not '$sanitizers'" >&2; exit 2 ;;
esac
declare -a stages=()
print_stages() { echo "stage times: ${stages[*]}" >&2; }
stage() {  # stage NAME COMMAND...: runs a stage and records how long it took
  local name=$1 start=$SECONDS status=0
  shift
  "$@" || status=$?
  stages+=("$name $((SECONDS - start))s")
  echo "stage $name: $((SECONDS - start))s (status $status)" >&2
  if ((status != 0)); then
    print_stages
    exit "$status"
  fi
}
stage install scripts/install-deps.sh
if [ "$sanitizers" = on ]; then
  stage configure cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Check -DVELMORA_WERROR=ON \
    -DVELMORA_SKIP_UNIT_TESTS=ON -DVELMORA_BENCHMARKS=ON
  stage build cmake --build build -j "$jobs"
  stage configure-asan cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Check \
    -DVELMORA_SANITIZE=ON -DVELMORA_UNIT_TESTS_ONLY=ON -DVELMORA_WERROR=ON
  stage build-asan cmake --build build-asan -j "$jobs"
  trees=(build build-asan)
else
  echo "unit tests without the sanitizers on this $jobs-processor machine" \
    "(VELMORA_TEST_SANITIZERS=on builds them with the sanitizers)" >&2
  stage configure cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Check -DVELMORA_WERROR=ON \
    -DVELMORA_SKIP_UNIT_TESTS=OFF -DVELMORA_BENCHMARKS=OFF
  stage build cmake --build build -j "$jobs"
  trees=(build)
fi
print_stages
# One test tree over the builds, the main build's first: its long tests,
# which mostly wait on their peers, then start first.
mkdir -p build-tests
for tree in "${trees[@]}"; do printf 'subdirs("%s/%s")\n' "$PWD" "$tree"; done \
  > build-tests/CTestTestfile.cmake
# The Docker daemons the tests share are stopped by ctest after their last
# test; a run that is interrupted stops them here.
trap 'build/test/peers/dockerd_fixture stop build/test-dockerd.json || true' EXIT
# The integration tests drive real daemons and registries, and LeakSanitizer's
# own tracer has been seen to crash, rarely, at the exit of a unit test that had
# passed: a test that fails is run once more, so only a test that fails twice
# fails the run. The integration tests spend much of their time waiting on
# their peers and on the time-outs they test, so one test more runs than there
# are cores (on 2 cores the run took 285 s with 2 at once and 219 s with 3).
# The resource specification lists the shared daemons: each test that needs one
# gets one of its own, so as many of them run at once as there are daemons.
ctest --test-dir build-tests --output-on-failure -j "$((jobs + 1))" --repeat until-pass:2 \
  --resource-spec-file "$PWD/build/test-resources.json"
