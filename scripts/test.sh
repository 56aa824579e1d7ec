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
cmake --build build-tsan --target tst_capture tst_session tst_rotatingwriter tst_window tst_multicast \
    tst_headless headless_driver tst_sessionsignals tst_multicastiface tst_play tst_mdi tst_monitoring \
    tst_ipv6
ctest --test-dir build-tsan -L threads --output-on-failure

# The server build: no window and no Qt in the program. Only what it adds is built and run: its
# program (ldd must show no Qt library), its help, the command line and the headless tests,
# multicast too, the metrics it serves and its JSON log, and the document it installs.
rm -rf build-nogui
cmake -G Ninja -S . -B build-nogui -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVORN_GUI=OFF
cmake --build build-nogui --target halvorn tst_commandline tst_headless headless_driver tst_nowindow \
    tst_multicastiface tst_monitoring
ctest --test-dir build-nogui --output-on-failure \
    -R '^(no_qt_linked|tst_commandline|tst_headless|tst_nowindow|tst_multicastiface|tst_monitoring|installed_doc)$'
