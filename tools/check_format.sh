#!/bin/sh
# Every C and C++ file of the tree follows the committed .clang-format: lists the files that do
# not (clang-format -i FILE mends one) and exits 1. Without clang-format the check is skipped
# (exit 77), except on CI (CI set), where tools/test.sh installs it.
#   sh tools/check_format.sh [SOURCE_DIR]
set -eu
cd "${1:-$(dirname "$0")/..}"
if ! command -v clang-format >/dev/null 2>&1; then
    if [ -n "${CI:-}" ]; then
        echo "clang-format is missing while CI is set"
        exit 1
    fi
    echo "clang-format not found: format check skipped"
    exit 77
fi
bad=0
for f in $(find include lib cli tests bench tools -type f \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) | sort); do
    if ! clang-format --dry-run -Werror "$f" >/dev/null 2>&1; then
        echo "not formatted: $f"
        bad=1
    fi
done
[ "$bad" = 0 ] && echo "every C and C++ file is formatted"
exit "$bad"
