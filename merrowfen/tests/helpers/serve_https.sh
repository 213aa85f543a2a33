#!/usr/bin/env bash
# An update server of a test's own: nginx in the foreground serving ROOT_DIR as
# https://127.0.0.1:PORT/merrowfen/ (and localhost) with the certificate that
# helpers/make_test_ca.sh made in CA_DIR; its configuration, logs and temporaries in
# WORK_DIR. Started in the background by the caller, which ends it by its process id.
#   serve_https.sh WORK_DIR ROOT_DIR PORT CA_DIR
set -euo pipefail
work="$(realpath -m "$1")"
served="$(realpath "$2")"
port=$3
ca="$(realpath "$4")"
mkdir -p "$work"
cat > "$work/nginx.conf" <<NGINX
daemon off;
user root;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 64; }
http {
  access_log $work/access.log;
  default_type application/octet-stream;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $ca/server.pem;
    ssl_certificate_key $ca/server.key;
    location /merrowfen/ { alias $served/; }
  }
}
NGINX
exec /usr/sbin/nginx -p "$work" -c "$work/nginx.conf"
