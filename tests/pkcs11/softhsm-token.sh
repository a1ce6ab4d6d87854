#!/usr/bin/env bash
# Makes a throwaway SoftHSM2 token in a folder of its own: an RSA key and its
# self-signed certificate under the same CKA_ID, the key imported with
# softhsm2-util and the certificate written with OpenSC's pkcs11-tool.
#
#   softhsm-token.sh DIR [LABEL] [PIN]
#
# Prints what a test needs, one NAME=value a line (safe to source):
#   SOFTHSM2_CONF  the configuration to export: it points at DIR/tokens only
#   MODULE         the SoftHSM2 PKCS#11 module
#   LABEL SERIAL PIN ID   the token and the key's CKA_ID in hex
#   CERT           the certificate (DER) as it was written to the token
set -euo pipefail
dir=$(mkdir -p "$1" && cd "$1" && pwd)
label=${2:-Orvex SoftHSM test}
pin=${3:-1234}
module=/usr/lib/softhsm/libsofthsm2.so
id=01

mkdir -p "$dir/tokens"
cat >"$dir/softhsm2.conf" <<CONF
directories.tokendir = $dir/tokens
objectstore.backend = file
log.level = ERROR
slots.removable = false
CONF
export SOFTHSM2_CONF=$dir/softhsm2.conf

run() {  # what, command...: quiet unless it fails
    local what=$1 out
    shift
    out=$("$@" 2>&1) || { echo "softhsm-token: $what failed: $out" >&2; exit 1; }
}
run "token init" softhsm2-util --init-token --free --label "$label" --so-pin 87654321 --pin "$pin"
run "key and certificate" openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 30 \
    -subj "/CN=$label" -keyout "$dir/rsa.key.pem" -outform DER -out "$dir/rsa.cert.der"
run "key import" softhsm2-util --import "$dir/rsa.key.pem" --token "$label" --label "$label" \
    --id "$id" --pin "$pin"
run "certificate write" pkcs11-tool --module "$module" --token-label "$label" --login \
    --pin "$pin" --write-object "$dir/rsa.cert.der" --type cert --id "$id" --label "$label"
# The key stays on the token only.
rm -f "$dir/rsa.key.pem"

serial=$(softhsm2-util --show-slots | awk -v l="$label" '
    /^Slot [0-9]+$/ { serial = "" }
    /Serial number:/ { serial = $3 }
    /Label:/ { sub(/^ *Label: */, ""); sub(/ *$/, ""); if ($0 == l) { print serial; exit } }')
[ -n "$serial" ] || { echo "softhsm-token: no serial for $label" >&2; exit 1; }

printf 'SOFTHSM2_CONF=%q\nMODULE=%q\nLABEL=%q\nSERIAL=%q\nPIN=%q\nID=%q\nCERT=%q\n' \
    "$SOFTHSM2_CONF" "$module" "$label" "$serial" "$pin" "$id" "$dir/rsa.cert.der"
