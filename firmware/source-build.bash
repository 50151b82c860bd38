# shellcheck shell=bash
# What the firmware builds from Debian's source packages share (sourced by
# firmware/uboot.sh, firmware/uboot-spl.sh and firmware/tfa.sh): a cache of
# their own that one build holds at a time, the source unpacked there once and
# kept as it came, a key of all that went into a build, so that no stale
# build passes for a fresh one, and only the current build and source kept.
#
#   source_build_cache NAME SOURCE VERSION ORIGIN
#   source_build_cache NAME SOURCE VERSION --suite SUITE
#       sets cache (scripts/cache-dir.sh NAME) and source_dir, where SOURCE
#       at VERSION is unpacked, from the archives the installed ORIGIN came
#       from, or from the Debian release SUITE (scripts/apt-source.sh)
#   source_build_lock       waits for the cache; sets sources, the source
#                           package's files with their sums
#   source_build_key COMPILER FILE...
#       prints the key: the version, the source's files, the sums of FILE...,
#       the first line of COMPILER --version, and the lines on standard input
#   source_build_source     the source unpacked in source_dir (once)
#   source_build_unpack DIR that, copied to DIR
#   source_build_keep RESULT OUT
#       moves the folder RESULT to OUT, then removes every other build of the
#       cache and every other version's source
#
# U-Boot's two builds (uboot.sh, uboot-spl.sh) share these, with make set to
# the array that runs U-Boot's make on the source and its output folder, and
# jobs to its -j:
#
#   uboot_configure OUT DEFCONFIG FRAGMENT...
#       OUT/.config: DEFCONFIG with the FRAGMENTs merged and the local
#       version "+memsense"; fails unless every setting of each fragment (a
#       CONFIG_ line or an "is not set" one) stayed through olddefconfig
#   uboot_make LOG WHAT
#       the build, its output in LOG; when it fails, LOG's last 40 lines
#       and that the U-Boot build WHAT failed

source_build_cache() {
  sb_name=$1 sb_source=$2 sb_version=$3
  if [ "$4" = --suite ]; then sb_where=(--suite "$5"); else sb_where=(--origin "$4"); fi
  cache=$(scripts/cache-dir.sh "$sb_name")
  source_dir=$cache/source/${sb_source}_${sb_version//:/%}
}

source_build_lock() {
  # A second caller waits and then finds the build made. (The source is
  # unpacked whole or not at all, and only other versions' removed.)
  exec 9>"$cache/.lock"
  flock 9
  sources=$(scripts/apt-source.sh uris "${sb_where[@]}" "$sb_source=$sb_version")
}

source_build_key() {
  local compiler
  # Read whole: head leaving early could end the compiler with SIGPIPE.
  compiler=$("$1" --version)
  shift
  {
    echo "$sb_version"
    echo "$sources"
    sha256sum "$@"
    echo "${compiler%%$'\n'*}"
    cat
  } | sha256sum | cut -c1-16
}

source_build_source() {
  scripts/apt-source.sh unpack "${sb_where[@]}" "$sb_source=$sb_version" "$source_dir"
}

source_build_unpack() {
  source_build_source
  cp -a "$source_dir/tree" "$1"
}

source_build_keep() {
  rm -rf "$2"
  mv "$1" "$2"
  find "$cache" -mindepth 1 -maxdepth 1 ! -name "${2##*/}" ! -name source ! -name '.*' -exec rm -rf {} +
  find "$cache/source" -mindepth 1 -maxdepth 1 ! -name "${source_dir##*/}" -exec rm -rf {} +
}

# shellcheck disable=SC2154 # make: the calling script's
uboot_configure() {
  local out=$1 defconfig=$2 line
  shift 2
  "${make[@]}" "$defconfig" >/dev/null
  cat "$@" >>"$out/.config"
  # Debian's build names its revision here; this one says whose it is.
  sed -i 's/^CONFIG_LOCALVERSION=.*/CONFIG_LOCALVERSION="+memsense"/' "$out/.config"
  # (Kconfig says that the fragment overrides the default: it is meant to.)
  "${make[@]}" olddefconfig >/dev/null 2>&1
  while read -r line; do
    grep -qxF "$line" "$out/.config" || die "$defconfig: $line did not stay"
  done <<<"$(grep -hE '^CONFIG_|^# CONFIG_[A-Z0-9_]+ is not set$' "$@")"
}

# shellcheck disable=SC2154 # make and jobs: the calling script's
uboot_make() {
  if ! "${make[@]}" -j "$jobs" >"$1" 2>&1; then
    tail -n 40 "$1" >&2
    die "the U-Boot build $2 failed"
  fi
}
