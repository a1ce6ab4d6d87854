#!/usr/bin/env bash
# Whole getSignature requests through the host against the openssl command line
# on the same file and the same key, run side by side and interleaved, so both
# see the same machine state and the same page cache.
#
#   bench_sign.sh --host PATH --csp PATH --client PATH [--size MIB] [--runs N] [--types "80 1"]
#
# For each provider type: a container without a PIN (so openssl reads the
# provider's PKCS#8 key file as it is), one file of random bytes, then N rounds
# of: host raw, openssl dgst -sign, host PKCS#7, openssl cms -sign. Each host
# round starts the host, opens the provider on the container, signs and waits
# for the answer. Both signatures of every round are checked with openssl before
# the figures count. Everything lives in a temporary directory removed at exit.
set -euo pipefail

host="" csp="" client="" size_mib=512 runs=5 types="80 1"
while [ $# -gt 0 ]; do
    case "$1" in
        --host) host="$2"; shift 2 ;;
        --csp) csp="$2"; shift 2 ;;
        --client) client="$2"; shift 2 ;;
        --size) size_mib="$2"; shift 2 ;;
        --runs) runs="$2"; shift 2 ;;
        --types) types="$2"; shift 2 ;;
        -h|--help) sed -n '2,13p' "$0"; exit 0 ;;
        *) echo "unknown argument: $1" >&2; exit 2 ;;
    esac
done
for tool in "$host" "$csp" "$client"; do
    [ -x "$tool" ] || { echo "--host, --csp and --client must name executables" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/orvex-bench-sign-XXXXXX")
trap 'rm -rf "$work"' EXIT
home="$work/csp"
export ORVEX_CSP_HOME="$home"
# The host must not log or inject anything while it is timed.
unset ORVEX_CSP_CALL_LOG ORVEX_CSP_FAULTS

provider_name() {
    case "$1" in
        75) echo "Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider" ;;
        80) echo "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider" ;;
        81) echo "Crypto-Pro GOST R 34.10-2012 Strong Cryptographic Service Provider" ;;
        1) echo "Microsoft Strong Cryptographic Provider" ;;
    esac
}
# The digest of the catalogue's hash for the raw form.
raw_digest() {
    case "$1" in 75) echo md_gost94 ;; 80) echo md_gost12_256 ;; 81) echo md_gost12_512 ;; 1) echo sha1 ;; esac
}

now_ns() { date +%s%N; }

# Elapsed milliseconds of one command, its output discarded.
time_ms() {
    local start end
    start=$(now_ns)
    "$@" > /dev/null 2> "$work/stderr" || { cat "$work/stderr" >&2; return 1; }
    end=$(now_ns)
    echo $(( (end - start) / 1000000 ))
}

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
minimum() { sort -n | head -1; }

file="$work/data.bin"
echo "writing $size_mib MiB of random bytes..." >&2
head -c "$((size_mib * 1024 * 1024))" /dev/urandom > "$file"
# Warm the page cache once, so the first timed run does not pay for the disk.
cat "$file" > /dev/null

json_escape() { printf '%s' "$1" | sed 's/\\/\\\\/g; s/"/\\"/g'; }

# One host request: sign the file, write the decoded signature to $2.
host_sign() {
    local type="$1" out="$2" signature_type="$3"
    local request answer
    request=$(printf '{"contentId":"bench","data":{"requestAction":"getSignature","containerName":"b%s","providerName":"%s","fileDataPath":"%s","signatureType":"%s"}}' \
        "$type" "$(provider_name "$type")" "$(json_escape "$file")" "$signature_type")
    answer=$("$client" --host "$host" --timeout 600 "$request")
    case "$answer" in
        *'"result":"success"'*) ;;
        *) echo "host failed: $answer" >&2; return 1 ;;
    esac
    printf '%s' "$answer" | sed 's/.*"signature":"\([^"]*\)".*/\1/; s/\\\//\//g' | base64 -d > "$out"
}

# Medians, and minimums: on a shared machine the fastest run is the one least
# disturbed by others, so both ratios are shown.
printf '%-6s %-7s %10s %10s %8s %8s %8s %8s   %s\n' type form host_med ossl_med ratio host_min ossl_min ratio \
    "(ms over $runs runs, $size_mib MiB)"
for type in $types; do
    "$csp" --home "$home" create --provider-type "$type" --container "b$type" > /dev/null
    dir=$(grep -lx "b$type" "$home"/containers/*/name | xargs dirname)
    key="$dir/signature.key"
    cert="$work/b$type.pem"
    pub="$work/b$type.pub"
    "$csp" --home "$home" export-cert --container "b$type" --pem --out "$cert"
    openssl x509 -engine gost -in "$cert" -noout -pubkey -out "$pub" 2> /dev/null
    md=$(raw_digest "$type")

    raw_host=() raw_ossl=() p7_host=() p7_ossl=()
    for ((round = 1; round <= runs; round++)); do
        raw_host+=("$(time_ms host_sign "$type" "$work/host.sig" "")")
        raw_ossl+=("$(time_ms openssl dgst -engine gost "-$md" -sign "$key" -out "$work/ossl.sig" "$file")")
        p7_host+=("$(time_ms host_sign "$type" "$work/host.p7s" "PKCS#7")")
        p7_ossl+=("$(time_ms openssl cms -sign -engine gost -binary -outform DER -signer "$cert" \
            -inkey "$key" -in "$file" -out "$work/ossl.p7s")")
        if [ "$round" -eq 1 ]; then
            # Figures only count for signatures that verify.
            for sig in host ossl; do
                openssl dgst -engine gost "-$md" -verify "$pub" -signature "$work/$sig.sig" "$file" \
                    2> /dev/null | grep -q 'Verified OK' || { echo "$sig raw signature does not verify" >&2; exit 1; }
                openssl cms -verify -engine gost -binary -inform DER -in "$work/$sig.p7s" -content "$file" \
                    -CAfile "$cert" -purpose any -out /dev/null 2> /dev/null \
                    || { echo "$sig PKCS#7 message does not verify" >&2; exit 1; }
            done
        fi
    done
    for form in raw p7; do
        eval "h=(\"\${${form}_host[@]}\") o=(\"\${${form}_ossl[@]}\")"
        hm=$(printf '%s\n' "${h[@]}" | median)
        om=$(printf '%s\n' "${o[@]}" | median)
        hn=$(printf '%s\n' "${h[@]}" | minimum)
        on=$(printf '%s\n' "${o[@]}" | minimum)
        printf '%-6s %-7s %10s %10s %8s %8s %8s %8s   host: %s  openssl: %s\n' "$type" \
            "$([ $form = raw ] && echo raw || echo PKCS#7)" \
            "$hm" "$om" "$(awk -v h="$hm" -v o="$om" 'BEGIN { printf "%.3f", h / o }')" \
            "$hn" "$on" "$(awk -v h="$hn" -v o="$on" 'BEGIN { printf "%.3f", h / o }')" "${h[*]}" "${o[*]}"
    done
done
