#!/bin/sh
# Writes what nginx needs to serve ROOT on 127.0.0.1 over http and https into WORK: a
# self-signed certificate for localhost and 127.0.0.1 (certificate.pem, which clients take as
# their CA bundle, and key.pem), another one for the same names that nginx does not hold
# (stranger-certificate.pem, a bundle that must not be trusted), nginx.conf and a temp folder.
# It does not start nginx; run
#   /usr/sbin/nginx -p WORK/ -e WORK/error.log -c WORK/nginx.conf
# which stays in the foreground until it gets SIGTERM.
#
# Usage: nginx_setup.sh WORK ROOT HTTP_PORT HTTPS_PORT
# Used by the native download tests (tests/support/web_server_posix.cpp) and by the Wine run
# (tests/wine/run_wine_tests.sh), which shares one nginx among the Windows tests.
set -eu

[ $# -eq 4 ] || { echo "usage: nginx_setup.sh WORK ROOT HTTP_PORT HTTPS_PORT" >&2; exit 2; }
work=$1
root=$2
http_port=$3
https_port=$4

mkdir -p "$work/temp" "$root"
# certify PREFIX: PREFIXcertificate.pem and PREFIXkey.pem, self-signed for localhost and 127.0.0.1.
certify() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost \
    -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout "$work/$1key.pem" -out "$work/$1certificate.pem" \
    >"$work/openssl.log" 2>&1 || { cat "$work/openssl.log" >&2; exit 1; }
}
certify ""
certify stranger-
rm -f "$work/stranger-key.pem"

cat >"$work/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/temp/body;
  proxy_temp_path $work/temp/proxy;
  fastcgi_temp_path $work/temp/fastcgi;
  uwsgi_temp_path $work/temp/uwsgi;
  scgi_temp_path $work/temp/scgi;
  default_type application/octet-stream;
  sendfile on;
  server { listen 127.0.0.1:$http_port; root $root; }
  server { listen 127.0.0.1:$https_port ssl; root $root;
    ssl_certificate $work/certificate.pem;
    ssl_certificate_key $work/key.pem; }
}
EOF
