#!/bin/sh
# Installs the client package's locked devDependencies (typescript) unless the
# locked version is already there.
set -eu
cd "$(dirname "$0")/../../client"
want=$(node -p 'require("./package-lock.json").packages["node_modules/typescript"].version')
have=$(node -p 'try { require("./node_modules/typescript/package.json").version } catch { "" }')
if [ "$want" = "$have" ]; then
    echo "typescript $have is installed"
    exit 0
fi
exec npm ci --no-audit --no-fund --loglevel=error
