#!/usr/bin/env bash
# jansson for the musl builds, from Debian's own source package of the
# version the glibc builds link (the host's libjansson-dev), built with the
# musl toolchain file of TRIPLET and installed into a cache outside the work
# tree; prints the installed prefix. The cache is keyed by the version and
# the SHA-256 of the source package's .dsc (which names the hashes of its
# tarballs), and each build within it by the compiler's and musl's versions.
#
#   toolchains/musl-jansson.sh TRIPLET CFLAGS    TRIPLET: the musl toolchain file's name
#
# env: MEMSENSE_MUSL_CACHE (default $XDG_CACHE_HOME/memsense-musl,
# /var/cache/memsense-musl for root, else ~/.cache/memsense-musl)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
[ $# -eq 2 ] || { echo "usage: toolchains/musl-jansson.sh TRIPLET CFLAGS" >&2; exit 2; }
triplet=$1 cflags=$2

cache=$("$top/scripts/cache-dir.sh" musl)

# The source version: a binary-only upload's +bN is not in the source's.
version=$(dpkg-query -W -f='${source:Version}' "libjansson-dev:$(dpkg --print-architecture)")
src_dir=$cache/source/jansson_${version//:/%}

"$top/scripts/apt-source.sh" unpack --origin libjansson-dev "jansson=$version" "$src_dir"
dsc_sum=$(cat "$src_dir"/jansson_*.dsc | sha256sum)
dsc_sum=${dsc_sum%% *}

toolchain=$top/toolchains/cmake/$triplet.cmake
[ -f "$toolchain" ] || { echo "musl-jansson.sh: no $toolchain" >&2; exit 1; }
# What else makes the archive: the compiler, musl, the flags and the recipe.
gnu=$(sed -n 's/^set(MEMSENSE_TRIPLET \(.*\))$/\1/p' "$toolchain")
musl=$(dpkg-query -W -f='${Version}' "musl-dev:$(sed -n 's/^set(MEMSENSE_MUSL_ARCH \(.*\))$/\1/p' "$toolchain")")
build_key=$( { "$gnu-gcc" --version | sed -n 1p; echo "$musl"; echo "$cflags"; cat "$toolchain" "$top/toolchains/cmake/musl.cmake" "$top/toolchains/musl-jansson.sh"; } | sha256sum)
prefix=$cache/jansson_${version//:/%}_${dsc_sum:0:16}/$triplet-${build_key:0:16}
if [ -f "$prefix/lib/libjansson.a" ] && [ -f "$prefix/lib/pkgconfig/jansson.pc" ]; then
  echo "$prefix"
  exit 0
fi

echo "Building jansson $version for $triplet into $prefix" >&2
work=$(mktemp -d "$cache/.build.XXXXXX")
trap 'rm -rf "$work"' EXIT
# jansson's CMakeLists asks for an old CMake that CMake 4 no longer takes
# without a minimum policy version; older CMakes ignore the variable.
# CFLAGS, not CMAKE_C_FLAGS, which would replace the toolchain's own.
# Neither the cache's place nor the build directory's is in the archive.
# musl's decimal point is "." in every locale: jansson's own conversion
# through localeconv() would change nothing, and its table of pointers would
# be relocated at every start of the static-pie file.
CFLAGS="$cflags -ffile-prefix-map=$src_dir/tree=jansson -ffile-prefix-map=$work=jansson-build" \
  cmake -S "$src_dir/tree" -B "$work" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_POLICY_VERSION_MINIMUM=3.5 -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DJANSSON_BUILD_SHARED_LIBS=OFF -DJANSSON_BUILD_DOCS=OFF -DJANSSON_EXAMPLES=OFF \
  -DJANSSON_WITHOUT_TESTS=ON -DHAVE_LOCALECONV=OFF >"$work/configure.log" || { cat "$work/configure.log" >&2; exit 1; }
env -u MAKEFLAGS -u MAKELEVEL -u MFLAGS cmake --build "$work" -j "${JOBS:-$(nproc 2>/dev/null || echo 2)}" >"$work/build.log" ||
  { cat "$work/build.log" >&2; exit 1; }
# Installed beside the prefix and moved into place whole, so that a build
# running at the same time sees all of it or nothing.
staged=$work/staged
cmake --install "$work" --prefix "$staged" >/dev/null
mkdir -p "$(dirname "$prefix")"
mv -T "$staged" "$prefix.$$"
mv -T "$prefix.$$" "$prefix" 2>/dev/null || rm -rf "$prefix.$$"
echo "$prefix"
