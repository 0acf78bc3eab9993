#!/usr/bin/env bash
# Installs every Debian package the launcher, its tests and its benchmarks need.
# Idempotent: packages already present are left as they are, and nothing is
# downloaded when everything is installed.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build pkg-config ccache git
  # core libraries
  zlib1g-dev libdeflate-dev libzstd-dev libbrotli-dev libcurl4-openssl-dev libssl-dev
  libasio-dev nlohmann-json3-dev libpugixml-dev libfmt-dev
  libzip-dev zipcmp zipmerge ziptool
  # user interface
  qt6-base-dev qt6-declarative-dev qt6-declarative-dev-tools qt6-qpa-plugins libgl-dev
  qml6-module-qtqml qml6-module-qtqml-models qml6-module-qtqml-workerscript
  qml6-module-qtquick qml6-module-qtquick-window qml6-module-qtquick-layouts
  qml6-module-qtquick-templates qml6-module-qtquick-controls qml6-module-qtquick-dialogs
  qml6-module-qt-labs-folderlistmodel
  # fonts: Inter, CJK, and the stand-ins of the skin's two families (Linux Biolinum, Linux Libertine)
  fonts-inter fonts-wqy-microhei fonts-linuxlibertine
  # tests and benchmarks (baselines: openssl, zstd, curl, pigz, jq)
  libgtest-dev libgmock-dev libbenchmark-dev
  openssl zstd curl pigz jq
  # the latency case of the download benchmark (ip, tc in a network namespace)
  iproute2
  # test origins: a real nginx over HTTPS (started by the tests themselves)
  nginx-light
  # the demo's client runner finds the system's program loader with readelf
  binutils
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
