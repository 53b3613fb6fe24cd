#!/usr/bin/env bash
# Installs what the build and the tests need and is not there yet: the Debian
# packages listed in scripts/packages.txt, then the npm test servers pinned
# under tools/. Silent when everything is present.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

missing=()
while read -r line; do
  pkg=${line%%#*}
  pkg=${pkg//[[:space:]]/}
  [ -n "$pkg" ] || continue
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$pkg")
done < "$here/packages.txt"

if [ ${#missing[@]} -gt 0 ]; then
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Dear ImGui from Debian's own source package, which CMake builds with 32-bit
# characters (IMGUI_USE_WCHAR32): Debian's prebuilt libimgui keeps 16-bit
# ones, which turn every character outside the Basic Multilingual Plane
# (emoji, mathematical letters) into U+FFFD. The source is fetched with the
# ordinary apt client, from a deb-src entry for the suite the system runs,
# into build/deps/imgui.
imgui_dir="$here/../build/deps/imgui"
if [ ! -f "$imgui_dir/imgui.cpp" ]; then
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  if ! apt-cache showsrc imgui 2>/dev/null | grep -q '^Package: imgui'; then
    suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
    echo "adding a deb-src entry for $suite"
    printf '%s\n' "Types: deb-src" "URIs: http://deb.debian.org/debian" "Suites: $suite" "Components: main" \
      "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg" |
      "${sudo[@]}" tee /etc/apt/sources.list.d/debian-src.sources >/dev/null
    "${sudo[@]}" apt-get update -qq
  fi
  fetch=$(mktemp -d)
  (cd "$fetch" && apt-get source --download-only -qq imgui >/dev/null 2>&1) || {
    echo "could not fetch Debian's imgui source package" >&2
    rm -rf "$fetch"
    exit 1
  }
  rm -rf "$imgui_dir" && mkdir -p "$imgui_dir"
  tar -xf "$fetch"/imgui_*.orig.tar.* -C "$imgui_dir" --strip-components=1
  rm -rf "$fetch"
fi

# npm packages: each tools/<name> with a package-lock.json is installed into
# its own node_modules, again whenever the lock file changed since (the
# object-store tests start the S3-compatible server in tools/s3rver; the
# duckdb program in tools/duckdb is built on the DuckDB library from npm; the
# console's Python tests and benchmark serve the browser runtime from
# tools/pyodide; the document store's differential checks its filters against
# MongoDB's query rules from tools/mingo).
for dir in "$here"/../tools/*/; do
  [ -f "$dir/package-lock.json" ] || continue
  installed="$dir/node_modules/.package-lock.json"
  if [ ! -f "$installed" ] || [ "$dir/package-lock.json" -nt "$installed" ]; then
    (cd "$dir" && npm ci --silent --no-audit --no-fund)
  fi
done
