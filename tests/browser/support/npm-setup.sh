#!/bin/sh
# Installs the locked npm packages of the browser tests unless the locked
# playwright-core is already there. Browsers are never downloaded: the tests
# run Debian's chromium and firefox-esr.
set -eu
cd "$(dirname "$0")/.."
want=$(node -p 'require("./package-lock.json").packages["node_modules/playwright-core"].version')
have=$(node -p 'try { require("./node_modules/playwright-core/package.json").version } catch { "" }')
if [ "$want" = "$have" ]; then
    echo "playwright-core $have is installed"
    exit 0
fi
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 exec npm ci --no-audit --no-fund --loglevel=error
