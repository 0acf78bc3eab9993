#!/usr/bin/env bash
# Builds the launcher and starts it.
#
#   bash scripts/run.sh                 the demo: the launcher against a local demo service that
#                                       serves a sample game; everything lives in build-demo/, and
#                                       closing the launcher stops the service
#   bash scripts/run.sh --publish-next  publishes the demo's next release (the running demo then
#                                       offers it as an update)
#   bash scripts/run.sh --service       the launcher for the configured origins, built in ./build
#
# Further arguments go to the launcher. TARNESK_DEMO_PORT moves the demo off port 8443.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = --service ]; then
  shift
  TARNESK_BUILD_TARGETS="tarnesk TarneskUpdater" bash scripts/build.sh
  exec "${TARNESK_BUILD_DIR:-build}/bin/tarnesk" "$@"
fi

export TARNESK_DEMO_BUILD=${TARNESK_DEMO_BUILD:-build-demo}
export TARNESK_DEMO_PORT=${TARNESK_DEMO_PORT:-8443}
export TARNESK_DEMO_DATA=$TARNESK_DEMO_BUILD/demo-data
if [ "${1:-}" = --publish-next ]; then
  exec bash scripts/demo-service.sh publish-next
fi

# The demo's launcher is built for the local service: its origin domains name the demo's port.
primary=tarnesk-demo.localhost:$TARNESK_DEMO_PORT
mirror=tarnesk-demo-mirror.localhost:$TARNESK_DEMO_PORT
TARNESK_BUILD_DIR=$TARNESK_DEMO_BUILD \
  TARNESK_BUILD_TARGETS="tarnesk TarneskUpdater tarnesk_publish_release GameClientStandIn tarnesk_demo_game" \
  bash scripts/build.sh -DTARNESK_BUILD_BENCH=OFF \
  -DTARNESK_ORIGIN_PRIMARY_DOMAIN="$primary" -DTARNESK_ORIGIN_MIRROR_DOMAIN="$mirror" \
  -DTARNESK_SERVICE_SITE="https://$primary" -DTARNESK_MIRROR_SITE="https://$mirror" \
  -DTARNESK_GAME_HOST=game.tarnesk-demo.localhost -DTARNESK_MIRROR_GAME_HOST=game.tarnesk-demo-mirror.localhost

# The demo's build folder is its launcher's installation: marked installed, it starts as the
# launcher rather than as setup copying itself elsewhere.
touch "$TARNESK_DEMO_BUILD/bin/.installed"

# A demo that runs already keeps its service; this run then only shows its window.
if ! bash scripts/demo-service.sh running >/dev/null; then
  trap 'bash scripts/demo-service.sh stop' EXIT
  trap 'exit 130' INT TERM
  bash scripts/demo-service.sh start
fi

# The launcher keeps its data, its settings and the game in the demo's own home folder, and
# trusts the run's certificate (besides the system's) through curl's two bundle variables.
data=$(cd "$TARNESK_DEMO_DATA" && pwd)
home=$data/home
mkdir -p "$home" "$data/tmp" && mkdir -p -m 0700 "$data/runtime"
# The display stays reachable from the moved home and runtime folders.
[ -n "${XAUTHORITY:-}" ] || [ ! -f "$HOME/.Xauthority" ] || export XAUTHORITY=$HOME/.Xauthority
case "${WAYLAND_DISPLAY:-}" in
  "" | /*) ;;
  *) export WAYLAND_DISPLAY=${XDG_RUNTIME_DIR:-/run/user/$(id -u)}/$WAYLAND_DISPLAY ;;
esac
echo "run: starting the demo launcher; its log is under $home/.local/share/Tarnesk"
HOME=$home XDG_DATA_HOME=$home/.local/share XDG_CONFIG_HOME=$home/.config XDG_CACHE_HOME=$home/.cache \
  XDG_RUNTIME_DIR=$data/runtime TMPDIR=$data/tmp CURL_CA_BUNDLE=$data/pki/ca.pem SSL_CERT_FILE=$data/pki/ca.pem \
  TARNESK_CLIENT_RUNNER="sh '$PWD/demo/client-runner.sh'" \
  TARNESK_STANDIN_ACTIONS=$'bootstrap\nstage first_frame_ready\nstage main_loop_enter\nevent exit reason=wWinMain_returning_normally\nexit 0' \
  "$TARNESK_DEMO_BUILD/bin/tarnesk" "$@"
