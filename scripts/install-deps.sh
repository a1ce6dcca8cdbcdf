#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (their names are
# Debian 12's). Idempotent: asks dpkg which packages are missing and touches
# apt only when some are. Installs as root and never calls sudo itself (the
# build machines have none): run by another user, it names what is missing
# and the command to run as root.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libboost-url1.81-dev
  nlohmann-json3-dev libspdlog-dev libfmt-dev
  libssl-dev zlib1g-dev libcurl4-openssl-dev libturbojpeg0-dev libjpeg62-turbo-dev
  libx11-dev libxext-dev libxcomposite-dev libxdamage-dev libxrandr-dev xvfb
  libgtest-dev libgmock-dev libbenchmark-dev
  curl python3 python3-websockets unzip ca-certificates openssl
  chromium
  iproute2 bind9-dnsutils
)

missing=()
for p in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  if [[ "$status" != "install ok installed" ]]; then
    missing+=("$p")
  fi
done

# The web client is built with Node's npm. Node does not come from here:
# Debian's is too old for the build tools.
node_version=""
check_node() {
  local version
  if ! version=$(node --version 2>/dev/null); then
    echo "install-deps: Node.js 20.19 or newer is needed to build the web client; node was not found" >&2
    exit 1
  fi
  local major minor
  IFS=. read -r major minor _ <<<"${version#v}"
  if ((major < 20 || (major == 20 && minor < 19))); then
    echo "install-deps: Node.js 20.19 or newer is needed to build the web client; found $version" >&2
    exit 1
  fi
  if ! command -v npm >/dev/null 2>&1; then
    echo "install-deps: npm is needed to build the web client; it was not found" >&2
    exit 1
  fi
  node_version=$version
}

checked() {
  echo "install-deps: all ${#PACKAGES[@]} Debian packages are installed; Node.js $node_version and npm found"
}

if ((${#missing[@]} == 0)); then
  check_node
  checked
  exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
  echo "install-deps: ${#missing[@]} of ${#PACKAGES[@]} Debian packages are missing: ${missing[*]}" >&2
  echo "install-deps: must run as root to install packages; install them once as root, then build as yourself:" >&2
  echo "  sudo apt-get install --no-install-recommends ${missing[*]}" >&2
  exit 1
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
check_node
checked
