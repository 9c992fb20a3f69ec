#!/usr/bin/env bash
# Installs the browser test's npm packages (package-lock.json, `npm ci`) into a folder of the build
# tree. Idempotent: does nothing while that folder already holds this lock file's install.
# Never downloads a browser: the test drives Debian's /usr/bin/chromium.
# Usage: npm-ci.sh SOURCE_DIR TARGET_DIR
set -euo pipefail
src="$1"
dst="$2"
command -v npm >/dev/null || { echo "npm-ci: npm is not installed" >&2; exit 1; }
mkdir -p "$dst"
if [[ -f "$dst/node_modules/.glasshand-installed-lock" ]] &&
   cmp -s "$src/package-lock.json" "$dst/node_modules/.glasshand-installed-lock"; then
  exit 0
fi
cp "$src/package.json" "$src/package-lock.json" "$dst/"
cd "$dst"
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --ignore-scripts
cp "$src/package-lock.json" node_modules/.glasshand-installed-lock
