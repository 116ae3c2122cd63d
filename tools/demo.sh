#!/usr/bin/env bash
# Builds the module into a virtual environment and runs examples/demo.py with it.
# Extra arguments go to the demo. See tools/_env.sh for PYTHON and TALLOWMERE_CMAKE_DEFINES.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/_env.sh"

tm_setup_venv
tm_build_module

tm_log "running examples/demo.py with $TM_TAG"
tm_run_python examples/demo.py "$@"
