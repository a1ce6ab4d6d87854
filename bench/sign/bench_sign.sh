#!/usr/bin/env bash
# Whole getSignature requests through the host against the openssl command line
# on the same file and the same key, run side by side and interleaved, so both
# see the same machine state and the same page cache.
#
#   bench_sign.sh --host PATH --csp PATH --runner PATH [--runs N] [--rows "ROW..."]
#   bench_sign.sh ... --size MIB --types "80 1"     (raw and PKCS#7 of each type at one size)
#
# A row is FORM:TYPE:MIB, FORM raw or p7. The default rows:
#   raw:1:512    raw, RSA (SHA-1)         against openssl dgst -sha1 -sign
#   raw:80:512   raw, GOST 2012-256       against openssl dgst -md_gost12_256 -sign
#   p7:1:64      PKCS#7, RSA (SHA-256)    against openssl cms -sign -binary
#   p7:1:512 p7:80:512 p7:81:512          PKCS#7 of 512 MiB, RSA, GOST 2012-256 and 2012-512
# For each provider type a container without a PIN (so openssl reads the
# provider's PKCS#8 key file as it is), one file of random bytes per size, then
# N rounds, each running every row once: the host (one request frame, signing
# by path on a context of its own, then the end of its input), then openssl.
# bench_sign_run starts either, and measures both alike: the time from fork
# until the process is reaped, and its peak resident set size. The signatures
# of the first round are checked with openssl before the figures count.
# Printed per row: median and minimum in ms and their ratios (host / openssl),
# and the peak RSS (the largest of the runs). Everything lives in a temporary
# directory removed at exit.
set -euo pipefail

host="" csp="" runner="" runs=5 size_mib="" types=""
rows="raw:1:512 raw:80:512 p7:1:64 p7:1:512 p7:80:512 p7:81:512"
while [ $# -gt 0 ]; do
    case "$1" in
        --host) host="$2"; shift 2 ;;
        --csp) csp="$2"; shift 2 ;;
        --runner) runner="$2"; shift 2 ;;
        --size) size_mib="$2"; shift 2 ;;
        --runs) runs="$2"; shift 2 ;;
        --types) types="$2"; shift 2 ;;
        --rows) rows="$2"; shift 2 ;;
        -h|--help) sed -n '2,24p' "$0"; exit 0 ;;
        *) echo "unknown argument: $1" >&2; exit 2 ;;
    esac
done
for tool in "$host" "$csp" "$runner"; do
    [ -x "$tool" ] || { echo "--host, --csp and --runner must name executables" >&2; exit 2; }
done
if [ -n "$size_mib$types" ]; then
    rows=""
    for type in ${types:-80 1}; do rows+=" raw:$type:${size_mib:-512} p7:$type:${size_mib:-512}"; done
fi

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

# One measured run: its milliseconds on stdout, its peak RSS (KiB) in $work/last_rss.
measured() {
    local stats
    stats=$(cat "$work/stats")
    echo "${stats#* }" > "$work/last_rss"
    echo $(( ${stats%% *} / 1000 ))
}
time_ms() {
    "$runner" "$work/stats" -- "$@" 2> "$work/stderr" || { cat "$work/stderr" >&2; return 1; }
    measured
}

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
minimum() { sort -n | head -1; }
maximum() { sort -n | tail -1; }
ratio() { awk -v h="$1" -v o="$2" 'BEGIN { printf "%.3f", h / o }'; }
mib() { [ "$1" = - ] && echo - || awk -v k="$1" 'BEGIN { printf "%.0f", k / 1024 }'; }

json_escape() { printf '%s' "$1" | sed 's/\\/\\\\/g; s/"/\\"/g'; }

# One host request: sign the file, write the decoded signature to $4; prints
# the milliseconds.
host_sign() {
    local type="$1" file="$2" signature_type="$3" out="$4"
    local request answer
    request=$(printf '{"contentId":"bench","data":{"requestAction":"getSignature","containerName":"b%s","providerName":"%s","fileDataPath":"%s","signatureType":"%s"}}' \
        "$type" "$(provider_name "$type")" "$(json_escape "$file")" "$signature_type")
    answer=$("$runner" "$work/stats" --host "$host" "$request")
    case "$answer" in
        *'"result":"success"'*) ;;
        *) echo "host failed: $answer" >&2; return 1 ;;
    esac
    printf '%s' "$answer" | sed 's/.*"signature":"\([^"]*\)".*/\1/; s/\\\//\//g' | base64 -d > "$out"
    measured
}

# The containers and files the rows need.
declare -A have_type have_size
for row in $rows; do
    IFS=: read -r form type size <<< "$row"
    case "$form" in raw|p7) ;; *) echo "bad row $row" >&2; exit 2 ;; esac
    [ -n "$(provider_name "$type")" ] || { echo "bad type in row $row" >&2; exit 2; }
    have_type[$type]=1 have_size[$size]=1
done
for type in "${!have_type[@]}"; do
    "$csp" --home "$home" create --provider-type "$type" --container "b$type" > /dev/null
    dir=$(grep -lx "b$type" "$home"/containers/*/name | xargs dirname)
    cp "$dir/signature.key" "$work/b$type.key"
    "$csp" --home "$home" export-cert --container "b$type" --pem --out "$work/b$type.pem"
    openssl x509 -engine gost -in "$work/b$type.pem" -noout -pubkey -out "$work/b$type.pub" 2> /dev/null
done
for size in "${!have_size[@]}"; do
    echo "writing $size MiB of random bytes..." >&2
    head -c "$((size * 1024 * 1024))" /dev/urandom > "$work/data$size.bin"
    # Warm the page cache once, so the first timed run does not pay for the disk.
    cat "$work/data$size.bin" > /dev/null
done

# One run of a row by the host and by openssl; the times and RSS go to the row's lists.
declare -A times_host times_ossl rss_host rss_ossl
run_row() {
    local row="$1" check="$2" form type size file key cert md t
    IFS=: read -r form type size <<< "$row"
    file="$work/data$size.bin" key="$work/b$type.key" cert="$work/b$type.pem" md=$(raw_digest "$type")
    if [ "$form" = raw ]; then
        t=$(host_sign "$type" "$file" "" "$work/host.sig")
        times_host[$row]+=" $t" rss_host[$row]+=" $(cat "$work/last_rss")"
        t=$(time_ms openssl dgst -engine gost "-$md" -sign "$key" -out "$work/ossl.sig" "$file")
        times_ossl[$row]+=" $t" rss_ossl[$row]+=" $(cat "$work/last_rss")"
    else
        t=$(host_sign "$type" "$file" "PKCS#7" "$work/host.sig")
        times_host[$row]+=" $t" rss_host[$row]+=" $(cat "$work/last_rss")"
        t=$(time_ms openssl cms -sign -engine gost -binary -outform DER -signer "$cert" \
            -inkey "$key" -in "$file" -out "$work/ossl.sig")
        times_ossl[$row]+=" $t" rss_ossl[$row]+=" $(cat "$work/last_rss")"
    fi
    [ "$check" = yes ] || return 0
    # Figures only count for signatures that verify.
    for sig in host ossl; do
        if [ "$form" = raw ]; then
            openssl dgst -engine gost "-$md" -verify "$work/b$type.pub" -signature "$work/$sig.sig" \
                "$file" 2> /dev/null | grep -q 'Verified OK' \
                || { echo "$row: $sig raw signature does not verify" >&2; exit 1; }
        else
            openssl cms -verify -engine gost -binary -inform DER -in "$work/$sig.sig" -content "$file" \
                -CAfile "$cert" -purpose any -out /dev/null 2> /dev/null \
                || { echo "$row: $sig PKCS#7 message does not verify" >&2; exit 1; }
        fi
    done
}

for ((round = 1; round <= runs; round++)); do
    echo "round $round of $runs..." >&2
    for row in $rows; do run_row "$row" "$([ "$round" -eq 1 ] && echo yes || echo no)"; done
done

# Medians, and minimums: on a shared machine the fastest run is the one least
# disturbed by others, so both ratios are shown.
printf '%-11s %9s %9s %7s %9s %9s %7s %9s %9s   %s\n' row host_med ossl_med ratio host_min ossl_min \
    ratio host_rss ossl_rss "(ms over $runs runs; peak RSS in MiB)"
for row in $rows; do
    h=${times_host[$row]} o=${times_ossl[$row]}
    hm=$(printf '%s\n' $h | median) om=$(printf '%s\n' $o | median)
    hn=$(printf '%s\n' $h | minimum) on=$(printf '%s\n' $o | minimum)
    hr=$(printf '%s\n' ${rss_host[$row]} | maximum) or=$(printf '%s\n' ${rss_ossl[$row]} | maximum)
    printf '%-11s %9s %9s %7s %9s %9s %7s %9s %9s   host:%s  openssl:%s\n' "$row" "$hm" "$om" \
        "$(ratio "$hm" "$om")" "$hn" "$on" "$(ratio "$hn" "$on")" "$(mib "$hr")" "$(mib "$or")" "$h" "$o"
done
