#!/usr/bin/env bash
# The single static files side by side, per architecture: the musl file's
# stripped size and the instructions of a summary run (start to exit) against
# the plain C yardstick built and linked the same way (musl, static), and
# against the glibc static file. Instructions by callgrind on amd64, as make
# bench counts them, and by qemu-user's own count for arm64 and armhf. The
# goals: each musl file under 100 KB stripped; on amd64 a summary run under
# 10 thousand instructions and within 1.05 of its yardstick. Each missed goal
# is named, and the status is 1 then.
#
#   bench/musl.sh HOST_BUILD [ARCH...]    ARCH: amd64 arm64 armhf (default all)
#
# The builds are in build-ARCH-musl (memsense and bench/yardstick) and
# build-ARCH-static (memsense): make bench-musl makes them.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 1 ] || { echo "usage: bench/musl.sh HOST_BUILD [ARCH...]" >&2; exit 2; }
host=$(cd "$1" && pwd)
shift
arches=("$@")
[ ${#arches[@]} -gt 0 ] || arches=(amd64 arm64 armhf)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# shellcheck source=bench/measure.bash
. "$top/bench/measure.bash"

count() {
  case $1 in
    amd64) instructions "$2" ;;
    arm64) qemu_instructions qemu-aarch64 "$2" ;;
    armhf) qemu_instructions qemu-arm "$2" ;;
  esac
}
stripped_size() {
  local triplet
  case $1 in amd64) triplet=x86_64-linux-gnu ;; arm64) triplet=aarch64-linux-gnu ;; armhf) triplet=arm-linux-gnueabihf ;; esac
  "$triplet-strip" -o "$tmp/stripped" "$2"
  stat -c %s "$tmp/stripped"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

missed=()
printf '%-6s %11s %11s %11s %7s %11s %11s %7s\n' arch "musl bytes" "musl ins" "C ins" "ratio" \
  "glibc bytes" "glibc ins" "ratio"
for arch in "${arches[@]}"; do
  musl=$top/build-$arch-musl glibc=$top/build-$arch-static
  for file in "$musl/memsense" "$musl/bench/yardstick" "$glibc/memsense"; do
    [ -x "$file" ] || { echo "bench/musl.sh: no $file (make bench-musl builds it)" >&2; exit 1; }
  done
  m_size=$(stripped_size "$arch" "$musl/memsense")
  g_size=$(stripped_size "$arch" "$glibc/memsense")
  m_ins=$(count "$arch" "$musl/memsense")
  c_ins=$(count "$arch" "$musl/bench/yardstick")
  g_ins=$(count "$arch" "$glibc/memsense")
  c_ratio=$(ratio "$m_ins" "$c_ins")
  printf '%-6s %11s %11s %11s %7s %11s %11s %7s\n' "$arch" "$m_size" "$m_ins" "$c_ins" "$c_ratio" \
    "$g_size" "$g_ins" "$(ratio "$g_ins" "$m_ins")"
  [ "$m_size" -lt 102400 ] || missed+=("$arch: the musl file is $m_size bytes, not under 100 KB")
  if [ "$arch" = amd64 ]; then
    [ "$m_ins" -lt 10000 ] || missed+=("amd64: $m_ins instructions, not under 10 thousand")
    awk -v r="$c_ratio" 'BEGIN { exit !(r <= 1.05) }' ||
      missed+=("amd64: $c_ratio times its yardstick, above 1.05")
  fi
done
echo "(ratio: musl memsense to its musl yardstick; then the glibc static file to the musl file)"
if [ ${#missed[@]} -gt 0 ]; then
  printf 'goal missed: %s\n' "${missed[@]}"
  exit 1
fi
echo "all goals met"
