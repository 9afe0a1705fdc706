#!/usr/bin/env bash
# Each library may include and link only the libraries below it: no include or link runs upward.
set -euo pipefail
cd "$(dirname "$0")/../.."
python3 scripts/check-layers.py .
