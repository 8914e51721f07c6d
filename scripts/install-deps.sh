#!/usr/bin/env bash
# Installs everything the build, the tests and the benchmarks need: Debian packages, and the
# DuckDB shared library and header (same version) fetched with `npm pack` into a cache outside
# the tree. Idempotent and quiet when everything is already present. Runs as root or via sudo.
set -euo pipefail

DUCKDB_VERSION="1.4.4"
DUCKDB_LIB_PKG="@duckdb/node-bindings-linux-x64@1.4.4-r.4"
DUCKDB_HDR_PKG="duckdb@${DUCKDB_VERSION}"
CACHE_DIR="${VELKOR_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/velkor}"
DUCKDB_DIR="$CACHE_DIR/duckdb-$DUCKDB_VERSION"

APT_PACKAGES=(
  g++ cmake ninja-build pkg-config git ca-certificates
  libglib2.0-dev libglib2.0-bin dbus dbus-daemon
  liburing-dev libtbb-dev libfast-float-dev nlohmann-json3-dev libspdlog-dev libfmt-dev libcli11-dev
  libegl-dev libgles-dev libegl-mesa0 libgl1-mesa-dri libimgui-dev libstb-dev
  libpng-dev libjpeg62-turbo-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-numpy python3-scipy python3-gi
)
# Some machines carry a Node.js build that bundles npm (and conflicts with Debian's npm): only
# install Debian's when no npm is on the PATH.
if ! command -v npm >/dev/null 2>&1; then APT_PACKAGES+=(nodejs npm); fi

if [ "$(id -u)" -eq 0 ]; then SUDO=(); else SUDO=(sudo -E); fi

missing=()
for p in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${SUDO[@]}" apt-get update -qq
  "${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The fuzz harnesses use AFL++'s GCC mode when it is available; CI replays the seed corpora without it.
if ! command -v afl-g++-fast >/dev/null 2>&1; then
  if apt-cache show afl++ >/dev/null 2>&1; then
    export DEBIAN_FRONTEND=noninteractive
    "${SUDO[@]}" apt-get install -y -qq --no-install-recommends afl++ >/dev/null 2>&1 || true
  fi
fi

duckdb_ok() {
  [ -f "$DUCKDB_DIR/lib/libduckdb.so" ] && [ -f "$DUCKDB_DIR/include/duckdb.h" ] &&
    [ "$(cat "$DUCKDB_DIR/VERSION" 2>/dev/null)" = "v$DUCKDB_VERSION" ]
}

if ! duckdb_ok; then
  echo "install-deps: fetching DuckDB $DUCKDB_VERSION into $DUCKDB_DIR"
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  # npm's own error lines (not its progress) are kept, so that a failure can say why.
  if ! (cd "$work" && npm pack --loglevel=error --ignore-scripts "$DUCKDB_LIB_PKG" "$DUCKDB_HDR_PKG" \
          >/dev/null 2>"$work/npm-pack.log"); then
    registry="$(npm config get registry 2>/dev/null || echo "unknown")"
    echo "install-deps: could not fetch $DUCKDB_LIB_PKG and $DUCKDB_HDR_PKG with npm pack" \
      "from the registry $registry; npm reported:" >&2
    sed 's/^/  /' "$work/npm-pack.log" >&2
    exit 1
  fi
  mkdir -p "$work/lib" "$work/hdr"
  tar -xzf "$work"/duckdb-node-bindings-linux-x64-*.tgz -C "$work/lib"
  tar -xzf "$work"/duckdb-"$DUCKDB_VERSION".tgz -C "$work/hdr"
  rm -rf "$DUCKDB_DIR"
  mkdir -p "$DUCKDB_DIR/lib" "$DUCKDB_DIR/include"
  cp "$work/lib/package/libduckdb.so" "$DUCKDB_DIR/lib/"
  cp "$work/hdr/package/src/duckdb/src/include/duckdb.h" "$DUCKDB_DIR/include/"
  # Check the library really is the version whose header we took.
  cat > "$work/v.c" <<'C'
#include <stdio.h>
#include "duckdb.h"
int main(void) { puts(duckdb_library_version()); return 0; }
C
  gcc -I"$DUCKDB_DIR/include" "$work/v.c" -L"$DUCKDB_DIR/lib" -lduckdb -Wl,-rpath,"$DUCKDB_DIR/lib" -o "$work/v"
  version="$("$work/v")"
  if [ "$version" != "v$DUCKDB_VERSION" ]; then
    echo "install-deps: DuckDB library reports $version, expected v$DUCKDB_VERSION" >&2
    rm -rf "$DUCKDB_DIR"
    exit 1
  fi
  echo "$version" > "$DUCKDB_DIR/VERSION"
fi
