#!/usr/bin/env bash
# The demo's local service: a sample game published as releases into a site that nginx serves
# on loopback over HTTPS, with a certificate made for the run.
#
#   demo-service.sh start          makes the certificate, publishes release 1 when the site has
#                                  none yet, starts nginx in the background
#   demo-service.sh publish-next   publishes the release after the newest one
#   demo-service.sh stop           stops nginx
#   demo-service.sh running        prints nginx's process id; fails when it does not run
#
# TARNESK_DEMO_BUILD: the build folder holding the publisher, the sample-game maker and the
#   stand-in client (default build-demo)
# TARNESK_DEMO_DATA: the folder of everything the demo writes (default <build>/demo-data)
# TARNESK_DEMO_PORT: the https port on 127.0.0.1 (default 8443)
# TARNESK_DEMO_DOMAIN, TARNESK_DEMO_MIRROR_DOMAIN: the two origin domains the certificate names
set -euo pipefail

build=${TARNESK_DEMO_BUILD:-build-demo}
data=${TARNESK_DEMO_DATA:-$build/demo-data}
port=${TARNESK_DEMO_PORT:-8443}
domain=${TARNESK_DEMO_DOMAIN:-tarnesk-demo.localhost}
mirror=${TARNESK_DEMO_MIRROR_DOMAIN:-tarnesk-demo-mirror.localhost}
mkdir -p "$data"
data=$(cd "$data" && pwd)
site=$data/site
pki=$data/pki
web=$data/nginx

make_certificate() {
  rm -rf "$pki" && mkdir -p "$pki"
  local names="DNS:$domain,DNS:download.$domain,DNS:$mirror,DNS:download.$mirror"
  local ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
  openssl req -x509 "${ec[@]}" -days 2 -subj "/CN=Tarnesk demo CA" -keyout "$pki/ca.key" -out "$pki/ca.pem" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" 2>/dev/null
  openssl req "${ec[@]}" -subj "/CN=$domain" -keyout "$pki/server.key" -out "$pki/server.csr" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$names" >"$pki/server.ext"
  openssl x509 -req -in "$pki/server.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial -days 2 \
    -extfile "$pki/server.ext" -out "$pki/server.pem" 2>/dev/null
}

newest_release() {
  if [ -f "$site/_game/version.txt" ]; then tr -dc '0-9' <"$site/_game/version.txt"; else echo 0; fi
}

publish() {
  local version=$1 content=$data/content
  "$build/demo/tarnesk_demo_game" "$build/tests/ZorazedIviduz.exe" "$content" --version "$version"
  "$build/tests/tarnesk_publish_release" "$content" "$site" --version "$version" --build-id "demo$version" >/dev/null
  echo "demo-service: published release $version into $site"
}

running_pid() {
  local pid
  pid=$(cat "$web/nginx.pid" 2>/dev/null) || return 1
  # A pid file outlives its nginx: only an nginx under that id is the demo's.
  [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = /usr/sbin/nginx ] && echo "$pid"
}

start() {
  if running_pid >/dev/null; then
    echo "demo-service: nginx already runs (pid $(running_pid))"
    return
  fi
  make_certificate
  [ "$(newest_release)" -gt 0 ] || publish 1
  mkdir -p "$web"
  # Run as root, nginx would hand its workers to "nobody", who cannot read the demo's folder.
  local user=""
  [ "$(id -u)" -ne 0 ] || user="user root;"
  cat >"$web/nginx.conf" <<EOF
daemon off;
$user
master_process off;
worker_processes 1;
pid $web/nginx.pid;
error_log $web/error.log warn;
events { worker_connections 256; }
http {
  access_log $web/access.log;
  default_type application/octet-stream;
  types { application/json json; text/plain txt; }
  client_body_temp_path $web/body;
  proxy_temp_path $web/proxy;
  fastcgi_temp_path $web/fastcgi;
  uwsgi_temp_path $web/uwsgi;
  scgi_temp_path $web/scgi;
  server {
    listen 127.0.0.1:$port ssl http2;
    server_name _;
    ssl_certificate $pki/server.pem;
    ssl_certificate_key $pki/server.key;
    root $site;
    location / { try_files \$uri =404; }
  }
}
EOF
  /usr/sbin/nginx -p "$web/" -e "$web/error.log" -c "$web/nginx.conf" </dev/null >>"$web/error.log" 2>&1 &
  for _ in $(seq 50); do
    if running_pid >/dev/null; then
      echo "demo-service: serving https://download.$domain:$port/ (nginx pid $(running_pid))"
      return
    fi
    kill -0 $! 2>/dev/null || break
    sleep 0.1
  done
  echo "demo-service: nginx did not start (is port $port free?); see $web/error.log" >&2
  exit 1
}

stop() {
  local pid
  if pid=$(running_pid); then
    kill "$pid"
    while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
    echo "demo-service: nginx stopped"
  fi
  rm -f "$web/nginx.pid"
}

case "${1:-}" in
  start) start ;;
  publish-next) publish $(($(newest_release) + 1)) ;;
  stop) stop ;;
  running) running_pid ;;
  *)
    echo "usage: demo-service.sh start|publish-next|stop|running" >&2
    exit 2
    ;;
esac
