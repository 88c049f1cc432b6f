#!/usr/bin/env bash
# The virtual printer fed by ESC/POS encoders from npm. Installs the pinned packages of
# tests/npm with `npm ci` into WORKDIR (again only when the lock file changed), then runs
# check.mjs there in an empty environment.
#   npm-encoders.sh SOURCEDIR WORKDIR PRINTER
set -uo pipefail
src=$1 work=$2 printer=$3

for tool in node npm; do
  command -v "$tool" >/dev/null ||
    { echo "npm-encoders: $tool is missing: run scripts/install-deps" >&2; exit 1; }
done
mkdir -p "$work/out" || exit 1
cp "$src"/package.json "$src"/package-lock.json "$src"/*.mjs "$work"/ || exit 1

# npm keeps its cache under HOME, which an empty environment lacks: keep it in the build tree.
export npm_config_cache=$work/.npm-cache
export HOME=${HOME:-$work}

stamp=$work/node_modules/.installed-lock.json
if ! cmp -s "$work/package-lock.json" "$stamp"; then
  # The one step that needs the network: the npm registry, as npm is set up for the caller.
  if ! (cd "$work" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error); then
    echo "npm-encoders: 'npm ci' in $work failed: the npm registry must be reachable to" \
         "install the encoders pinned in tests/npm/package-lock.json" >&2
    exit 1
  fi
  cp "$work/package-lock.json" "$stamp" || exit 1
fi

cd "$work" || exit 1
exec env -i PATH="$PATH" ${LSAN_OPTIONS:+LSAN_OPTIONS="$LSAN_OPTIONS"} \
  node check.mjs "$printer" "$work/out"
