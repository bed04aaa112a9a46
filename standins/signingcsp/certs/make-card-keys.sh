#!/usr/bin/env bash
# Makes the signing card stand-in's keys and certificates: self-signed,
# issued to CN=Test Card User, with the smart card logon usage. The keys are
# throw-away test keys for these test certificates only, checked in with
# them so that the build needs no openssl; this runs only when one changes.
set -euo pipefail
cd "$(dirname "$0")"

logon=1.3.6.1.4.1.311.20.2.2
upn=1.3.6.1.4.1.311.20.2.3

make_key() {  # name
  openssl genrsa -out "$1.pem" 2048 2>/dev/null
  openssl rsa -in "$1.pem" -traditional -outform DER -out "$1.key" 2>/dev/null
}

make_cert() {  # key name, certificate name, then -addext arguments
  local key=$1 name=$2; shift 2
  openssl req -x509 -new -key "$key.pem" -outform DER -out "$name.der" \
    -days 36500 -subj "/CN=Test Card User" -set_serial 0x$(openssl rand -hex 8) \
    -addext "keyUsage=critical,digitalSignature,keyEncipherment" \
    -addext "extendedKeyUsage=$logon,clientAuth" "$@" 2>/dev/null
}

make_key card-key
make_key other-key
make_cert card-key jdoe -addext "subjectAltName=otherName:$upn;UTF8:jdoe@corp.example.com"
make_cert card-key asmith -addext "subjectAltName=otherName:$upn;UTF8:asmith@corp.example.com"
make_cert card-key no-upn -addext "subjectAltName=email:jdoe@corp.example.com"
make_cert other-key jdoe-other-key -addext "subjectAltName=otherName:$upn;UTF8:jdoe@corp.example.com"
rm -f card-key.pem other-key.pem other-key.key
