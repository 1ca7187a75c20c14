#!/bin/sh
# Installs the library from a build folder into a scratch prefix, then compiles and links a C
# program against the installed header through pkg-config and runs it. Also checks that the
# shared library exports the public entry points and nothing else.
#   c_api_test.sh BUILD_DIR PROGRAM.c
set -eu
build="$1"
prog="$2"
prefix="$(mktemp -d "${TMPDIR:-/tmp}/lumo-install.XXXXXX")"
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
pc="$(find "$prefix" -name lumo.pc | head -n 1)"
[ -n "$pc" ] || { echo "no lumo.pc installed"; exit 1; }
export PKG_CONFIG_PATH="$(dirname "$pc")"
cc="${CC:-cc}"
# LUMO_PROGRAM_CFLAGS: the sanitizer flags of a sanitized build (its runtime must load first).
"$cc" -std=c99 -Wall -Wextra -pedantic -Werror ${LUMO_PROGRAM_CFLAGS:-} -o "$prefix/encode_one" "$prog" \
    $(pkg-config --cflags --libs lumo)
LD_LIBRARY_PATH="$(pkg-config --variable=libdir lumo)" "$prefix/encode_one"

# Exported symbols: the entry point and the name tables only.
so="$(pkg-config --variable=libdir lumo)/liblumo.so"
exported="$(nm -D --defined-only "$so" | awk '$2 ~ /^[TDRBVW]$/ {print $3}' | sort | tr '\n' ' ')"
expected="lumo_api_get lumo_color_range_names lumo_log_set_callback lumo_preset_names lumo_rc_mode_names lumo_tune_names "
if [ "$exported" != "$expected" ]; then
    echo "liblumo.so exports: $exported"
    echo "expected only:      $expected"
    exit 1
fi
echo "installed header and library link from C; exports: $exported"
