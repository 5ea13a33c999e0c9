#!/usr/bin/env bash
# Installs, from Debian's packages, what the fuzz build needs beyond scripts/deps.sh: clang 19
# (clang 16 cannot use std::expected with this libstdc++) and its libFuzzer and sanitizer
# runtimes. CI does not fuzz and does not run this.
set -euo pipefail
packages=(clang-19 libclang-rt-19-dev)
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
