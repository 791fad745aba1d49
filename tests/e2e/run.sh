#!/usr/bin/env bash
# Runs the client suites: checks that Node.js and the pinned packages (the
# openai client as "openai", 6.x, and "openai7", 7.x; the Vercel AI SDK's
# "ai" and "@ai-sdk/openai" with "zod") are installed (scripts/install-deps
# installs them), then runs the tests.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
if ! command -v node >/dev/null 2>&1; then
  echo "e2e: node is not installed; install Node.js 20 or later to run the openai client suite" >&2
  exit 1
fi
for pkg in openai openai7 ai @ai-sdk/openai zod; do
  if [ ! -f "$here/node_modules/$pkg/package.json" ]; then
    echo "e2e: the $pkg package is missing from $here/node_modules; run scripts/install-deps (npm ci)" >&2
    exit 1
  fi
done
exec node --test --test-reporter=spec "$here/openai_client.test.mjs" "$here/ai_sdk.test.mjs"
