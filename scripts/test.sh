#!/usr/bin/env bash
# Installs what the build and tests need, builds everything (warnings are errors),
# runs the unit tests under AddressSanitizer and UndefinedBehaviorSanitizer, then
# every test of the main build, integration tests against real peers included.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
declare -a stages=()
stage() {  # stage NAME COMMAND...: runs a stage and records how long it took
  local name=$1 start=$SECONDS
  shift
  "$@"
  stages+=("$name $((SECONDS - start))s")
}
stage install scripts/install-deps.sh
stage configure cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_WERROR=ON
stage build cmake --build build -j "$jobs"
stage configure-asan cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DVELMORA_SANITIZE=ON -DVELMORA_UNIT_TESTS_ONLY=ON -DVELMORA_WERROR=ON
stage build-asan cmake --build build-asan -j "$jobs"
# LeakSanitizer's own tracer has been seen to crash, rarely, at the exit of a
# test that had passed; a failing test is run once more, so only a test that
# fails twice fails the run.
stage test-asan ctest --test-dir build-asan -L unit --output-on-failure -j "$jobs" --repeat until-pass:2
echo "stage times: ${stages[*]}" >&2
# The integration tests drive real daemons and registries; a test that fails is
# run once more, so only a test that fails twice fails the run.
ctest --test-dir build --output-on-failure -j "$jobs" --repeat until-pass:2
