#!/usr/bin/env bash
# Installs every Debian package the project needs (build, tests, demo).
# Idempotent and non-interactive; run as root or with sudo available.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git openssl procps python3 tzdata
  clang clang-format libclang-rt-14-dev
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler grpc-proto
  libpq-dev postgresql postgresql-contrib
  libre2-dev nlohmann-json3-dev prometheus-cpp-dev libssl-dev libfmt-dev
  libflatbuffers-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libgoogle-perftools-dev libcpp-httplib-dev google-perftools curl
  stunnel4 microsocks

)
# Node.js runs the interop tests (independent Arrow, gRPC and metrics readers);
# a machine that already has node keeps its own.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
