# A throw-away code-signing certificate for the signing tests; source it.
#   make_ca NAME                   a self-signed CA: NAME.pem and its key NAME.key
#   make_signer CA NAME PASSWORD   a code-signing certificate NAME issued by CA, exported with
#                                  its key and CA's certificate as signer.p12 under PASSWORD
make_ca() {
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" -days 2 \
    -subj "/CN=$1" -addext basicConstraints=critical,CA:true \
    -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
}

make_signer() {
  openssl req -newkey rsa:2048 -nodes -keyout signer.key -out signer.csr -subj "/CN=$2" 2>/dev/null
  printf '%s\n' basicConstraints=CA:false keyUsage=critical,digitalSignature \
    extendedKeyUsage=codeSigning >signer.ext
  openssl x509 -req -in signer.csr -CA "$1.pem" -CAkey "$1.key" -CAcreateserial -days 2 \
    -extfile signer.ext -out signer.pem 2>/dev/null
  openssl pkcs12 -export -inkey signer.key -in signer.pem -certfile "$1.pem" -passout "pass:$3" \
    -out signer.p12
}
