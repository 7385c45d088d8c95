#!/bin/sh
# dependency update-cache of eight dependencies (four git repositories behind
# git http-backend with basic credentials, four CRD URLs from a local HTTP
# server) in one project, side by side with the same eight updated one by one:
# eight projects of one dependency each, updated in turn. Every run generates
# the bindings of all four languages (the KCL and Python ones through stand-in
# tool images in a Docker daemon of the script's own).
# Usage: run.sh VELMORA DEPENDENCY_BENCH WORKDIR
set -eu
velmora=$1 bench=$2 work=$3
rm -rf "$work/srv" "$work/repo" "$work/projects" "$work/stderr.log"
mkdir -p "$work/srv/files/crds" "$work/srv/git" "$work/projects"

crd() { # GROUP KIND
  plural=$(echo "$2" | tr 'A-Z' 'a-z')s
  cat <<YAML
apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata:
  name: $plural.$1
spec:
  group: $1
  names:
    kind: $2
    listKind: $2List
    plural: $plural
  scope: Cluster
  versions:
  - name: v1
    served: true
    storage: true
    schema:
      openAPIV3Schema:
        type: object
        properties:
          spec:
            type: object
            properties:
              region:
                type: string
              size:
                type: integer
YAML
}

for i in 1 2 3 4; do
  git init -q -b main "$work/repo$i"
  mkdir -p "$work/repo$i/crds"
  for k in A B C; do crd "git$i.example.org" "Thing$k" > "$work/repo$i/crds/thing$k.yaml"; done
  git -C "$work/repo$i" add -A
  git -C "$work/repo$i" -c user.name=bench -c user.email=bench@example.org commit -q -m crds
  git clone -q --bare "$work/repo$i" "$work/srv/git/crds$i.git"
  rm -rf "$work/repo$i"
  crd "url$i.example.org" "Gadget$i" > "$work/srv/files/crds/gadget$i.yaml"
done

. "$(dirname "$0")/../dockerd.sh"
. "$(dirname "$0")/../servers.sh"
at_exit 'rm -rf "$work/srv" "$work/projects" "$work/serve.url"'
start_servers "$bench" "$work/srv" "$work"

start_dockerd
export HOME="$dockerd_dir/home" VELMORA_VPKG_CACHE="$dockerd_dir/cache"
export VELMORA_GIT_USERNAME=alice VELMORA_GIT_TOKEN=s3cret
mkdir -p "$HOME"
"$bench" images

header='apiVersion: dev.velmora.io/v1alpha1
kind: Project
metadata:
  name: bench
spec:
  repository: registry.example.com/bench/demo
  dependencies:'
git_dep() { printf '  - type: crd\n    git:\n      repository: %s\n      ref: main\n      path: crds\n' "${git_base%/}/crds$1.git"; }
url_dep() { printf '  - type: crd\n    http:\n      url: %s\n' "$base/files/crds/gadget$1.yaml"; }

mkdir -p "$work/projects/all"
{ echo "$header"; for i in 1 2 3 4; do git_dep $i; url_dep $i; done; } > "$work/projects/all/velmora-project.yaml"
one_by_one=
for i in 1 2 3 4; do
  for kind in git url; do
    p="$work/projects/$kind$i"
    mkdir -p "$p"
    { echo "$header"; ${kind}_dep $i; } > "$p/velmora-project.yaml"
    one_by_one="$one_by_one '$velmora' dependency update-cache -f '$p/velmora-project.yaml' &&"
  done
done
one_by_one="${one_by_one% &&}"

# Each run starts from no generated bindings, so every run does the whole work.
"$velmora" dependency update-cache -f "$work/projects/all/velmora-project.yaml" 2>/dev/null
[ "$(ls "$work/projects/all/schemas/json" | grep -c -e Thing -e Gadget)" -ge 16 ]
hyperfine --warmup 1 --runs 5 --export-markdown "$work/update-cache.md" \
  --prepare "rm -rf $work/projects/*/schemas" \
  -n 'velmora dependency update-cache (8 at once)' \
  "'$velmora' dependency update-cache -f '$work/projects/all/velmora-project.yaml' 2>>'$work/stderr.log'" \
  -n 'the same 8 updated one by one' "{ $one_by_one; } 2>>'$work/stderr.log'"
[ -z "$(docker ps -aq)" ]
