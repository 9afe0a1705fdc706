#!/usr/bin/env bash
# Runs a command on a virtual display of its own, inside a session bus of its own, where the
# accessibility bus starts when the first program asks for it.
set -euo pipefail
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" "$@"
