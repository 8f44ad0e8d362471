#!/bin/sh
# npm install ws into $1 for the benchmark's Node relay; a failure only skips that relay.
npm install --prefix "$1" --no-audit --no-fund --no-save --fetch-retries=1 \
  --fetch-timeout=20000 ws@8 >"$1/npm.log" 2>&1 ||
  echo "callpulse bench: npm install ws failed (see $1/npm.log); the Node relay will be skipped"
exit 0
