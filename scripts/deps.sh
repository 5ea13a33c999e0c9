#!/usr/bin/env bash
# Installs, from Debian's packages, whatever of the build and test dependencies is missing.
# The one place where torvel's dependencies are named. Packages given as arguments are wanted
# too (scripts/fuzz.sh adds its compiler).
set -euo pipefail
packages=(
  g++ cmake ninja-build pkg-config lld
  libgtest-dev libgmock-dev
  libabsl-dev libicu-dev rapidjson-dev
  python3 python3-dev python3-pytest
  python3-setuptools python3-wheel python3-venv python3-pip
  "$@"
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi
