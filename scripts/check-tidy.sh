#!/usr/bin/env bash
# Runs clang-tidy with the committed .clang-tidy over every C++ source of the
# repository, against the compile commands of a configured build folder.
#
#   scripts/check-tidy.sh [build-folder]     (default: build)
#   JOBS   parallel clang-tidy processes (default: number of cores)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
[ -f "$build/compile_commands.json" ] || {
    echo "check-tidy: $build/compile_commands.json is missing (configure with" \
         "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON)" >&2
    exit 1
}
cd "$root"
mapfile -t files < <(git ls-files '*.cpp' ':!:fuzz/*/corpus/*' | sed "s|^|$root/|")
out=$(mktemp)
trap 'rm -f "$out"' EXIT
run-clang-tidy -p "$build" -quiet -j "${JOBS:-$(nproc)}" "${files[@]}" >"$out" 2>&1 || status=$?
if [ "${status:-0}" -ne 0 ] || grep -q -E '(warning|error):' "$out"; then
    grep -E -A3 '(warning|error):' "$out" >&2 || tail -n 40 "$out" >&2
    echo "check-tidy: clang-tidy found problems" >&2
    exit 1
fi
echo "check-tidy: ${#files[@]} sources clean"
