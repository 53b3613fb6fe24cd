#!/usr/bin/env bash
# Installs the Debian packages listed in scripts/packages.txt that are not
# installed yet. Silent when everything is present.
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
# --- npm test servers -------------------------------------------------------
# The object-store tests start the S3-compatible server pinned in
# tools/s3rver; install it once (quiet when already there).
s3rver_dir="$here/../tools/s3rver"
if [ -f "$s3rver_dir/package-lock.json" ] && [ ! -d "$s3rver_dir/node_modules" ]; then
  (cd "$s3rver_dir" && npm ci --silent --no-audit --no-fund)
fi
# --- end npm test servers ---------------------------------------------------

[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
