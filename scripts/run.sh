#!/usr/bin/env bash
# Sets up, builds and starts Halvorn.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
cmake -G Ninja -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --target halvorn
exec ./build/halvorn
