#!/bin/sh
# Builds the libFuzzer targets with clang (address and undefined sanitizers) into build-fuzz/
# and runs each for a while, starting from the stored fixtures. Inputs that fail land in
# build-fuzz/findings/<target>/; store each under tests/ratecontrol/fixtures/<kind>/crash_<name>
# (rate-control readers) or tests/fuzz/corpus/<reader>/ (front-end readers, replayed by ctest)
# so that the tests keep it.
#   sh tools/fuzz.sh [seconds per target, default 60] [target ...]
set -eu
cd "$(dirname "$0")/.."
secs=${1:-60}
[ $# -gt 0 ] && shift
out=build-fuzz
can_fuzz() {
    echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }' |
        clang++ -x c++ -fsanitize=fuzzer - -o /dev/null >/dev/null 2>&1
}
if ! can_fuzz && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q --no-install-recommends clang libclang-rt-dev
fi
CC=clang CXX=clang++ cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMO_TESTS=OFF -DLUMO_FUZZ=ON \
    -DLUMO_SANITIZE="address,undefined" >/dev/null
targets=${*:-"rc_stat_fuzz rc_sidefile_fuzz y4m_fuzz raw_fuzz options_fuzz param_fuzz vmaf_model_fuzz"}
cmake --build "$out" -j2 --target $targets
status=0
for t in $targets; do
    case $t in
    rc_stat_fuzz) seeds=tests/ratecontrol/fixtures/stat dict=tests/fuzz/rc_stat.dict ;;
    rc_sidefile_fuzz) seeds=tests/ratecontrol/fixtures/side dict= ;;
    y4m_fuzz | raw_fuzz | options_fuzz | param_fuzz | vmaf_model_fuzz) seeds=tests/fuzz/corpus/${t%_fuzz} dict= ;;
    *) echo "no seeds known for $t" >&2; exit 2 ;;
    esac
    corpus=$out/corpus/$t findings=$out/findings/$t
    mkdir -p "$corpus" "$findings"
    cp "$seeds"/* "$corpus"/
    echo "== $t: $secs s"
    # The option parser prints help and messages by the thousand: its output is closed. Standard
    # input is empty for a parse that reads "-".
    mask=0
    [ "$t" = options_fuzz ] && mask=1
    if ! UBSAN_OPTIONS=halt_on_error=1 "$out/tests/fuzz/$t" ${dict:+-dict=$dict} -max_total_time="$secs" \
        -max_len=4096 -close_fd_mask=$mask -artifact_prefix="$findings/" "$corpus" 2>"$out/$t.txt" </dev/null; then
        status=1
        tail -40 "$out/$t.txt" >&2
        echo "$t failed: see $findings/" >&2
    else
        tail -1 "$out/$t.txt"
    fi
done
exit $status
