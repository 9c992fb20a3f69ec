#!/usr/bin/env bash
# Installs the node packages of the script checks into DEST (a build folder) with `npm ci`.
# Idempotent and offline-tolerant: nothing is fetched when DEST already holds the packages of the
# committed package-lock.json.
set -euo pipefail
src="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
dest="${1:?usage: npm_setup.sh DEST}"
mkdir -p "$dest"

stamp="$dest/node_modules/.glasshand-lock"
wanted="$(cat "$src/package.json" "$src/package-lock.json" "$src/.npmrc" | sha256sum | cut -d' ' -f1)"
if [[ -f "$stamp" && "$(cat "$stamp")" == "$wanted" ]]; then
  exit 0
fi

cp "$src/package.json" "$src/package-lock.json" "$src/.npmrc" "$dest/"
cd "$dest"
# Several builds may share the machine's npm cache; --prefer-offline uses it before the registry.
npm ci --prefer-offline --no-audit --no-fund --ignore-scripts --loglevel=error
echo "$wanted" > "$stamp"
