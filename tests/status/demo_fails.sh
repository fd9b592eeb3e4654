#!/usr/bin/env bash
# The demo ends with a failure, not a success, when a step goes wrong: here the daemon
# ends at once. Takes the build folder whose qvcachectl to use.
set -uo pipefail
build="$1"
fake="$(mktemp -d "${TMPDIR:-/tmp}/qv-demo-fails-XXXXXX")"
trap 'rm -rf "$fake"' EXIT
mkdir -p "$fake/daemon" "$fake/tools/qvcachectl"
printf '#!/bin/sh\necho "fake daemon: no deployment" >&2\nexit 78\n' >"$fake/daemon/com.quorvane.cacheDaemon"
chmod +x "$fake/daemon/com.quorvane.cacheDaemon"
ln -s "$build/tools/qvcachectl/qvcachectl" "$fake/tools/qvcachectl/qvcachectl"
out="$(QV_BUILD_DIR="$fake" bash "$(dirname "$0")/../../scripts/demo" --short --no-build 2>&1)"
status=$?
if [ "$status" = 0 ]; then
  printf '%s\n' "$out"
  echo "the demo succeeded with a daemon that ends at once"
  exit 1
fi
if ! grep -q "demo: FAILED: pid [0-9]* ended while waiting for the control socket" <<<"$out"; then
  printf '%s\n' "$out"
  echo "the demo failed without naming the step"
  exit 1
fi
echo "the demo failed as it should (status $status)"
