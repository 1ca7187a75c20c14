#!/bin/bash
# Builds lumoenc at two commits and encodes the same clips with both at every preset, a few
# quantisers and thread counts; reports every stream that differs byte for byte. A change that
# must not touch the output (a refactor, a speed-up) passes only when every stream is identical.
#
#   tools/compare_commits.sh [options] BASE [TARGET]     (TARGET defaults to HEAD)
#
#   --clips DIR      folder of .y4m clips (default: $LUMO_CLIPS)
#   --only LIST      comma-separated clip name parts to keep (e.g. carphone,foreman)
#   --presets LIST   default "0 1 2 3 4 5 6 7 8 9"
#   --qps LIST       default "60 180"
#   --threads LIST   default "1 2"
#   --frames N       frames per encode, default 2
#   --args TEXT      coding options besides preset, qp, threads and frames
#                    (default "--allintra 1 --keyint 1 --rc-mode 0")
#   --jobs N         encodes run at once, default 1
#
# Builds (Release, lumoenc only, in temporary worktrees) and the streams of each commit are
# cached under $LUMO_COMPARE_CACHE (default $TMPDIR/lumo-compare): a commit never changes, so
# comparing many commits against one base encodes the base once. Exit status 0 when every
# stream is identical, 1 when any differs or an encode fails, 2 on a usage or build error.
set -euo pipefail

usage() {
    sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//'
    exit 2
}

clips_dir="${LUMO_CLIPS:-}"
only=""
presets="0 1 2 3 4 5 6 7 8 9"
qps="60 180"
threads="1 2"
frames=2
coding_args="--allintra 1 --keyint 1 --rc-mode 0"
jobs=1
positional=()
while [ $# -gt 0 ]; do
    case "$1" in
    --clips) clips_dir="$2"; shift 2 ;;
    --only) only="$2"; shift 2 ;;
    --presets) presets="$2"; shift 2 ;;
    --qps) qps="$2"; shift 2 ;;
    --threads) threads="$2"; shift 2 ;;
    --frames) frames="$2"; shift 2 ;;
    --args) coding_args="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    -h | --help) usage ;;
    -*) echo "unknown option $1" >&2; usage ;;
    *) positional+=("$1"); shift ;;
    esac
done
[ ${#positional[@]} -ge 1 ] && [ ${#positional[@]} -le 2 ] || usage
[ -n "$clips_dir" ] || { echo "no clip folder: give --clips DIR or set LUMO_CLIPS" >&2; exit 2; }
[ -d "$clips_dir" ] || { echo "clip folder $clips_dir does not exist" >&2; exit 2; }
case "$frames$jobs" in *[!0-9]*) echo "--frames and --jobs take whole numbers" >&2; exit 2 ;; esac

repo="$(git -C "$(dirname "$0")" rev-parse --show-toplevel)"
resolve() {
    git -C "$repo" rev-parse --verify --quiet "$1^{commit}" || {
        echo "not a commit: $1" >&2
        exit 2
    }
}
base="$(resolve "${positional[0]}")"
target="$(resolve "${positional[1]:-HEAD}")"

cache="${LUMO_COMPARE_CACHE:-${TMPDIR:-/tmp}/lumo-compare}"
mkdir -p "$cache"

# Builds lumoenc of one commit once; prints the binary's path.
build_commit() {
    local sha="$1" bin="$cache/bin-$1/lumoenc"
    if [ ! -x "$bin" ]; then
        local wt
        wt="$(mktemp -d "${TMPDIR:-/tmp}/lumo-compare-wt.XXXXXX")"
        git -C "$repo" worktree add --quiet --detach "$wt/src" "$sha" >&2
        if cmake -S "$wt/src" -B "$wt/build" -DCMAKE_BUILD_TYPE=Release -DLUMO_TESTS=OFF >"$wt/log" 2>&1 &&
            cmake --build "$wt/build" -j"${LUMO_BUILD_JOBS:-2}" --target lumoenc >>"$wt/log" 2>&1; then
            mkdir -p "$cache/bin-$sha"
            cp "$wt/build/lumoenc" "$bin.tmp" && mv "$bin.tmp" "$bin"
        else
            tail -30 "$wt/log" >&2
            echo "build of $sha failed" >&2
        fi
        git -C "$repo" worktree remove --force "$wt/src" >&2 || true
        rm -rf "$wt"
    fi
    [ -x "$bin" ] || exit 2
    echo "$bin"
}

echo "building $base and $target" >&2
base_bin="$(build_commit "$base")"
target_bin="$(build_commit "$target")"

mapfile -t clips < <(find "$clips_dir" -maxdepth 1 -name '*.y4m' | sort)
if [ -n "$only" ]; then
    kept=()
    for c in "${clips[@]}"; do
        for part in ${only//,/ }; do
            case "$(basename "$c")" in *"$part"*) kept+=("$c"); break ;; esac
        done
    done
    clips=("${kept[@]}")
fi
[ ${#clips[@]} -gt 0 ] || { echo "no .y4m clip in $clips_dir" >&2; exit 2; }

# Streams are cached per commit and per full set of coding options.
args_key="$(printf '%s' "$coding_args" | cksum | cut -d' ' -f1)"
list="$(mktemp "${TMPDIR:-/tmp}/lumo-compare-list.XXXXXX")"
trap 'rm -f "$list"' EXIT
for c in "${clips[@]}"; do
    for p in $presets; do
        for q in $qps; do
            for t in $threads; do
                name="$(basename "$c" .y4m)_p${p}_q${q}_t${t}_f${frames}_a${args_key}"
                printf '%s\t%s\t%s\t%s\t%s\n' "$c" "$p" "$q" "$t" "$name" >>"$list"
            done
        done
    done
done

encode_one() {
    local bin="$1" sha="$2" clip="$3" p="$4" q="$5" t="$6" name="$7"
    local out="$cache/streams-$sha/$name.ivf"
    [ -s "$out" ] && return 0
    mkdir -p "$cache/streams-$sha"
    # shellcheck disable=SC2086
    if "$bin" --input "$clip" --output "$out.tmp" --preset "$p" --qp "$q" --threads "$t" \
        --frames "$frames" $coding_args >"$out.log" 2>&1; then
        mv "$out.tmp" "$out"
    else
        rm -f "$out.tmp"
        echo "encode failed: $name (commit ${sha:0:12}), see $out.log" >&2
        return 1
    fi
}
export -f encode_one
export frames coding_args cache

run_all() {
    local bin="$1" sha="$2"
    tr '\t' '\n' <"$list" | xargs -d '\n' -n 5 -P "$jobs" bash -c 'encode_one "$@"' _ "$bin" "$sha"
}

failed=0
echo "encoding $(wc -l <"$list") streams with each commit" >&2
run_all "$base_bin" "$base" || failed=1
run_all "$target_bin" "$target" || failed=1

same=0
differ=0
while IFS=$'\t' read -r _ _ _ _ name; do
    a="$cache/streams-$base/$name.ivf"
    b="$cache/streams-$target/$name.ivf"
    if [ ! -s "$a" ] || [ ! -s "$b" ]; then
        continue
    elif cmp -s "$a" "$b"; then
        same=$((same + 1))
    else
        differ=$((differ + 1))
        echo "DIFFERS: $name ($(stat -c %s "$a") vs $(stat -c %s "$b") bytes)"
    fi
done <"$list"

echo "${base:0:12} vs ${target:0:12}: $same identical, $differ differ$([ $failed = 0 ] || echo ', some encodes failed')"
[ $differ = 0 ] && [ $failed = 0 ]
