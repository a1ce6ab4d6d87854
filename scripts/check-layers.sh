#!/usr/bin/env bash
# Fails when a folder includes a header of a folder above it in the stack, or
# includes an own header without its folder. The stack, from the bottom up:
# a folder may include its own headers and those of lower ranks only.
#
# Tests mirror the stack: tests/unit/<x> and tests/integration/<x> include
# <x>/, the folders below it, their own folder and tests/support; tests/e2e,
# which sees the host only over pipes, includes tests/e2e and tests/support and
# no product header; tests/support includes only itself.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A rank=(
    [text]=0
    [io]=0
    [log]=1
    [json]=2
    [staging]=3
    # The HTTP client knows nothing of the CryptoAPI; crypto asks it for time stamps.
    [net]=4
    # Token keys, which the software provider serves as containers.
    [p11]=4
    [softcsp]=5
    [crypto]=6
    [host]=7
    [tools]=8
    # Benchmarks and fuzz targets drive any layer; tests are ranked below.
    [bench]=9
    [fuzz]=9
)
# The CryptoAPI header is the provider's public face (a vendor build swaps it),
# so it sits at the provider's rank.
capi_rank=${rank[softcsp]}

failed=0
while IFS= read -r file; do
    own=${file%%/*}
    # Which test folders the file may include, and the rank of product headers it may.
    test_dirs=""
    if [ "$own" = tests ]; then
        if [[ $file =~ ^tests/(unit|integration)/([^/]+)/ ]]; then
            subsystem=${BASH_REMATCH[2]}
            [ -n "${rank[$subsystem]+set}" ] || {
                echo "$file: tests/${BASH_REMATCH[1]}/$subsystem mirrors no folder of the stack"
                failed=1
                continue
            }
            own_rank=${rank[$subsystem]}
            test_dirs="tests/${BASH_REMATCH[1]}/$subsystem/ tests/support/"
        elif [[ $file == tests/e2e/* ]]; then
            own_rank=-1
            test_dirs="tests/e2e/ tests/support/"
        elif [[ $file == tests/support/* ]]; then
            own_rank=-1
            test_dirs="tests/support/"
        else
            continue
        fi
    else
        [ -n "${rank[$own]+set}" ] || continue
        own_rank=${rank[$own]}
    fi
    while IFS=: read -r line text; do
        if [[ $text =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]]; then
            path=${BASH_REMATCH[1]}
            if [[ $path != */* ]]; then
                echo "$file:$line: own header without its folder: \"$path\""
                failed=1
                continue
            fi
            target=${path%%/*}
            if [ "$target" = tests ]; then
                allowed=0
                for dir in $test_dirs; do [[ $path == "$dir"* ]] && allowed=1; done
                # Benchmarks and fuzz drivers share the support library only.
                [[ $own != tests && $path == tests/support/* ]] && allowed=1
                if ((!allowed)); then
                    echo "$file:$line: includes $path, outside ${test_dirs:-tests/support/}"
                    failed=1
                fi
                continue
            fi
            [ -n "${rank[$target]+set}" ] || continue
            if ((rank[$target] > own_rank)); then
                echo "$file:$line: ${file%/*}/ (rank $own_rank) includes $path of $target/ (rank ${rank[$target]})"
                failed=1
            fi
        elif [[ $text =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\<wincrypt\.h\> ]]; then
            if ((capi_rank > own_rank)); then
                echo "$file:$line: $own/ (rank $own_rank) includes <wincrypt.h> (rank $capi_rank)"
                failed=1
            fi
        fi
    done < <(grep -n '^[[:space:]]*#[[:space:]]*include' "$file" || true)
done < <(git ls-files '*.cpp' '*.h')

if [ "$failed" -ne 0 ]; then
    echo "check-layers: upward or unqualified includes found" >&2
    exit 1
fi
echo "check-layers: the folder include graph is a clean stack"
