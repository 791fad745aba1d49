#!/usr/bin/env bash
# Runs the client suites on the pinned Node.js (tests/e2e/node) with the
# pinned packages (the openai client as "openai", 6.x, and "openai7", 7.x; the
# Vercel AI SDK's "ai" and "@ai-sdk/openai" with "zod"), and moves learned
# routes between two gateways through JavaScript and jq; `scripts/install-deps
# --test` (run by `make test`) installs them all.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
node="$here/node/node_modules/.bin/node"
if [ ! -x "$node" ]; then
  echo "e2e: the suites' Node.js is missing from $here/node/node_modules; run scripts/install-deps --test" >&2
  exit 1
fi
for pkg in openai openai7 ai @ai-sdk/openai zod; do
  if [ ! -f "$here/node_modules/$pkg/package.json" ]; then
    echo "e2e: the $pkg package is missing from $here/node_modules; run scripts/install-deps --test" >&2
    exit 1
  fi
done
if ! command -v jq >/dev/null 2>&1; then
  echo "e2e: jq is missing; run scripts/install-deps --test" >&2
  exit 1
fi
exec "$node" --test --test-reporter=spec "$here/openai_client.test.mjs" "$here/ai_sdk.test.mjs" \
  "$here/routes_roundtrip.test.mjs"
