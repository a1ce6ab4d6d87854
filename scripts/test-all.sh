#!/usr/bin/env bash
# Builds and runs every test: the normal build, the Windows build under Wine
# against Wine's CryptoAPI, the same tests under AddressSanitizer +
# UndefinedBehaviorSanitizer (clang), and each fuzz target for a bounded time.
# Installs its Debian packages first.
#
#   FUZZ_SECONDS   seconds per fuzz target (default 60)
#   JOBS           parallel build and test jobs (default: number of cores)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

fuzz_seconds=${FUZZ_SECONDS:-60}
jobs=${JOBS:-$(nproc)}
step() { printf '\n==== %s (%s)\n' "$*" "$(date -u +%H:%M:%S)"; }

step "Installing packages"
"$root/scripts/install-deps.sh"

if [ -f tests/browser/package-lock.json ]; then
    step "Installing the browser tests' npm packages"
    (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
fi

if [ -f client/package-lock.json ]; then
    step "The client's npm package: types checked, npm pack"
    (cd client && npm ci --no-audit --no-fund --loglevel=error && npm run check &&
     mkdir -p ../build && npm pack --pack-destination ../build)
fi

step "Layers and formatting"
bash scripts/check-layers.sh
bash scripts/check-format.sh

step "Build (RelWithDebInfo, g++)"
# The Wine lane has a step of its own below.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
    -DORVEX_WINE_LANE=OFF
cmake --build build -j "$jobs"

step "clang-tidy"
JOBS=$jobs bash scripts/check-tidy.sh build

step "Tests"
ctest --test-dir build --output-on-failure --no-tests=error -j "$jobs" --timeout 1200

step "Windows build (MinGW-w64) and the Wine lane"
cmake --preset windows
cmake --build --preset windows -j "$jobs"
cmake --build --preset windows --target orvex_installer
cmake -S . -B build -DORVEX_WINE_LANE=ON
cmake --build build -j "$jobs" --target wine_host wine_side_by_side
lane_start=$(date +%s)
ctest --test-dir build --output-on-failure --no-tests=error -j "$jobs" --timeout 300 -R '^wine_'
echo "-- Wine lane: $(($(date +%s) - lane_start)) s"
cmake -S . -B build -DORVEX_WINE_LANE=OFF

step "Build with AddressSanitizer and UndefinedBehaviorSanitizer (clang)"
cmake --preset asan-ubsan
cmake --build --preset asan-ubsan -j "$jobs"

step "Tests under the sanitizers"
export ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The browsers run the same host and provider code; they stay in the first run.
ctest --test-dir build-asan --output-on-failure --no-tests=error -j "$jobs" --timeout 1800 -E "^browser"

step "Fuzzing, ${fuzz_seconds}s per target"
cmake --preset fuzz
cmake --build --preset fuzz -j "$jobs"
found=0
for corpus in fuzz/*/corpus; do
    name=$(basename "$(dirname "$corpus")")
    for target in build-fuzz/fuzz/"$name"/fuzz_*; do
        [ -x "$target" ] || continue
        case "$target" in *_replay) continue ;; esac
        found=1
        work=$(mktemp -d)
        cp -r "$corpus"/. "$work"/
        echo "-- $(basename "$target") on a copy of $corpus"
        "$target" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=4096 \
            -print_final_stats=1 "$work" 2>&1 | tail -n 12
        rm -rf "$work"
    done
done
[ "$found" -eq 1 ] || { echo "no fuzz target was built" >&2; exit 1; }

step "All tests passed"
