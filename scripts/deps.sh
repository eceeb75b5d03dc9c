#!/usr/bin/env bash
# deps.sh -- installs the Debian packages the build, the tests and a local run
# need, when they are missing. Package installs start no services here.
set -euo pipefail

pkgs=(
  # build
  g++ make cmake pkg-config binutils
  libmariadb-dev libcurl4-openssl-dev libssl-dev libarchive-dev libjson-c-dev libbsd-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # fuzz targets; HTTP clients and the reference server of the front-end tests and benchmark
  clang-19 libclang-rt-19-dev curl nginx-light wrk
  # tests: archives of the kinds devices send, made with the real tools
  tar gzip bzip2
  # run time: database server and client tools, bash, openssl
  mariadb-server mariadb-client bash openssl procps
  # run time: the change log's stream sink, and the client its script checks it with
  influxdb curl
  # run time: tunnels (web server, key pairs and their dropbear form, the SSH
  # service the devices connect to, the web server's reload)
  apache2 openssh-client openssh-server dropbear-bin sudo
)

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "deps: installing ${missing[*]}"
if [ "$(id -u)" != 0 ]; then
  echo "deps: missing packages and not root; install them: ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
