#!/usr/bin/env bash
# Sets up, builds from scratch and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh --tests
rm -rf build-test
cmake -G Ninja -S . -B build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-test
ctest --test-dir build-test --output-on-failure

# The tests that run captures, once more under ThreadSanitizer: a data race fails them.
rm -rf build-tsan
cmake -G Ninja -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVORN_THREAD_SANITIZER=ON
cmake --build build-tsan --target tst_capture tst_session tst_window tst_multicast tst_headless headless_driver \
    tst_sessionsignals tst_multicastiface
ctest --test-dir build-tsan -L threads --output-on-failure
