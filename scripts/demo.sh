#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs the tool.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh release
build/Updater --help
