#!/usr/bin/env bash
# Makes the content of a GOST test token in a folder: a GOST R 34.10-2012
# 256-bit key (CKA_ID 01), a 512-bit one (02), an RSA key (03) and a GOST
# R 34.10-2001 key (04), each with a self-signed certificate of the same CKA_ID,
# and the token.conf that lists them.
#
#   make-gosttoken.sh DIR [PIN] [MAX_TRIES]
#
# Prints the path of the configuration, for ORVEX_GOSTTOKEN_CONF.
set -euo pipefail
dir=$1
pin=${2:-1234}
tries=${3:-3}
mkdir -p "$dir"
cd "$dir"

# The GOST engine, as the system's openssl command line reaches it.
gost=(-engine gost)
certify() {  # name, request options...
    local name=$1
    shift
    openssl req "${gost[@]}" -x509 -nodes -days 30 -subj "/CN=$name" \
        -keyout "$name.key.pem" -outform DER -out "$name.cert.der" "$@" >/dev/null 2>&1 ||
        { echo "make-gosttoken: cannot make $name" >&2; exit 1; }
}
certify gost256 -newkey gost2012_256 -pkeyopt paramset:A -md_gost12_256
certify gost512 -newkey gost2012_512 -pkeyopt paramset:A -md_gost12_512
certify rsa -newkey rsa:2048 -sha256
certify gost2001 -newkey gost2001 -pkeyopt paramset:A -md_gost94

cat >token.conf <<CONF
# GOST test token (tests/pkcs11/gosttoken)
label Orvex GOST test
serial GT0001
pin $pin
max-tries $tries
key 01 gost256.key.pem gost256.cert.der GOST 2012-256
key 02 gost512.key.pem gost512.cert.der GOST 2012-512
key 03 rsa.key.pem rsa.cert.der RSA 2048
key 04 gost2001.key.pem gost2001.cert.der GOST 2001
CONF
rm -f token.conf.tries
echo "$PWD/token.conf"
