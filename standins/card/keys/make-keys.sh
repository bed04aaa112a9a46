#!/usr/bin/env bash
# Makes the signing card's key pairs and logon certificates: one card per
# account, each a self-signed certificate with the smart card logon usage and
# the account's UPN, and its private key as a CryptoAPI private key blob.
# Run from this folder; the files are checked in, so this runs only when a
# card changes.
set -euo pipefail
cd "$(dirname "$0")"

logon=1.3.6.1.4.1.311.20.2.2
upn=1.3.6.1.4.1.311.20.2.3

make_card() {  # name, UPN
  local name=$1 account=$2 key
  key=$(mktemp)
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$key" -outform DER -out "$name.der" \
    -days 36500 -subj "/CN=${account%@*}" -set_serial 0x$(openssl rand -hex 8) \
    -addext "keyUsage=critical,digitalSignature,keyEncipherment" \
    -addext "extendedKeyUsage=$logon,clientAuth" \
    -addext "subjectAltName=otherName:$upn;UTF8:$account" 2>/dev/null
  openssl rsa -in "$key" -outform MSBLOB -out "$name.key" 2>/dev/null
  rm -f "$key"
}

make_card jdoe jdoe@corp.example.com
make_card asmith asmith@corp.example.com
