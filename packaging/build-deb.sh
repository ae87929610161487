#!/usr/bin/env bash
# Builds the Debian package of a tolvern binary with dpkg-deb, without root:
#
#   packaging/build-deb.sh BINARY OUTDIR
#
# The package holds /usr/bin/tolvern (stripped), the unit in
# /lib/systemd/system, the example settings /etc/tolvern/tolvern.env (a
# conffile, root-only), the manual page and the documentation, with the
# maintainer scripts of packaging/debian/. Its version is the one the binary
# reports (`tolvern -version`) without the leading "v"; its architecture is
# dpkg's; its Depends are computed by dpkg-shlibdeps from the libraries the
# binary links, plus adduser for the system user. Prints the path of the
# package. Settings from the environment:
#   TOLVERN_MAINTAINER  the Maintainer field
#   DEB_COMPRESS        dpkg-deb's compressor (default xz)
#   DEB_COMPRESS_LEVEL  its level (default dpkg-deb's; tests take gzip at 1)
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 BINARY OUTDIR" >&2
  exit 2
fi
binary=$1
outdir=$2
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
maintainer=${TOLVERN_MAINTAINER:-Tolvern maintainers <maintainers@tolvern.invalid>}
compress=(-Z"${DEB_COMPRESS:-xz}")
[ -z "${DEB_COMPRESS_LEVEL:-}" ] || compress+=(-z"$DEB_COMPRESS_LEVEL")

for tool in dpkg-deb dpkg-shlibdeps dpkg strip gzip; do
  command -v "$tool" >/dev/null || {
    echo "build-deb: $tool not found (scripts/install-deps.sh installs dpkg-dev and binutils)" >&2
    exit 1
  }
done
[ -x "$binary" ] || { echo "build-deb: $binary is not an executable" >&2; exit 1; }

# "tolvern v0.1.4" -> 0.1.4. A Debian version starts with a digit and holds
# only letters, digits and . + ~ - (a development build's text may not).
reported=$("$binary" -version) || { echo "build-deb: $binary -version failed" >&2; exit 1; }
version=${reported#tolvern }
version=${version#v}
if ! [[ $version =~ ^[0-9][A-Za-z0-9.+~-]*$ ]]; then
  echo "build-deb: the binary's version \"${reported}\" is not a Debian version (build with -DTOLVERN_VERSION=vX.Y.Z)" >&2
  exit 1
fi
arch=$(dpkg --print-architecture)

umask 022
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/tolvern
doc=$root/usr/share/doc/tolvern

install -D -m 0755 "$binary" "$root/usr/bin/tolvern"
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$root/usr/bin/tolvern"
install -D -m 0644 "$here/tolvern.service" "$root/lib/systemd/system/tolvern.service"
# Root-only: the file holds the master key and the SMTP password once filled
# in, and systemd reads it as root.
install -D -m 0600 "$here/tolvern.env" "$root/etc/tolvern/tolvern.env"
install -d -m 0755 "$root/usr/share/man/man1" "$doc" "$root/usr/share/lintian/overrides"
gzip -9n <"$here/tolvern.1" >"$root/usr/share/man/man1/tolvern.1.gz"
install -m 0644 "$here/copyright" "$doc/copyright"
gzip -9n <"$top/README.md" >"$doc/README.md.gz"
install -m 0644 "$here/debian/lintian-overrides" "$root/usr/share/lintian/overrides/tolvern"

# A native package's changelog: one entry for this version, dated from
# SOURCE_DATE_EPOCH, else the last commit, else now.
when=${SOURCE_DATE_EPOCH:-$(git -C "$top" log -1 --format=%ct 2>/dev/null || date +%s)}
{
  echo "tolvern ($version) unstable; urgency=medium"
  echo
  echo "  * Built from the Tolvern repository at version $version."
  echo
  echo " -- $maintainer  $(LC_ALL=C date -u -R -d "@$when")"
} | gzip -9n >"$doc/changelog.gz"

# Depends: the packages of the shared libraries the binary links, as
# dpkg-shlibdeps finds them (it wants a debian/control beside it).
mkdir -p "$work/src/debian"
printf 'Source: tolvern\n\nPackage: tolvern\nArchitecture: any\n' >"$work/src/debian/control"
shlibs=$(cd "$work/src" && dpkg-shlibdeps -O -e "$root/usr/bin/tolvern" 2>"$work/shlibdeps.log") || {
  cat "$work/shlibdeps.log" >&2
  exit 1
}
shlibs=${shlibs#shlibs:Depends=}
[ -n "$shlibs" ] || { echo "build-deb: dpkg-shlibdeps found no libraries" >&2; exit 1; }

install -d -m 0755 "$root/DEBIAN"
for script in postinst prerm postrm; do
  install -m 0755 "$here/debian/$script" "$root/DEBIAN/$script"
done
echo /etc/tolvern/tolvern.env >"$root/DEBIAN/conffiles"
(cd "$root" && find . -type f ! -path './DEBIAN/*' -printf '%P\0' | LC_ALL=C sort -z | xargs -0 md5sum) \
  >"$root/DEBIAN/md5sums"
size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
cat >"$root/DEBIAN/control" <<EOF
Package: tolvern
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $size
Depends: adduser, $shlibs
Section: admin
Priority: optional
Description: self-hosted operations server
 Tolvern watches a small team's services (HTTP, TCP, DNS, TLS and heartbeat
 monitors), raises and deduplicates alerts, escalates them through policies
 and on-call schedules, runs incidents with timelines and post-mortems, shows
 a public status page, carries topics with server-sent events, delivers
 notifications by mail and webhooks, counts cookie-less website analytics and
 exposes Prometheus metrics, from one HTTP listener and one SQLite file.
 .
 The package runs it as a systemd service under its own user, with its data
 in /var/lib/tolvern and its settings in /etc/tolvern/tolvern.env.
EOF

# No file of the package is dated later than its changelog entry.
find "$root" -depth -newermt "@$when" -exec touch -h -d "@$when" {} +
mkdir -p "$outdir"
deb="$outdir/tolvern_${version}_${arch}.deb"
dpkg-deb --root-owner-group "${compress[@]}" --build "$root" "$deb" >/dev/null
echo "$deb"
