#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing devstatd
# need, those that are missing only. Run as root. Starts no server.
set -euo pipefail

packages=(
  build-essential cmake pkg-config clang libclang-rt-14-dev
  libmariadb-dev librabbitmq-dev libjsoncpp-dev libinih-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  mariadb-server mariadb-client rabbitmq-server amqp-tools
  python3 python3-pika iproute2 iputils-ping tcpdump valgrind procps util-linux
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  printf 'packages: installing %s\n' "${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
