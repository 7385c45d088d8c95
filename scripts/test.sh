#!/usr/bin/env bash
# Installs what the build and tests need, builds everything (warnings are errors),
# runs the unit tests under AddressSanitizer and UndefinedBehaviorSanitizer, then
# every test of the main build, integration tests against real peers included.
# Both builds use the Check build type (cmake/velmora.cmake): cheaper to compile,
# the same code and warnings.
#
# Each stage's time is printed as it ends, and all of them before the last
# stage, so that the output ends with the test summary; a failed stage stops
# the script with its status after printing the times so far.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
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
stage configure cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Check -DVELMORA_WERROR=ON
stage build cmake --build build -j "$jobs"
stage configure-asan cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Check \
  -DVELMORA_SANITIZE=ON -DVELMORA_UNIT_TESTS_ONLY=ON -DVELMORA_WERROR=ON
stage build-asan cmake --build build-asan -j "$jobs"
# LeakSanitizer's own tracer has been seen to crash, rarely, at the exit of a
# test that had passed; a failing test is run once more, so only a test that
# fails twice fails the run.
stage test-asan ctest --test-dir build-asan -L unit --output-on-failure -j "$jobs" --repeat until-pass:2
print_stages
# The integration tests drive real daemons and registries; a test that fails is
# run once more, so only a test that fails twice fails the run.
ctest --test-dir build --output-on-failure -j "$jobs" --repeat until-pass:2
