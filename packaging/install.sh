#!/usr/bin/env bash
# Installs a tolvern binary with its systemd unit, manual page and example
# settings (`make install` runs it on the release build):
#
#   packaging/install.sh BINARY
#
# Where, from the environment (the Makefile passes its variables on):
#   PREFIX      default /usr/local: PREFIX/bin/tolvern, PREFIX/share/man/man1
#   UNITDIR     default PREFIX/lib/systemd/system (systemd reads
#               /usr/local/lib/systemd/system too)
#   SYSCONFDIR  default /etc: SYSCONFDIR/tolvern/tolvern.env, the unit's
#               settings file, installed only when there is none yet
#   DESTDIR     prepended to every path written, for staging
# The unit is rewritten to start PREFIX/bin/tolvern and to read the settings
# file where it was installed. The system user "tolvern" must exist before
# the service starts (the Debian package makes it).
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 BINARY" >&2
  exit 2
fi
binary=$1
[ -x "$binary" ] || { echo "install: $binary is not an executable" >&2; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)
prefix=${PREFIX:-/usr/local}
unitdir=${UNITDIR:-$prefix/lib/systemd/system}
sysconfdir=${SYSCONFDIR:-/etc}
dest=${DESTDIR:-}

umask 022
install -D -m 0755 "$binary" "$dest$prefix/bin/tolvern"
install -d -m 0755 "$dest$unitdir" "$dest$prefix/share/man/man1"
sed -e "s|^ExecStart=/usr/bin/tolvern |ExecStart=$prefix/bin/tolvern |" \
  -e "s|^EnvironmentFile=-/etc/tolvern/tolvern.env\$|EnvironmentFile=-$sysconfdir/tolvern/tolvern.env|" \
  "$here/tolvern.service" >"$dest$unitdir/tolvern.service"
chmod 0644 "$dest$unitdir/tolvern.service"
install -m 0644 "$here/tolvern.1" "$dest$prefix/share/man/man1/tolvern.1"

settings=$dest$sysconfdir/tolvern/tolvern.env
if [ -e "$settings" ]; then
  echo "install: $settings exists, kept as it is" >&2
else
  install -d -m 0755 "$dest$sysconfdir/tolvern"
  install -m 0600 "$here/tolvern.env" "$settings"
fi
echo "installed $dest$prefix/bin/tolvern and $dest$unitdir/tolvern.service" >&2
