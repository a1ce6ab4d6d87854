#!/usr/bin/env bash
# The GOST test module seen by OpenSC's pkcs11-tool, as any PKCS#11 client sees
# a token, with every signature checked by the openssl command line.
#
#   gosttoken_test.sh MODULE CASE      CASE: objects | sign | pin | removal
set -euo pipefail
module=$1
case=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ORVEX_GOSTTOKEN_CONF=$("$here/make-gosttoken.sh" "$work/token")
export ORVEX_GOSTTOKEN_CONF
token=$work/token

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
p11() { pkcs11-tool --module "$module" "$@" 2>&1; }
# expect_error CKR_X args...: pkcs11-tool fails, and with that PKCS#11 code.
expect_error() {
    local code=$1 out
    shift
    if out=$(p11 "$@"); then fail "pkcs11-tool $* succeeded, $code expected"; fi
    grep -q "$code" <<<"$out" || fail "pkcs11-tool $*: $code expected, got: $out"
}
token_flags() { p11 -L | sed -n 's/^ *token flags *: //p'; }
count() { grep -c "$1" <<<"$2" || true; }

case $case in
objects)
    # Before login: certificates and public keys, no private key.
    out=$(p11 -O)
    [ "$(count '^Certificate Object' "$out")" = 4 ] || fail "four certificates expected: $out"
    [ "$(count '^Public Key Object' "$out")" = 4 ] || fail "four public keys expected: $out"
    [ "$(count '^Private Key Object' "$out")" = 0 ] || fail "a private key before login: $out"
    grep -q 'Public Key Object; GOSTR3410-2012-256' <<<"$out" || fail "no 256-bit GOST key: $out"
    grep -q 'Public Key Object; GOSTR3410-2012-512' <<<"$out" || fail "no 512-bit GOST key: $out"
    # The certificate the token gives back is the file, byte for byte.
    p11 --read-object --type cert --id 02 -o "$work/read.der" >/dev/null
    cmp -s "$work/read.der" "$token/gost512.cert.der" || fail "certificate 02 differs from its file"
    # After login the private keys appear, with the ids of their certificates.
    out=$(p11 --login --pin 1234 -O --type privkey)
    [ "$(count '^Private Key Object' "$out")" = 4 ] || fail "four private keys expected: $out"
    for id in 01 02 03 04; do grep -q "ID: *$id$" <<<"$out" || fail "no private key $id: $out"; done
    out=$(p11 -L)
    grep -q 'token label *: Orvex GOST test$' <<<"$out" || fail "token label: $out"
    grep -q 'serial num *: GT0001$' <<<"$out" || fail "token serial: $out"
    ;;
sign)
    printf 'text to sign\n' >"$work/data"
    pub() { openssl x509 "${@:2}" -inform DER -in "$token/$1.cert.der" -pubkey -noout 2>/dev/null; }
    # id, mechanism, certificate, GOST digest
    while read -r id mech name md; do
        openssl dgst -engine gost "-$md" -binary -out "$work/hash" "$work/data" 2>/dev/null
        pub "$name" -engine gost >"$work/pub.pem"
        p11 --login --pin 1234 --sign -m "$mech" --id "$id" -i "$work/hash" -o "$work/sig" >/dev/null ||
            fail "$mech signing with key $id"
        size=$(stat -c %s "$work/sig")
        # The token's form (s then r, each big-endian) is what pkeyutl takes as it is.
        openssl pkeyutl -engine gost -verify -pubin -inkey "$work/pub.pem" -in "$work/hash" \
            -sigfile "$work/sig" >/dev/null 2>&1 || fail "$mech: the signature does not verify"
        openssl dgst -engine gost "-$md" -verify "$work/pub.pem" -signature "$work/sig" \
            "$work/data" >/dev/null 2>&1 || fail "$mech: the signature does not verify over the data"
        # r and s swapped is another signature: the order is not a matter of luck.
        { tail -c $((size / 2)) "$work/sig"; head -c $((size / 2)) "$work/sig"; } >"$work/swapped"
        if openssl pkeyutl -engine gost -verify -pubin -inkey "$work/pub.pem" -in "$work/hash" \
            -sigfile "$work/swapped" >/dev/null 2>&1; then fail "$mech: r and s swapped verify"; fi
    done <<'TABLE'
01 GOSTR3410 gost256 md_gost12_256
02 GOSTR3410_512 gost512 md_gost12_512
04 GOSTR3410 gost2001 md_gost94
TABLE
    # RSA: the host hashes and encodes the DigestInfo; the token pads and signs it.
    { printf '\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20'
      openssl dgst -sha256 -binary "$work/data"; } >"$work/digestinfo"
    p11 --login --pin 1234 --sign -m RSA-PKCS --id 03 -i "$work/digestinfo" -o "$work/sig" >/dev/null ||
        fail "RSA-PKCS signing"
    pub rsa >"$work/pub.pem"
    openssl dgst -sha256 -verify "$work/pub.pem" -signature "$work/sig" "$work/data" >/dev/null ||
        fail "RSA-PKCS: the signature does not verify"
    # Each key signs with its own mechanism only.
    openssl dgst -engine gost -md_gost12_512 -binary -out "$work/hash" "$work/data" 2>/dev/null
    expect_error CKR_KEY_TYPE_INCONSISTENT --login --pin 1234 --sign -m GOSTR3410 --id 02 \
        -i "$work/hash" -o "$work/sig"
    expect_error CKR_KEY_TYPE_INCONSISTENT --login --pin 1234 --sign -m RSA-PKCS --id 01 \
        -i "$work/digestinfo" -o "$work/sig"
    ;;
pin)
    # Each pkcs11-tool is a process of its own: the count lives on the token.
    [ "$(token_flags)" = "login required, token initialized, PIN initialized" ] ||
        fail "fresh token flags: $(token_flags)"
    expect_error CKR_PIN_INCORRECT --login --pin 0000 -O
    grep -q 'user PIN count low' <<<"$(token_flags)" || fail "after one wrong PIN: $(token_flags)"
    grep -q 'final user PIN try' <<<"$(token_flags)" && fail "final try after one of three: $(token_flags)"
    expect_error CKR_PIN_INCORRECT --login --pin 12345 -O
    grep -q 'final user PIN try' <<<"$(token_flags)" || fail "after two wrong PINs: $(token_flags)"
    # The right PIN clears the count.
    out=$(p11 --login --pin 1234 -O --type privkey)
    grep -q 'Private Key Object' <<<"$out" || fail "right PIN: $out"
    [ "$(token_flags)" = "login required, token initialized, PIN initialized" ] ||
        fail "flags after the right PIN: $(token_flags)"
    for _ in 1 2 3; do expect_error CKR_PIN_INCORRECT --login --pin 9999 -O; done
    grep -q 'user PIN locked' <<<"$(token_flags)" || fail "after three wrong PINs: $(token_flags)"
    # Locked: the right PIN no longer opens it.
    expect_error CKR_PIN_LOCKED --login --pin 1234 -O
    ;;
removal)
    out=$(p11 -T)
    grep -q 'token label *: Orvex GOST test' <<<"$out" || fail "token not present: $out"
    mv "$ORVEX_GOSTTOKEN_CONF" "$work/away.conf"
    out=$(p11 -L)
    grep -q '(empty)' <<<"$out" || fail "the slot still shows a token: $out"
    out=$(p11 -T || true)
    grep -q 'token label' <<<"$out" && fail "a token listed while removed: $out"
    expect_error 'No slot with a token' --login --pin 1234 -O
    # Put back, the token is there again for the next process.
    mv "$work/away.conf" "$ORVEX_GOSTTOKEN_CONF"
    out=$(p11 -T)
    grep -q 'token label *: Orvex GOST test' <<<"$out" || fail "token not back: $out"
    ;;
*)
    fail "unknown case $case"
    ;;
esac
echo "ok: $case"
