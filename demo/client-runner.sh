#!/bin/sh
# The demo's runner for the game client. Release files carry no permission bits, so the client
# program is not executable as installed: the system's program loader (the one this shell runs
# under) starts it, in this same process, with the client's arguments after it.
loader=$(readelf -l "/proc/$$/exe" 2>/dev/null | sed -n 's/.*interpreter: \(.*\)]$/\1/p')
if [ -z "$loader" ]; then
  echo "client-runner: the system's program loader was not found" >&2
  exit 127
fi
exec "$loader" "$@"
