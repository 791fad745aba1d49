#!/usr/bin/env bash
# Runs the client suite: checks that Node.js and the pinned openai package are
# installed (scripts/install-deps installs the package), then runs the tests.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
if ! command -v node >/dev/null 2>&1; then
  echo "e2e: node is not installed; install Node.js 20 or later to run the openai client suite" >&2
  exit 1
fi
if [ ! -f "$here/node_modules/openai/package.json" ]; then
  echo "e2e: the openai package is missing from $here/node_modules; run scripts/install-deps (npm ci)" >&2
  exit 1
fi
exec node --test --test-reporter=spec "$here/openai_client.test.mjs"
