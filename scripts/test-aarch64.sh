#!/usr/bin/env bash
# Builds kelvano for aarch64 and tests it in a Debian bookworm arm64 root run under qemu-user
# emulation: first the bit-identity check of all 26 functions against the recorded x86-64 results
# (tests/bit_identity.py) with the NEON target and with the baseline one, then pytest on the files
# named below (or on the arguments given).
#
#   sudo scripts/test-aarch64.sh                     # bit identity + the default test files
#   sudo scripts/test-aarch64.sh tests/              # bit identity + the whole suite (slow)
#   sudo scripts/test-aarch64.sh --bits-only         # bit identity alone (what CI runs)
#
# Every instruction in the root runs emulated, many times slower than natively and unevenly so:
# TIMINGS UNDER EMULATION MEAN NOTHING about the speed of kelvano on a real ARM machine.
#
# Needs root (debootstrap, chroot, binfmt_misc) and Debian's apt; installs debootstrap,
# qemu-user-static and g++-aarch64-linux-gnu when they are missing. The root's packages are
# unpacked, not configured (see unpack_base). The module is cross-compiled on the host with
# Debian's aarch64 GCC against the root's Python and NumPy headers (compiling inside the emulated
# root takes many times longer). The root, with NumPy and pytest for aarch64
# installed into it from PyPI by the host's pip, is kept in $KELVANO_AARCH64_CACHE (default
# /var/cache/kelvano-aarch64) and reused by later runs; delete that directory to start from nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

# The files run by default: every kernel family, the parallel twins, the directions and the forced
# targets; not the argument checks, fuzzing, leak and extreme-size tests, whose subject does not
# depend on the architecture and which take long under emulation.
DEFAULT_TESTS=(tests/test_points.py tests/test_derivative.py tests/test_graphs.py tests/test_channels.py
  tests/test_counts.py tests/test_grid_heights.py tests/test_directions.py tests/test_random_source.py
  tests/test_parallel.py tests/test_targets.py)
SUITE=bookworm
# The root's packages: the interpreter, the runtime libraries of the module, and the interpreter's
# headers for the cross build. NumPy, pytest and the rest come from PyPI (TEST_REQUIREMENTS).
ROOT_PACKAGES=python3,libpython3.11-dev,libgomp1,libstdc++6
ROOT_PYTHON=3.11
# pip does not widen a manylinux platform to older ones: name every one the root's glibc (2.36) runs.
WHEEL_PLATFORMS=(--platform manylinux_2_28_aarch64 --platform manylinux2014_aarch64 --platform linux_aarch64)
TEST_REQUIREMENTS=(numpy pytest hypothesis threadpoolctl)
CACHE=${KELVANO_AARCH64_CACHE:-/var/cache/kelvano-aarch64}

bits_only=0
if [[ ${1:-} == --bits-only ]]; then bits_only=1; shift; fi
tests=("$@")
[[ ${#tests[@]} -gt 0 ]] || tests=("${DEFAULT_TESTS[@]}")

say() { printf '[test-aarch64 %s] %s\n' "$(date -u +%T)" "$*"; }
die() { say "error: $*" >&2; exit 1; }
[[ $EUID -eq 0 ]] || die "needs root (debootstrap, chroot and binfmt_misc)"
started=$SECONDS

host_tools() {
  local missing=()
  command -v debootstrap >/dev/null || missing+=(debootstrap)
  command -v qemu-aarch64-static >/dev/null || missing+=(qemu-user-static)
  command -v aarch64-linux-gnu-g++ >/dev/null || missing+=(g++-aarch64-linux-gnu)
  [[ ${#missing[@]} -eq 0 ]] && return
  say "installing ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
}

# The kernel runs aarch64 programs through qemu once a binfmt_misc handler is registered. The F
# flag makes the kernel open the emulator now, so that it also serves programs inside the chroot.
binfmt_handler() {
  local dir=/proc/sys/fs/binfmt_misc
  [[ -e $dir/register ]] || mount -t binfmt_misc binfmt_misc "$dir"
  if [[ ! -e $dir/qemu-aarch64 ]]; then
    say "registering the qemu-aarch64 binfmt handler"
    local line
    line=$(cat /usr/lib/binfmt.d/qemu-aarch64.conf)
    [[ ${line##*:} == *F* ]] || line+=F
    echo "$line" >"$dir/register"
  fi
  grep -q '^flags:.*F' "$dir/qemu-aarch64" ||
    die "the registered qemu-aarch64 handler lacks the F flag; remove it (echo -1 > $dir/qemu-aarch64) and rerun"
}

# Debian's own mirror, as the host's apt is configured.
mirror() {
  apt-get indextargets --format '$(SITE) $(RELEASE) $(COMPONENT)' 'Identifier: Packages' |
    awk -v suite="$SUITE" '$2 == suite && $3 == "main" { print $1; exit }'
}

# Runs a command inside the root, in a private mount namespace, so that the mounts it needs vanish
# with it however it ends. The host's environment stays outside.
in_root() {
  unshare --mount --fork -- sh -c 'mount -t proc proc "$0/proc" && mount --rbind /dev "$0/dev" && exec chroot "$0" "$@"' \
    "$root" env -i PATH=/usr/bin:/bin HOME=/root LANG=C.UTF-8 PYTHONPATH=/opt/kelvano:/opt/test-site "$@"
}

# The root is built in a scratch directory and moved into place once complete, and its stamp
# names what it was built from, so that an interrupted or outdated root is never reused.
make_root() {
  local stamp="$SUITE extracted $ROOT_PACKAGES ${TEST_REQUIREMENTS[*]}"
  if [[ -f $root/.kelvano-root && $(cat "$root/.kelvano-root") == "$stamp" ]]; then
    say "reusing the root in $root"
    return
  fi
  local url fresh=$CACHE/root.partial
  url=$(mirror)
  [[ -n $url ]] || die "no $SUITE main source in the host's apt configuration"
  rm -rf "$fresh" "$root"
  say "debootstrap $SUITE arm64 from $url"
  debootstrap --foreign --arch=arm64 --variant=minbase --include="$ROOT_PACKAGES" "$SUITE" "$fresh" "$url" \
    >"$CACHE/debootstrap.log" 2>&1 || die "debootstrap failed; see $CACHE/debootstrap.log"
  unpack_base "$fresh"
  say "installing ${TEST_REQUIREMENTS[*]} for aarch64 into the root"
  host_pip install --quiet --target "$fresh/opt/test-site" "${WHEEL_PLATFORMS[@]}" --only-binary=:all: \
    --python-version "$ROOT_PYTHON" --implementation cp "${TEST_REQUIREMENTS[@]}"
  echo "$stamp" >"$fresh/.kelvano-root"
  mv "$fresh" "$root"
}

# debootstrap's first stage (--foreign) fetches every package and unpacks the essential ones on the
# host. Its second stage would unpack them all again and configure them with emulated programs,
# which takes ten minutes and more here; the tests need only the packages' files, so the rest are
# unpacked the same way on the host (keeping the merged /usr's symlinks), and the accounts that
# base-passwd would create are copied from its templates.
unpack_base() {
  local package deb
  for package in $(cat "$1/debootstrap/base"); do
    deb=$(awk -v p="$package" '$1 == p { print $2 }' "$1/debootstrap/debpaths")
    dpkg-deb --fsys-tarfile "$1$deb" | tar -x --keep-directory-symlink -C "$1"
  done
  cp "$1/usr/share/base-passwd/passwd.master" "$1/etc/passwd"
  cp "$1/usr/share/base-passwd/group.master" "$1/etc/group"
  rm -rf "$1/debootstrap" "$1"/var/cache/apt/archives/*.deb
}

# A host virtual environment with the build tools; its pip also installs aarch64 wheels into the
# root (pip chooses wheels by the platform it is told, and installs them without running them).
host_venv() {
  python3 -m venv "$work/host"
  host_pip install --quiet --upgrade pip
  host_pip install --quiet scikit-build-core cmake ninja numpy
}
host_pip() { "$work/host/bin/python" -m pip --disable-pip-version-check "$@"; }

cross_build() {
  local numpy_include
  numpy_include=$(ls -d "$root"/opt/test-site/numpy/_core/include)
  say "cross-compiling the wheel with $(aarch64-linux-gnu-g++ --version | head -n1)"
  # Debian's Python.h reaches its pyconfig.h through <aarch64-linux-gnu/python3.11/pyconfig.h>:
  # -idirafter lets the compiler find it in the root without taking anything else from there.
  PATH="$work/host/bin:$PATH" _PYTHON_HOST_PLATFORM=linux-aarch64 host_pip wheel . --quiet --no-deps \
    --no-build-isolation -w "$work/dist" \
    -C build-dir="$work/build" \
    -C cmake.define.CMAKE_SYSTEM_NAME=Linux \
    -C cmake.define.CMAKE_SYSTEM_PROCESSOR=aarch64 \
    -C cmake.define.CMAKE_CXX_COMPILER=aarch64-linux-gnu-g++ \
    -C "cmake.define.CMAKE_CXX_FLAGS=-idirafter $root/usr/include" \
    -C cmake.define.Python_INCLUDE_DIR="$root/usr/include/python$ROOT_PYTHON" \
    -C cmake.define.NUMPY_INCLUDE_DIR="$numpy_include"
  rm -rf "$root/opt/kelvano" "$root/opt/src"
  host_pip install --quiet --no-deps --target "$root/opt/kelvano" "${WHEEL_PLATFORMS[@]}" \
    --only-binary=:all: --python-version "$ROOT_PYTHON" --implementation cp "$work"/dist/kelvano-*.whl
  # The tests and the records they compare with, as in this checkout.
  mkdir -p "$root/opt/src"
  git ls-files -z --cached --others --exclude-standard |
    tar --null -T - -cf - | tar -xf - -C "$root/opt/src"
}

host_tools
binfmt_handler
root=$CACHE/root
# One run at a time per cache: runs share the root and what is installed into it.
mkdir -p "$CACHE"
exec 9>"$CACHE/lock"
flock 9
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
host_venv
make_root
cross_build
say "prepared in $((SECONDS - started)) s; now running under emulation (timings mean nothing)"

in_root sh -c 'cd /opt/src && python3 -c "import kelvano, platform; print(kelvano.__file__, platform.machine())" &&
  python3 tests/bit_identity.py && KELVANO_SIMD=baseline python3 tests/bit_identity.py'
if [[ $bits_only -eq 0 ]]; then
  in_root sh -c 'cd /opt/src && python3 -m pytest -q -p no:cacheprovider "$@"' pytest "${tests[@]}"
fi
say "done in $((SECONDS - started)) s (emulated: timings mean nothing)"
