#!/bin/sh
# Fresh Debian machine, as root: install what the tests need, build once and run
# every test in parallel. LUMO_SOAK=1 adds the long conformance matrices.
set -eu
cd "$(dirname "$0")/.."
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q --no-install-recommends cmake gcc g++ binutils make pkg-config ca-certificates \
        libgtest-dev libgmock-dev libdav1d-dev dav1d aom-tools python3 xz-utils \
        svt-av1 rav1e ffmpeg clang-format
fi
CI="${CI:-}" sh tools/check_format.sh
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Release -DLUMO_TESTS=ON -DLUMO_REQUIRE_TEST_DEPS=ON
cmake --build build-test -j"$(nproc)"
cd build-test
ctest --output-on-failure -j"$(nproc)" --timeout 1200
