#!/usr/bin/env bash
# The test TSA seen by the openssl command line and curl, as a time-stamping
# client sees a TSA: what it grants verifies, and each faulty answer shows the
# one defect it is meant to have.
#
#   tsa_test.sh CASE      CASE: ok | defects | timing
set -euo pipefail
case=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
server=
cleanup() {
    [ -z "$server" ] || kill "$server" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

node "$here/tsa-server.mjs" "$work/tsa" --log "$work/log" --lifetime 120 >"$work/port" 2>"$work/server.err" &
server=$!
for _ in $(seq 300); do
    [ -s "$work/port" ] && break
    kill -0 "$server" 2>/dev/null || fail "the server stopped: $(cat "$work/server.err")"
    sleep 0.1
done
port=$(cat "$work/port")
[[ $port =~ ^[0-9]+$ ]] || fail "no port from the server: '$port' $(cat "$work/server.err")"
base=http://127.0.0.1:$port
export OPENSSL_CONF=$work/tsa/openssl.cnf
echo "the data to stamp" >"$work/data"

# query NAME DIGEST [options]: a query for the data, certReq set.
query() {
    openssl ts -query -data "$work/data" "-$2" -cert "${@:3}" -out "$work/$1.tsq" 2>/dev/null ||
        fail "openssl ts -query -$2 failed"
}
# post QUERY PATH OUT [curl -w format]: the query to the TSA, the body to OUT.
post() {
    curl -sS --max-time 30 -H 'Content-Type: application/timestamp-query' --data-binary "@$work/$1.tsq" \
        -o "$work/$3" -w "${4:-}" "$base$2"
}
# verify QUERY REPLY CA [options]: openssl's verdict, its output on stdout.
verify() {
    openssl ts -verify -queryfile "$work/$1.tsq" -in "$work/$2" -CAfile "$work/tsa/$3/ca.pem" "${@:4}" 2>&1
}
expect_ok() {
    local out
    out=$(verify "$@") || fail "$2 does not verify for $1: $out"
    grep -q 'Verification: OK' <<<"$out" || fail "$2: $out"
}
# expect_refused WHY QUERY REPLY CA: verification fails, for that reason.
expect_refused() {
    local why=$1 out
    shift
    if out=$(verify "$@"); then fail "$2 verifies for $1, '$why' expected"; fi
    grep -q "$why" <<<"$out" || fail "$2: '$why' expected, got: $out"
}
text() { openssl ts -reply -in "$work/$1" -text 2>&1; }
# logged N FIELD: a field of the Nth logged request, as JSON.
logged() { node -e 'const l = require("fs").readFileSync(process.argv[1], "utf8").trim().split("\n");
                    console.log(JSON.stringify(JSON.parse(l[process.argv[2] - 1])[process.argv[3]]))' \
    "$work/log" "$1" "$2"; }
nonce_of() { openssl ts -query -in "$work/$1.tsq" -text 2>/dev/null | sed -n 's/^Nonce: 0x//p' | tr A-F a-f; }

case $case in
ok)
    # Each digest the host asks with, granted by the TSA of its family, with
    # the TSA certificate in the token (no -untrusted needed).
    n=0
    for row in sha256:rsa md_gost12_256:gost md_gost12_512:gost md_gost94:gost; do
        md=${row%%:*} ca=${row##*:}
        query "$md" "$md"
        post "$md" /ok "$md.tsr"
        expect_ok "$md" "$md.tsr" "$ca"
        text "$md.tsr" | grep -q 'Status: Granted' || fail "$md: not granted"
        # A token of the wrong family does not chain to the other CA.
        other=rsa
        [ "$ca" = rsa ] && other=gost
        expect_refused 'certificate verify error' "$md" "$md.tsr" "$other"
        n=$((n + 1))
        [ "$(logged $n hashAlgorithm)" = "\"$md\"" ] || fail "log: hash $(logged $n hashAlgorithm), $md expected"
        [ "$(logged $n nonce)" = "\"$(nonce_of "$md")\"" ] || fail "log: nonce $(logged $n nonce)"
        [ "$(logged $n certReq)" = true ] || fail "log: certReq $(logged $n certReq)"
    done
    # The token is signed with the signer's own algorithm.
    openssl ts -reply -in "$work/md_gost12_256.tsr" -token_out -out "$work/token.p7s" 2>/dev/null
    openssl cms -cmsout -print -inform DER -in "$work/token.p7s" | grep -q 'GOST R 34.10-2012 with 256 bit' ||
        fail "the GOST token is not signed with GOST R 34.10-2012"
    # A chosen signer overrides the family; a query without nonce or certReq
    # is logged as such.
    query plain sha256
    post plain '/ok?signer=gost' plain.tsr
    expect_ok plain plain.tsr gost
    openssl ts -query -data "$work/data" -sha256 -no_nonce -out "$work/bare.tsq" 2>/dev/null
    post bare /ok bare.tsr
    { [ "$(logged 6 nonce)" = null ] && [ "$(logged 6 certReq)" = false ]; } || fail "log: $(sed -n 6p "$work/log")"
    # The control endpoint sets what / answers.
    [ "$(curl -sS -X POST "$base/control/rejected")" = rejected ] || fail "control/rejected"
    post plain / default.tsr
    text default.tsr | grep -q 'Status: Rejected' || fail "/ after control/rejected: $(text default.tsr)"
    curl -sS -X POST "$base/control/ok" >/dev/null
    post plain / default.tsr
    expect_ok plain default.tsr rsa
    # What is not a time-stamp query over POST is refused.
    [ "$(curl -sS -o /dev/null -w '%{http_code}' "$base/ok")" = 405 ] || fail "GET is not refused"
    [ "$(curl -sS -o /dev/null -w '%{http_code}' --data-binary "@$work/plain.tsq" "$base/ok")" = 415 ] ||
        fail "a form post is not refused"
    [ "$(curl -sS -o /dev/null -w '%{http_code}' -X POST "$base/nosuchmode")" = 404 ] || fail "unknown mode"
    ;;
defects)
    for md in sha256 md_gost12_256; do
        ca=rsa
        [ "$md" = sha256 ] || ca=gost
        query "$md" "$md"
        post "$md" /rejected rejected.tsr
        out=$(text rejected.tsr) || fail "rejected: not a reply: $out"
        { grep -q 'Status: Rejected' <<<"$out" && grep -q 'refused by the test TSA' <<<"$out"; } ||
            fail "rejected: $out"
        expect_refused 'no time stamp token' "$md" rejected.tsr "$ca"
        post "$md" /otherImprint imprint.tsr
        expect_refused 'message imprint mismatch' "$md" imprint.tsr "$ca"
        post "$md" /otherNonce nonce.tsr
        expect_refused 'nonce mismatch' "$md" nonce.tsr "$ca"
        # Only the named field differs: the imprint and the nonce check alone pass.
        openssl ts -verify -data "$work/data" -in "$work/nonce.tsr" -CAfile "$work/tsa/$ca/ca.pem" >/dev/null 2>&1 ||
            fail "$md otherNonce: the token is not otherwise valid"
        post "$md" /noCert nocert.tsr
        expect_refused 'signer certificate not found' "$md" nocert.tsr "$ca"
        expect_ok "$md" nocert.tsr "$ca" -untrusted "$work/tsa/$ca/tsa.pem"
    done
    # A nonce-less query still gets a nonce it did not ask for.
    openssl ts -query -data "$work/data" -sha256 -no_nonce -cert -out "$work/bare.tsq" 2>/dev/null
    post bare /otherNonce bare.tsr
    text bare.tsr | grep -q '^Nonce: 0x' || fail "otherNonce without a nonce: $(text bare.tsr)"
    post sha256 /garbage garbage.tsr
    if text garbage.tsr >/dev/null; then fail "garbage parses as a reply"; fi
    [ "$(post sha256 /http500 e.txt '%{http_code}')" = 500 ] || fail "http500"
    got=$(post sha256 /wrongContentType wct.tsr '%{http_code} %{content_type}')
    [ "$got" = "200 text/html" ] || fail "wrongContentType: $got"
    expect_ok sha256 wct.tsr rsa
    for mode in oversized oversizedChunked; do
        got=$(post sha256 "/$mode" big.tsr '%{size_download}')
        [ "$got" -gt $((10 * 1024 * 1024)) ] || fail "$mode: $got bytes"
        # Past the bound it is a valid reply: only the bound refuses it.
        expect_ok sha256 big.tsr rsa
    done
    ;;
timing)
    query sha256 sha256
    read -r first total <<<"$(post sha256 /late/2 late.tsr '%{time_starttransfer} %{time_total}')"
    awk -v t="$first" 'BEGIN { exit !(t >= 2) }' || fail "late/2 answered after $first s"
    expect_ok sha256 late.tsr rsa
    read -r first total <<<"$(post sha256 /slowDrip/2 drip.tsr '%{time_starttransfer} %{time_total}')"
    awk -v f="$first" -v t="$total" 'BEGIN { exit !(t - f >= 1.9) }' ||
        fail "slowDrip/2: first byte after $first s, last after $total s"
    expect_ok sha256 drip.tsr rsa
    ;;
*)
    fail "unknown case $case"
    ;;
esac
echo "tsa $case: passed"
