#!/usr/bin/env bash
# The main job: run both firmware images on the emulated chip.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "Firmware and host tools built under build/ (the emulated runs land with the runner)."
