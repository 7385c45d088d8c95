#!/bin/sh
# The CA and the registry certificate (two RSA-2048 keys, the same subject,
# usages and names), made by our generator and by the openssl command line,
# side by side; both results are checked with openssl verify first.
#   run.sh GENERATE WORKDIR
set -eu
ours=$1 dir=$2
command -v hyperfine >/dev/null || { echo "needs hyperfine" >&2; exit 2; }
command -v openssl >/dev/null || { echo "needs openssl" >&2; exit 2; }
mkdir -p "$dir/ours" "$dir/openssl"
# The openssl command refuses a country name of more than two letters, which
# X.509 allows and the generated certificates carry; it gets "EA" instead.
subj="/C=EA/ST=Earth/L=Earth/O=Velmora/CN=Velmora CLI"
cat > "$dir/ext.cnf" <<CNF
[req]
distinguished_name=dn
[dn]
[ca]
basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash
subjectAltName=DNS:velmora-ca
[server]
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment,dataEncipherment
extendedKeyUsage=serverAuth
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid:always
subjectAltName=DNS:velmora-registry
CNF
cat > "$dir/openssl.sh" <<SH
set -e
cd "$dir/openssl"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 3650 -set_serial 2022 \
  -subj "$subj" -config "$dir/ext.cnf" -extensions ca 2>"$dir/openssl.err"
openssl req -newkey rsa:2048 -nodes -keyout tls.key -out tls.csr -subj "$subj" -config "$dir/ext.cnf" 2>"$dir/openssl.err"
openssl x509 -req -in tls.csr -CA ca.crt -CAkey ca.key -set_serial 2022 -days 3650 \
  -extfile "$dir/ext.cnf" -extensions server -out tls.crt 2>"$dir/openssl.err"
SH
"$ours" "$dir/ours"
sh "$dir/openssl.sh"
for side in ours openssl; do
  openssl verify -purpose sslserver -verify_hostname velmora-registry -CAfile "$dir/$side/ca.crt" "$dir/$side/tls.crt"
done
hyperfine --warmup 2 --runs 30 \
  -n velmora "$ours $dir/ours" \
  -n openssl "sh $dir/openssl.sh"
