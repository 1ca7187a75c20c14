#!/bin/sh
# Builds the libFuzzer targets with clang (address and undefined sanitizers) into build-fuzz/
# and runs each for a while, starting from the stored fixtures. Inputs that fail land in
# build-fuzz/findings/<target>/; store each under tests/ratecontrol/fixtures/<kind>/crash_<name>
# so the fixture test keeps it.
#   sh tools/fuzz.sh [seconds per target, default 60] [target ...]
set -eu
cd "$(dirname "$0")/.."
secs=${1:-60}
[ $# -gt 0 ] && shift
out=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMO_TESTS=OFF -DLUMO_FUZZ=ON \
    -DLUMO_SANITIZE="address,undefined" >/dev/null
targets=${*:-"rc_stat_fuzz rc_sidefile_fuzz"}
cmake --build "$out" -j2 --target $targets
status=0
for t in $targets; do
    case $t in
    rc_stat_fuzz) seeds=tests/ratecontrol/fixtures/stat dict=tests/fuzz/rc_stat.dict ;;
    rc_sidefile_fuzz) seeds=tests/ratecontrol/fixtures/side dict= ;;
    *) echo "no seeds known for $t" >&2; exit 2 ;;
    esac
    corpus=$out/corpus/$t findings=$out/findings/$t
    mkdir -p "$corpus" "$findings"
    cp "$seeds"/* "$corpus"/
    echo "== $t: $secs s"
    if ! UBSAN_OPTIONS=halt_on_error=1 "$out/tests/fuzz/$t" ${dict:+-dict=$dict} -max_total_time="$secs" \
        -max_len=4096 -artifact_prefix="$findings/" "$corpus" 2>"$out/$t.txt"; then
        status=1
        tail -40 "$out/$t.txt" >&2
        echo "$t failed: see $findings/" >&2
    else
        tail -1 "$out/$t.txt"
    fi
done
exit $status
