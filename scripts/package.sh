#!/usr/bin/env bash
# Builds the agent's Debian package and prints the path of the .deb as its last line.
#
#   scripts/package.sh [OUTDIR]          (default OUTDIR: build-package/)
#
# Layout of the package (the agent reads its configuration two directory levels above its
# executable, so /usr/lib/agent/etc is a link to /etc/agent):
#   /usr/lib/agent/bin/agent             the agent
#   /etc/agent/cfg.json                  the example configuration, a conffile
#   /lib/systemd/system/agent.service    the unit: runs the agent in /var/lib/agent
#   /usr/share/doc/agent/                copyright, changelog, the example configuration
# The maintainer scripts (packaging/deb/) create /var/lib/agent (spool, plugins) and
# /var/log/agent (linked as /var/lib/agent/log), enable the unit, restart a running agent on
# an upgrade and stop it on removal; they start and stop nothing where systemd is not running.
# Removal keeps configuration, logs and spooled values; purge removes them.
#
# Environment: AGENT_PKG_REVISION (Debian revision, default 1), AGENT_PKG_MAINTAINER,
# AGENT_PKG_BUILD (a build tree to take the agent from instead of OUTDIR/build).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=${1:-$root/build-package}
mkdir -p "$out"
out=$(cd "$out" && pwd)

scripts/install-deps.sh >&2

name=agent
upstream=$(sed -n 's/^project(agent VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$upstream" ] || { echo "package: no version in CMakeLists.txt" >&2; exit 1; }
version="$upstream-${AGENT_PKG_REVISION:-1}"
maintainer=${AGENT_PKG_MAINTAINER:-"Agent maintainers <agent-maintainers@example.org>"}
arch=$(dpkg --print-architecture)

# A tree of its own: no tests, and the binary stripped by the install.
build=${AGENT_PKG_BUILD:-$out/build}
if [ -z "${AGENT_PKG_BUILD:-}" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAGENT_BUILD_TESTS=OFF >&2
fi
ninja -C "$build" agent >&2

stage="$out/stage"
rm -rf "$stage"
mkdir -p "$stage/DEBIAN"
# dpkg refuses maintainer-script and control directories open to the group or others.
chmod 0755 "$stage" "$stage/DEBIAN"
DESTDIR="$stage" cmake --install "$build" --prefix /usr/lib/$name --strip >&2

lib="$stage/usr/lib/$name"
install -d -m 0755 "$stage/etc/$name" "$stage/lib/systemd/system" "$stage/usr/share/doc/$name/examples"
install -m 0644 etc/cfg.example.json "$stage/etc/$name/cfg.json"
install -m 0644 etc/cfg.example.json "$stage/usr/share/doc/$name/examples/cfg.example.json"
rm -rf "$lib/etc" "$lib/lib"
ln -s /etc/$name "$lib/etc"
# The shipped unit is written for /opt/agent; the package runs the agent from /usr/lib/agent
# in /var/lib/agent.
sed -e "s|^ExecStart=/opt/agent/bin/agent|ExecStart=/usr/lib/$name/bin/agent|" \
    -e "s|^WorkingDirectory=/opt/agent|WorkingDirectory=/var/lib/$name|" \
    -e "s|^# The agent as a systemd service, for the layout of .*|# The agent as a systemd service, as its Debian package installs it.|" \
    -e "/^# Install with: systemctl enable/d" \
    packaging/agent.service >"$stage/lib/systemd/system/$name.service"
chmod 0644 "$stage/lib/systemd/system/$name.service"
grep -q "^ExecStart=/usr/lib/$name/bin/agent$" "$stage/lib/systemd/system/$name.service"
grep -q "^WorkingDirectory=/var/lib/$name$" "$stage/lib/systemd/system/$name.service"

doc="$stage/usr/share/doc/$name"
cat >"$doc/copyright" <<EOF
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: $name
Comment: Built from the agent's source tree by scripts/package.sh.

Files: *
Copyright: $(date -u +%Y) the agent's authors
License: proprietary
 All rights reserved.
EOF
{
  echo "$name ($version) unstable; urgency=medium"
  echo
  echo "  * Package of the agent $upstream."
  echo
  echo " -- $maintainer  $(date -R -d "@${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}")"
} | gzip -9n >"$doc/changelog.Debian.gz"
chmod 0644 "$doc/copyright" "$doc/changelog.Debian.gz" "$doc/examples/cfg.example.json"

for s in postinst prerm postrm; do install -m 0755 "packaging/deb/$s" "$stage/DEBIAN/$s"; done
echo "/etc/$name/cfg.json" >"$stage/DEBIAN/conffiles"
chmod 0644 "$stage/DEBIAN/conffiles"

# The libraries' packages, as dpkg-shlibdeps finds them (it wants a source control file).
shlib="$out/shlibdeps"
rm -rf "$shlib"
mkdir -p "$shlib/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$name" "$name" >"$shlib/debian/control"
depends=$(cd "$shlib" && dpkg-shlibdeps -O "$lib/bin/agent" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || { echo "package: dpkg-shlibdeps found no libraries" >&2; exit 1; }
# deb-systemd-helper and deb-systemd-invoke, called by the maintainer scripts.
depends="$depends, init-system-helpers (>= 1.52)"

size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
cat >"$stage/DEBIAN/control" <<EOF
Package: $name
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $size
Depends: $depends
Section: admin
Priority: optional
Description: host monitoring agent
 A small, long-running daemon for every Linux host of a monitoring service:
 it samples the host from /proc, /sys and netlink, batches the values and
 sends them over gRPC to the collection servers it finds in ZooKeeper,
 spools what cannot be delivered and re-sends it, and serves a local HTTP
 API for uploads, statistics and reloads.
EOF
(cd "$stage" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z |
  xargs -0 md5sum) >"$stage/DEBIAN/md5sums"
chmod 0644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums"

deb="$out/${name}_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >&2
echo "$deb"
