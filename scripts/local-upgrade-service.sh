#!/usr/bin/env bash
# A local upgrade service for the installer, on 127.0.0.1 only.
#
#   scripts/local-upgrade-service.sh --root DIR --client-executable PATH [options]
#
# Prepares DIR/service (removed and made anew), then runs nginx in the foreground (the
# script's process becomes nginx, so its pid stops it):
#   ca/ca.pem            a test certificate authority made with openssl (an unknown root)
#   ca/server.pem, .key  the server's certificate for 127.0.0.1 and localhost, from that CA
#   stage/Halvo.app      the sample client bundle (Name.app/Contents layout)
#   www/packages/Halvo-<version>.7z   the bundle packed with 7zz
#   manifest.txt         the manifest's fields: channel, model rule, version, location, SHA-256
#   defaults.plist       the installer's settings pointing at this service
#   logs/access.log      every request; logs/metrics.log the metrics POST bodies, one a line
# nginx serves the upgrade manifest (for whatever model and channel are asked), the archive,
# "/v1/region" and the metrics POSTs. The installer reaches it only through its settings:
# copy defaults.plist to $XDG_CONFIG_HOME/Orvan-Systems.Corlith.WebInstaller.plist, or name
# that path with --defaults-file.
#
# Options:
#   --port N               the port (default: a free one); written to DIR/service/port
#   --version V            the client version in the archive and the manifest (44.2.0)
#   --checksum HEX         the SHA-256 the manifest announces (default: the archive's own)
#   --limit-rate RATE      nginx's limit_rate for the archive (e.g. 200k; default none)
#   --padding-mib N        adds N MiB of incompressible data to the bundle (default 0)
#   --defaults-file PATH   also writes the settings there
#   --prepare-only         prepares everything and exits without starting nginx
set -euo pipefail

root="" client="" port="" version="44.2.0" checksum="" limit_rate="" padding=0 defaults_file="" prepare_only=0
while [ $# -gt 0 ]; do
  case "$1" in
    --root) root=$2; shift 2 ;;
    --client-executable) client=$2; shift 2 ;;
    --port) port=$2; shift 2 ;;
    --version) version=$2; shift 2 ;;
    --checksum) checksum=$2; shift 2 ;;
    --limit-rate) limit_rate=$2; shift 2 ;;
    --padding-mib) padding=$2; shift 2 ;;
    --defaults-file) defaults_file=$2; shift 2 ;;
    --prepare-only) prepare_only=1; shift ;;
    *) echo "local-upgrade-service.sh: unknown option '$1'" >&2; exit 2 ;;
  esac
done
[ -n "$root" ] || { echo "local-upgrade-service.sh: --root is required" >&2; exit 2; }
[ -x "$client" ] || { echo "local-upgrade-service.sh: --client-executable must name a program" >&2; exit 2; }
case "$version" in *[!0-9.]*|"") echo "local-upgrade-service.sh: bad --version '$version'" >&2; exit 2 ;; esac
case "$padding" in *[!0-9]*|"") echo "local-upgrade-service.sh: bad --padding-mib '$padding'" >&2; exit 2 ;; esac
if [ -n "$limit_rate" ] && ! [[ $limit_rate =~ ^[0-9]+[kKmM]?$ ]]; then
  echo "local-upgrade-service.sh: bad --limit-rate '$limit_rate' (a whole number of bytes a second, k or m after it if wanted)" >&2
  exit 2
fi
if [ -z "$port" ]; then
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
fi
sink_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

mkdir -p "$root"
root=$(cd "$root" && pwd)
dir=$root/service
rm -rf "$dir"
mkdir -p "$dir"/{ca,stage,www/packages,logs,tmp}
echo "$port" > "$dir/port"
origin="https://127.0.0.1:$port"

# The test CA and the server's certificate.
openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=Halvo Local Test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout "$dir/ca/ca.key" -out "$dir/ca/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" \
  -keyout "$dir/ca/server.key" -out "$dir/ca/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
  > "$dir/ca/server.ext"
openssl x509 -req -in "$dir/ca/server.csr" -CA "$dir/ca/ca.pem" -CAkey "$dir/ca/ca.key" -CAcreateserial \
  -days 30 -extfile "$dir/ca/server.ext" -out "$dir/ca/server.pem" 2>/dev/null

# The sample client bundle, packed with 7zz.
app=$dir/stage/Halvo.app/Contents
mkdir -p "$app/MacOS" "$app/Resources"
cp "$client" "$app/MacOS/Halvo"
chmod 755 "$app/MacOS/Halvo"
cat > "$app/Info.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
  <key>CFBundleIdentifier</key><string>Orvan-Systems.Corlith</string>
  <key>CFBundleName</key><string>Halvo</string>
  <key>CFBundleExecutable</key><string>Halvo</string>
  <key>CFBundleShortVersionString</key><string>$version</string>
  <key>CFBundleURLTypes</key>
  <array><dict><key>CFBundleURLName</key><string>links</string>
    <key>CFBundleURLSchemes</key><array><string>halvo</string></array></dict></array>
</dict>
</plist>
PLIST
# The launcher that comes with the client; an upgrade refreshes it when its build is newer.
launcher=$app/PlugIns/OrvanCorlithPlugin.bundle/Contents/PlugIns/CorlithFinder.bundle/Contents
mkdir -p "$launcher"
cat > "$launcher/Info.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
  <key>CFBundleIdentifier</key><string>Orvan-Systems.Corlith.finder</string>
  <key>internal_build_version</key><string>${version//./}</string>
</dict>
</plist>
PLIST
if [ "$padding" -gt 0 ]; then
  head -c "$((padding * 1048576))" /dev/urandom > "$app/Resources/padding.bin"
fi
archive_name=Halvo-$version.7z
(cd "$dir/stage" && 7zz a -t7z -bd -bso0 -bsp0 "$dir/www/packages/$archive_name" Halvo.app)
sha256=$(sha256sum "$dir/www/packages/$archive_name" | cut -d' ' -f1)
[ -n "$checksum" ] || checksum=$sha256
location=$origin/packages/$archive_name

cat > "$dir/manifest.txt" <<TXT
channel: whatever the installer asks for
model: whatever the installer asks for
version: $version
packageLocation: $location
checksum: $checksum
archiveSha256: $sha256
TXT

# The installer's settings.
cat > "$dir/defaults.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
  <key>UpgradeServiceBaseURL</key><string>$origin/</string>
  <key>MetricsServiceOrigin</key><string>$origin</string>
  <key>RegionServiceOrigin</key><string>$origin</string>
  <key>TrustedCertificateAuthorityFile</key><string>$dir/ca/ca.pem</string>
</dict>
</plist>
PLIST
if [ -n "$defaults_file" ]; then
  mkdir -p "$(dirname "$defaults_file")"
  cp "$dir/defaults.plist" "$defaults_file"
fi

# The manifest answers the model it was asked for: the installer checks that it matches.
manifest='{"manifest":{"version":"'$version'","model":"$arg_model","packageLocation":"'$location'","checksum":"'$checksum'","components":[{"name":"Halvo","version":"'$version'","tags":["min-version"],"location":"'$location'","checksum":"'$checksum'"}]}}'
rate_directive=""
[ -z "$limit_rate" ] || rate_directive="limit_rate $limit_rate;"
cat > "$dir/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/logs/error.log info;
events { worker_connections 256; }
http {
  log_format access escape=json '{"method":"\$request_method","uri":"\$request_uri","status":"\$status"}';
  log_format metrics escape=none '\$request_body';
  access_log $dir/logs/access.log access;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  client_body_buffer_size 1m;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$port ssl;
    server_name localhost;
    ssl_certificate $dir/ca/server.pem;
    ssl_certificate_key $dir/ca/server.key;
    root $dir/www;
    location ~ ^/client-upgrade/api/v1/[a-z]+/upgrade/ {
      default_type application/json;
      return 200 '$manifest';
    }
    location /packages/ { $rate_directive }
    location = /v1/region {
      default_type application/json;
      return 200 '{"countryCode":"NO"}';
    }
    # nginx reads a body only when it passes it on: the inner server answers.
    location /metrics/ {
      access_log $dir/logs/access.log access;
      access_log $dir/logs/metrics.log metrics;
      proxy_pass http://127.0.0.1:$sink_port;
    }
  }
  server {
    listen 127.0.0.1:$sink_port;
    access_log off;
    location / { default_type application/json; return 200 '{}'; }
  }
}
CONF

[ "$prepare_only" = 1 ] && exit 0
exec nginx -p "$dir/" -c "$dir/nginx.conf" -e "$dir/logs/error.log"
