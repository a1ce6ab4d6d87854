#!/usr/bin/env bash
# Makes a throwaway time-stamping authority in a folder, for tests only: for
# RSA and for GOST R 34.10-2012 (256 bits) each a CA and a TSA certificate it
# issues (extendedKeyUsage critical timeStamping, as RFC 3161 asks of a TSA),
# plus the ts.cnf that `openssl ts -reply` signs with and openssl.cnf, the
# OpenSSL configuration that loads the GOST engine.
#
#   make-tsa.sh DIR
#
# DIR/rsa/ca.pem and DIR/gost/ca.pem are the roots to verify tokens against,
# DIR/{rsa,gost}/tsa.pem the TSA certificates. `openssl ts` needs the engine
# loaded by configuration (OPENSSL_CONF=DIR/openssl.cnf): with `-engine gost`
# alone it parses -md_gost12_* before the engine is there, and its -verify does
# not find the GOST issuer.
set -euo pipefail
dir=$1
mkdir -p "$dir/rsa" "$dir/gost"
cd "$dir"
dir=$PWD

cat >openssl.cnf <<CNF
openssl_conf = openssl_init
[ openssl_init ]
engines = engine_section
[ engine_section ]
gost = gost_section
[ gost_section ]
engine_id = gost
default_algorithms = ALL
CNF
export OPENSSL_CONF=$dir/openssl.cnf

cat >tsa.ext <<EXT
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, timeStamping
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EXT

make() {  # kind, digest option, key options...
    local kind=$1 md=$2
    shift 2
    (
        cd "$kind"
        openssl req -x509 -nodes -days 30 -subj "/CN=Orvex test TSA CA ($kind)" "$md" \
            -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" \
            -keyout ca.key -out ca.pem "$@"
        openssl req -new -nodes -subj "/CN=Orvex test TSA ($kind)" "$md" \
            -keyout tsa.key -out tsa.csr "$@"
        openssl x509 -req -in tsa.csr -CA ca.pem -CAkey ca.key -set_serial 2 -days 30 "$md" \
            -extfile ../tsa.ext -out tsa.pem
        rm tsa.csr
        printf '01\n' >serial
    ) >/dev/null 2>"$dir/make-$1.err" || { echo "make-tsa: cannot make the $1 TSA:" >&2; cat "$dir/make-$1.err" >&2; exit 1; }
    rm -f "$dir/make-$1.err"
}
make rsa -sha256 -newkey rsa:2048
make gost -md_gost12_256 -newkey gost2012_256 -pkeyopt paramset:A

# One section per signer. Both take every imprint the host may send; the ESS
# certificate identifier uses the signer's own hash.
section() {  # name, signer digest
    cat <<SEC
[ $1 ]
serial = $dir/$1/serial
signer_cert = $dir/$1/tsa.pem
certs = $dir/$1/ca.pem
signer_key = $dir/$1/tsa.key
signer_digest = $2
default_policy = 1.2.3.4.1
other_policies = 1.2.3.4.2
digests = sha1, sha256, sha384, sha512, md_gost94, md_gost12_256, md_gost12_512
accuracy = secs:1
ordering = no
tsa_name = yes
ess_cert_id_chain = no
ess_cert_id_alg = $2

SEC
}
{
    printf '[ tsa ]\ndefault_tsa = rsa\n\n'
    section rsa sha256
    section gost md_gost12_256
} >ts.cnf
echo "$dir"
