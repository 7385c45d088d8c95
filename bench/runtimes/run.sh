#!/bin/sh
# Starts 1, 3 and 8 function runtimes of the test function's image and stops
# and removes them, through the function runtimes and with the docker CLI
# (docker run -d -p 127.0.0.1::9443, docker port, docker stop, docker rm),
# against a daemon of the script's own.
# Usage: run.sh RUNTIMES_BENCH TEST_FUNCTION WORKDIR
set -eu
bench=$1 function=$2 work=$3
mkdir -p "$work"
image=images.velmora.test/function:1

. "$(dirname "$0")/../dockerd.sh"
start_dockerd

"$bench" prepare "$work/rootfs.tar" "$function"
docker import -c 'ENTRYPOINT ["/bin/function"]' -c 'EXPOSE 9443/tcp' "$work/rootfs.tar" "$image" \
  > /dev/null

# The docker CLI: start each, read its published port, then stop and remove all.
# Its errors go to peer.err, as hyperfine hides them.
cat > "$work/peer.sh" <<PEER
#!/bin/sh
set -eu
exec 2>> "$work/peer.err"
ids=""
for i in \$(seq 1 \$1); do
  id=\$(docker run -d -p 127.0.0.1::9443 $image --insecure)
  docker port "\$id" 9443/tcp
  ids="\$ids \$id"
done
docker stop \$ids > /dev/null
docker rm \$ids > /dev/null
PEER
chmod +x "$work/peer.sh"

for n in ${RUNTIMES_COUNTS:-1 3 8}; do
  hyperfine --warmup 2 --runs 10 --export-markdown "$work/runtimes-$n.md" \
    -n "velmora runtimes x$n" "'$bench' run $n $image > /dev/null" \
    -n "docker CLI x$n" "'$work/peer.sh' $n > /dev/null"
done
# Both left no container behind.
[ -z "$(docker ps -aq)" ]
