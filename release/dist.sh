#!/usr/bin/env bash
# The release files of the commit checked out, for boards without packages
# (VERSION is release/version.sh's, a release's or a snapshot's):
# the tracked source as memsense-VERSION.tar.gz, the static executables
# memsense-VERSION-linux-{arm64,armhf,riscv64,amd64}-musl (musl's C library:
# the smallest single files, the whole suite passed; toolchains/cross.sh
# ARCH-musl, which builds riscv64 in a trixie root on an older Debian) and
# SHA256SUMS. They are built
# from that commit's source alone, exported into WORK_DIR, and are the same
# bytes wherever and whenever they are built: times come from the commit
# (SOURCE_DATE_EPOCH), build paths are mapped away, and the tar is git's own
# (sorted, owner root, the commit's time) compressed without a name or time.
#
#   release/dist.sh [OUT_DIR [WORK_DIR]]   defaults: dist, build-dist
#     (the build is in a new directory under WORK_DIR, removed after; of
#     OUT_DIR only earlier release files are replaced)
#   release/dist.sh check                  builds it twice, in two directories, and compares
#   env: DIST_ARCHES (default: arm64 armhf riscv64 amd64)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
# DIST_ARCHES (make's ARCH): the files of those alone, for a check that
# leaves one to a run elsewhere.
read -r -a arches <<<"${DIST_ARCHES:-arm64 armhf riscv64 amd64}"
# The C library of the files: toolchains/cross.sh's ARCH suffix.
kind=musl

dist() {
  local out=$1 work=$2 version src arch
  scripts/deps.sh dist
  if ! git diff --quiet HEAD -- 2>/dev/null; then
    echo "dist.sh: uncommitted changes are not in the release files of $(git rev-parse --short HEAD)" >&2
  fi
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct HEAD)
  export SOURCE_DATE_EPOCH
  version=$(release/version.sh)

  mkdir -p "$work" "$out"
  work=$(mktemp -d "$(cd "$work" && pwd)/dist.XXXXXX")
  out=$(cd "$out" && pwd)
  rm -f "$out"/memsense-*.tar.gz "$out"/memsense-*-linux-* "$out/SHA256SUMS"
  src=$work/memsense-$version
  # The tar has no history to derive the version from: it carries it.
  echo "$version" >"$work/.version"
  git archive --format=tar --prefix="memsense-$version/" --add-file="$work/.version" HEAD \
    >"$work/source.tar"
  gzip -n -9 <"$work/source.tar" >"$out/memsense-$version.tar.gz"
  tar -x -C "$work" -f "$work/source.tar"

  # No path of this machine in the executables; CMake takes these at the
  # first configure.
  export CFLAGS="-ffile-prefix-map=$src=." CXXFLAGS="-ffile-prefix-map=$src=."
  local files=()
  for arch in "${arches[@]}"; do
    (cd "$src" && toolchains/cross.sh build "$arch-$kind" && toolchains/cross.sh check-hardening "$arch-$kind") >&2
    install -m 755 "$src/build-$arch-$kind/memsense.stripped" "$out/memsense-$version-linux-$arch-$kind"
    files+=("memsense-$version-linux-$arch-$kind")
  done
  (cd "$out" && sha256sum "memsense-$version.tar.gz" "${files[@]}" >SHA256SUMS)
  rm -rf "$work"
  echo "Release files of $(git rev-parse --short HEAD) in ${out#"$top"/}:"
  (cd "$out" && ls -l --time-style=+ -- *)
}

check() {
  local base=build-dist-check
  rm -rf "$base"
  dist "$base/one/out" "$base/one/work" >/dev/null
  # The second with a jansson of its own for musl, built in another cache.
  MEMSENSE_MUSL_CACHE=$top/$base/musl-cache dist "$base/second-place/out" "$base/second-place/work" >/dev/null
  if ! diff -r "$base/one/out" "$base/second-place/out" >&2; then
    echo "dist.sh: two builds of the release files differ" >&2
    exit 1
  fi
  echo "Release files reproducible: two builds in two directories (and two caches of jansson for musl) gave the same bytes"
  cat "$base/one/out/SHA256SUMS"
  rm -rf "$base"
}

case ${1:-} in
  check) [ $# -eq 1 ] || { echo "usage: release/dist.sh check" >&2; exit 2; }; check ;;
  -*) echo "usage: release/dist.sh [OUT_DIR [WORK_DIR]] | check" >&2; exit 2 ;;
  *) dist "${1:-dist}" "${2:-build-dist}" ;;
esac
