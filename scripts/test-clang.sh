#!/usr/bin/env bash
# Builds kelvano with Clang 16 and libc++ (the worker pool then being LLVM's OpenMP runtime) into
# a fresh virtual environment and runs the test suite against that build. Installs Debian's
# clang-16, libc++-16-dev, libc++abi-16-dev and libomp-16-dev first where they are missing
# (needs root).
#
#   scripts/test-clang.sh                    # the whole suite
#   scripts/test-clang.sh tests/test_parallel.py -q    # or any pytest arguments
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(clang-16 libc++-16-dev libc++abi-16-dev libomp-16-dev)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi

venv="$(mktemp -d)/venv"
python3 -m venv "$venv"
# shellcheck disable=SC1091
source "$venv/bin/activate"
python -m pip install --quiet --upgrade pip
# The native test programs (tests/native_build.py) follow CXX and CXXFLAGS too.
export CXX=clang++-16 CXXFLAGS="-stdlib=libc++"
pip install --quiet ".[test]"
python - <<'EOF'
import subprocess

import kelvano

linked = subprocess.run(["ldd", kelvano.__file__], capture_output=True, text=True, check=True).stdout
assert "libomp" in linked and "libc++" in linked and "libgomp" not in linked, linked
print("kelvano built with Clang against libc++ and LLVM's OpenMP runtime")
EOF
python -m pytest -p no:cacheprovider "$@"
