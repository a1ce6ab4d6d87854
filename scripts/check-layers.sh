#!/usr/bin/env bash
# Fails when a folder includes a header of a folder above it in the stack, or
# includes an own header without its folder. The stack, from the bottom up:
# a folder may include its own headers and those of lower ranks only.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A rank=(
    [text]=0
    [io]=0
    [log]=1
    [json]=2
    [staging]=3
    [softcsp]=4
    [crypto]=5
    [host]=6
    [tools]=7
    # Tests, benchmarks and fuzz targets drive any layer.
    [tests]=8
    [bench]=8
    [fuzz]=8
)
# The CryptoAPI header is the provider's public face (a vendor build swaps it),
# so it sits at the provider's rank.
capi_rank=${rank[softcsp]}

failed=0
while IFS= read -r file; do
    own=${file%%/*}
    [ -n "${rank[$own]+set}" ] || continue
    own_rank=${rank[$own]}
    while IFS=: read -r line text; do
        if [[ $text =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]]; then
            path=${BASH_REMATCH[1]}
            if [[ $path != */* ]]; then
                echo "$file:$line: own header without its folder: \"$path\""
                failed=1
                continue
            fi
            target=${path%%/*}
            [ -n "${rank[$target]+set}" ] || continue
            if ((rank[$target] > own_rank)); then
                echo "$file:$line: $own/ (rank $own_rank) includes $path of $target/ (rank ${rank[$target]})"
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
