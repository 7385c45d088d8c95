#!/bin/sh
# Installs the npm packages the signature verification tests compare with into
# DIR (see ../npm/install.sh): the signing library with its mock certificate
# authority and transparency log, the library that attaches bundles to images
# in a registry, and an independent verifier.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
exec sh "$here/../npm/install.sh" "$1" sigstore-peers @sigstore/sign@5.1.2 @sigstore/mock@0.13.0 \
  @sigstore/oci@0.7.2 @sigstore/verify@4.1.5 @sigstore/bundle@5.0.1 @sigstore/protobuf-specs@0.5.2
