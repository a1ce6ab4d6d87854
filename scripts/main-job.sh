#!/usr/bin/env bash
# The main job: builds the host, makes a key container in a fresh software
# provider home, and runs one signing session through the host over native
# messaging frames: list containers, open the provider with the PIN, fetch the
# certificate, sign a sample file by path (raw and PKCS#7) and by content, close.
# Every signature is then checked with the openssl command line: the raw
# signature as the host returns it is already in the byte order openssl reads.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/install-deps.sh"

build=${BUILD_DIR:-$root/build-main}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DORVEX_BUILD_TESTS=OFF -DORVEX_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target orvex-data-signed orvex-csp orvex-nm-client >/dev/null

find_exe() { find "$build" -type f -name "$1" -perm -u+x | head -n 1; }
host=$(find_exe orvex-data-signed)
csp=$(find_exe orvex-csp)
client=$(find_exe orvex-nm-client)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ORVEX_CSP_HOME="$work/csp"
provider="Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider"
container="main-job-2012"
pin="${MAIN_JOB_PIN:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}"

echo "== Provider home $ORVEX_CSP_HOME"
printf '%s\n' "$pin" | "$csp" create --provider-type 80 --container "$container" --pin-stdin \
    --keys signature --subject "CN=Main job signer"
"$csp" install-cert --container "$container"
"$csp" export-cert --container "$container" --pem --out "$work/cert.pem"
openssl x509 -engine gost -in "$work/cert.pem" -pubkey -noout >"$work/pub.pem" 2>/dev/null
printf 'A document to sign, made at %s\n' "$(date -u)" >"$work/sample.txt"
content=$(base64 -w0 "$work/sample.txt")

coproc HOST { "$client" --host "$host"; }
answer=""
ask() {
    printf '%s\n' "$1" >&"${HOST[1]}"
    IFS= read -r -t 120 answer <&"${HOST[0]}" || { echo "no answer from the host" >&2; exit 1; }
    printf '\n>> %s\n' "$(printf '%s' "$1" | sed -E 's/"password":"[^"]*"/"password":"***"/; s/"contentFile":"([^"]{0,24})[^"]*"/"contentFile":"\1..."/')"
    printf '<< %s\n' "$(printf '%s' "$answer" | sed -E 's/"password":"[^"]*"/"password":"***"/; s/"(signature|certificate)":"([^"]{0,40})[^"]*"/"\1":"\2..."/g')"
}
member() { printf '%s' "$answer" | grep -o "\"$1\":\"[^\"]*\"" | head -n 1 | sed -E "s/^\"$1\":\"//; s/\"$//; s#\\\\/#/#g"; }
result() { printf '%s' "$answer" | grep -q '"result":"success"' || { echo "request failed" >&2; exit 1; }; }

ask "{\"contentId\":\"1\",\"data\":{\"requestAction\":\"getListContainer\",\"providerName\":\"$provider\"}}"
result
ask "{\"contentId\":\"2\",\"data\":{\"requestAction\":\"openCryptoProvider\",\"providerName\":\"$provider\",\"containerName\":\"$container\",\"password\":\"$pin\"}}"
result
handle=$(printf '%s' "$answer" | grep -o '"handleProvider":[0-9]*' | cut -d: -f2)
ask "{\"contentId\":\"3\",\"data\":{\"requestAction\":\"getCertificate\",\"providerName\":\"$provider\",\"handleProvider\":$handle}}"
result
member certificate | base64 -d >"$work/answer-cert.der"
ask "{\"contentId\":\"4\",\"data\":{\"requestAction\":\"getSignature\",\"providerName\":\"$provider\",\"handleProvider\":$handle,\"fileDataPath\":\"$work/sample.txt\"}}"
result
member signature | base64 -d >"$work/raw.sig"
ask "{\"contentId\":\"5\",\"data\":{\"requestAction\":\"getSignature\",\"providerName\":\"$provider\",\"handleProvider\":$handle,\"signatureType\":\"PKCS#7\",\"fileDataPath\":\"$work/sample.txt\"}}"
result
member signature | base64 -d >"$work/sample.p7s"
ask "{\"contentId\":\"6\",\"data\":{\"requestAction\":\"getSignature\",\"providerName\":\"$provider\",\"handleProvider\":$handle,\"signatureType\":\"PKCS#7\",\"storageType\":\"STORAGE\",\"contentFile\":\"$content\"}}"
result
member signature | base64 -d >"$work/content.p7s"
ask "{\"contentId\":\"7\",\"data\":{\"requestAction\":\"closeCryptoProvider\",\"handleProvider\":$handle}}"
result
exec {HOST[1]}>&-
wait "$HOST_PID" || true

echo
echo "== Checking with openssl"
openssl x509 -inform DER -in "$work/answer-cert.der" -noout -subject -enddate
cmp <(openssl x509 -in "$work/cert.pem" -outform DER) "$work/answer-cert.der" &&
    echo "certificate: the container's own"
openssl dgst -engine gost -md_gost12_256 -verify "$work/pub.pem" -signature "$work/raw.sig" \
    "$work/sample.txt" 2>/dev/null | sed 's/^/raw signature: /'
for p7 in sample content; do
    openssl cms -engine gost -verify -binary -inform DER -in "$work/$p7.p7s" \
        -content "$work/sample.txt" -CAfile "$work/cert.pem" -purpose any -out /dev/null 2>&1 |
        grep -v '^Engine' | sed "s/^/PKCS#7 over the $p7: /"
done
echo "== Main job done"
