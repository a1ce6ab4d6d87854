#!/usr/bin/env bash
# The SoftHSM2 fixture: the token it makes is found by label, directly and
# through p11-kit's proxy, shows its certificate before login and its key after,
# and signs a DigestInfo that the openssl command line verifies.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
# shellcheck disable=SC1090
source <("$here/softhsm-token.sh" "$work/hsm")
export SOFTHSM2_CONF
proxy=/usr/lib/x86_64-linux-gnu/p11-kit-proxy.so

for m in "$MODULE" "$proxy"; do
    p11() { pkcs11-tool --module "$m" --token-label "$LABEL" "$@" 2>&1; }
    out=$(pkcs11-tool --module "$m" -L 2>&1)
    grep -q "token label *: $LABEL$" <<<"$out" || fail "$m: no token $LABEL: $out"
    grep -q "serial num *: $SERIAL$" <<<"$out" || fail "$m: no serial $SERIAL: $out"
    out=$(p11 -O --type cert)
    grep -q "ID: *$ID$" <<<"$out" || fail "$m: no certificate $ID before login: $out"
    out=$(p11 -O)
    grep -q '^Private Key Object' <<<"$out" && fail "$m: a private key before login: $out"
    out=$(p11 --login --pin "$PIN" -O --type privkey)
    grep -q "ID: *$ID$" <<<"$out" || fail "$m: no private key $ID after login: $out"

    printf 'text to sign %s\n' "$m" >"$work/data"
    { printf '\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20'
      openssl dgst -sha256 -binary "$work/data"; } >"$work/digestinfo"
    p11 --login --pin "$PIN" --sign -m RSA-PKCS --id "$ID" -i "$work/digestinfo" \
        -o "$work/sig" >/dev/null || fail "$m: RSA-PKCS signing"
    openssl x509 -inform DER -in "$CERT" -pubkey -noout >"$work/pub.pem"
    openssl dgst -sha256 -verify "$work/pub.pem" -signature "$work/sig" "$work/data" >/dev/null ||
        fail "$m: the signature does not verify"
done
echo "ok: softhsm"
