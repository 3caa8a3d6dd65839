#!/usr/bin/env bash
# Makes a throw-away certificate authority and the certificates the TLS tests
# and the demo use, with the openssl command, into DIR (nothing of it is kept
# in the repository, so nothing there expires). Usage:
#   scripts/test-certs.sh DIR
# Files (PEM; keys are P-256):
#   ca.pem ca.key                 the CA the driver trusts
#   other-ca.pem                  a CA nobody trusts
#   server.pem server.key         signed by ca, for localhost and 127.0.0.1, valid 30 days
#   server-other-ca.pem           the same names and key, signed by other-ca
#   server-wrong-name.pem         signed by ca, for wrong.example only (same key)
#   server-expired.pem            signed by ca, for localhost and 127.0.0.1, expired in 2020 (same key)
#   client.pem client.key         a client certificate signed by ca (CN udp-driver)
#   client-encrypted.key          client.key encrypted (AES-256) with the password in client.pass
#   client-other-ca.pem client-other-ca.key   a client certificate signed by other-ca
set -euo pipefail
dir=${1:?usage: $0 DIR}
mkdir -p "$dir"
cd "$dir"
umask 077

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
ca() { # name subject
  key "$1.key"
  openssl req -x509 -new -key "$1.key" -sha256 -days 30 -subj "/CN=$2" -out "$1.pem" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
}
csr() { # key subject sans -> stdout
  openssl req -new -key "$1" -subj "/CN=$2" ${3:+-addext "subjectAltName=$3"}
}
sign() { # csr-file ca out [extra x509 options...]
  local in=$1 ca=$2 out=$3
  shift 3
  openssl x509 -req -in "$in" -CA "$ca.pem" -CAkey "$ca.key" -CAcreateserial -sha256 -copy_extensions copy \
    -out "$out" "$@" 2>/dev/null
}

ca ca "udp-driver test CA"
ca other-ca "udp-driver untrusted CA"

key server.key
csr server.key localhost "DNS:localhost,IP:127.0.0.1" > server.csr
sign server.csr ca server.pem -days 30
sign server.csr other-ca server-other-ca.pem -days 30
csr server.key wrong.example "DNS:wrong.example" > wrong.csr
sign wrong.csr ca server-wrong-name.pem -days 30

# An expired certificate: `openssl ca` takes explicit dates.
mkdir -p expired-ca/new
: > expired-ca/index.txt
echo 1000 > expired-ca/serial
cat > expired-ca/ca.cnf <<CNF
[ca]
default_ca = expired
[expired]
database = $PWD/expired-ca/index.txt
new_certs_dir = $PWD/expired-ca/new
serial = $PWD/expired-ca/serial
default_md = sha256
policy = any
copy_extensions = copy
unique_subject = no
[any]
commonName = supplied
CNF
openssl ca -batch -config expired-ca/ca.cnf -cert ca.pem -keyfile ca.key -in server.csr -out server-expired.pem \
  -startdate 20200101000000Z -enddate 20200102000000Z -notext 2>/dev/null

key client.key
csr client.key udp-driver "" > client.csr
sign client.csr ca client.pem -days 30
printf 'key-passphrase-1\n' > client.pass
openssl pkey -in client.key -aes256 -passout pass:key-passphrase-1 -out client-encrypted.key

key client-other-ca.key
csr client-other-ca.key udp-driver "" > client-other-ca.csr
sign client-other-ca.csr other-ca client-other-ca.pem -days 30

rm -f ./*.csr ./*.srl
chmod 644 ./*.pem
echo "test certificates in $PWD"
