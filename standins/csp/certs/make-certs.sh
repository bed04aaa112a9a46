#!/usr/bin/env bash
# Makes the smart card stand-in's test certificates: self-signed, issued to
# CN=Test Card User, each with a throw-away key. Run from this folder; the
# DER files are checked in, so this runs only when a certificate changes.
set -euo pipefail
cd "$(dirname "$0")"

logon=1.3.6.1.4.1.311.20.2.2
upn=1.3.6.1.4.1.311.20.2.3

make_cert() {  # name, then -addext arguments
  local name=$1; shift
  local key
  key=$(mktemp)
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$key" -outform DER -out "$name.der" \
    -days 36500 -subj "/CN=Test Card User" -set_serial 0x$(openssl rand -hex 8) \
    -addext "keyUsage=critical,digitalSignature,keyEncipherment" "$@" 2>/dev/null
  rm -f "$key"
}

make_cert logon-upn \
  -addext "extendedKeyUsage=$logon,clientAuth" \
  -addext "subjectAltName=email:jdoe@corp.example.com,otherName:$upn;UTF8:jdoe@corp.example.com"
make_cert logon-other-upn \
  -addext "extendedKeyUsage=$logon" \
  -addext "subjectAltName=otherName:$upn;UTF8:asmith@corp.example.com"
make_cert logon-no-upn \
  -addext "extendedKeyUsage=$logon,clientAuth"
make_cert no-usage \
  -addext "subjectAltName=otherName:$upn;UTF8:jdoe@corp.example.com"
make_cert empty-usage \
  -addext "2.5.29.37=DER:30:00" \
  -addext "subjectAltName=otherName:$upn;UTF8:jdoe@corp.example.com"
make_cert lookalike-usages \
  -addext "extendedKeyUsage=1.3.6.1.4.1.311.20.2,1.3.6.1.4.1.311.20.2.22" \
  -addext "subjectAltName=otherName:$upn;UTF8:jdoe@corp.example.com"
make_cert other-usages \
  -addext "extendedKeyUsage=clientAuth,emailProtection" \
  -addext "subjectAltName=otherName:$upn;UTF8:jdoe@corp.example.com"
