#!/bin/sh
# The whole test suite under AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/), and
# the tests that run threads under ThreadSanitizer (build-tsan/). Any report fails the run.
#   sh tools/sanitize.sh [asan] [tsan]      (both when none is named)
set -eu
cd "$(dirname "$0")/.."
# Thread pool, picture pool, frame pipeline, the same bytes for any thread count, parallel input
# copies (several streams), the threaded conformance run, frames coded in parallel, and the program
# with its signals.
thread_tests='ParallelFrames|ThreadPoolTest|PoolTest|Pipeline|Parallelism|ThreadCount|OnThreads|Threads|TwoStreams|ThreeStreams|FourStreams|Process\.'
jobs=${LUMO_JOBS:-2}
for kind in ${*:-asan tsan}; do
    case $kind in
    asan)
        cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMO_TESTS=ON -DLUMO_SANITIZE=address,undefined
        cmake --build build-asan -j"$jobs"
        (cd build-asan &&
            ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
                ctest -j"$jobs" --output-on-failure --timeout 3600)
        ;;
    tsan)
        cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMO_TESTS=ON -DLUMO_SANITIZE=thread
        cmake --build build-tsan -j"$jobs"
        (cd build-tsan &&
            TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
                ctest -j"$jobs" --output-on-failure --timeout 3600 -R "$thread_tests")
        ;;
    *)
        echo "sanitize.sh: unknown kind $kind (asan or tsan)" >&2
        exit 2
        ;;
    esac
done
