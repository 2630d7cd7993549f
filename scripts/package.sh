#!/usr/bin/env bash
# Builds the Debian package of the station from this tree:
#   build/kelvane-station_<version>_<arch>.deb
# A release build of its own (build/package, installed under /usr), staged into
# build/package-root and packed with dpkg-deb. Nothing is installed on this machine.
#
# The package holds kelvane, kelvane-cli and rtu-sim in /usr/bin, the MAC register's
# look-up helper in /usr/libexec/kelvane/, a man page for each program (made from its
# --help), the desktop entry and icon of the window, and the documentation in
# /usr/share/doc/kelvane-station/. It starts no daemon and binds no port when installed;
# its postinst only grants cap_net_bind_service to kelvane and kelvane-cli (setcap), so
# that an operator's station may serve TFTP on port 69 without root.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

bash scripts/setup.sh

BUILD=build/package
STAGE=build/package-root
JOBS=${JOBS:-$(nproc)}
[ "$JOBS" -gt 2 ] && JOBS=2

cmake -S . -B "$BUILD" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Release \
  -DKELVANE_TESTS=OFF -DKELVANE_BENCH=OFF -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$BUILD" -j "$JOBS"

VERSION=$(sed -n 's/^project(kelvane VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$VERSION" ] || { echo "no version in CMakeLists.txt" >&2; exit 1; }
ARCH=$(dpkg --print-architecture)
DEB=build/kelvane-station_${VERSION}_${ARCH}.deb

rm -rf "$STAGE"
mkdir -p "$STAGE/DEBIAN" "$STAGE/usr/bin" "$STAGE/usr/libexec/kelvane" \
  "$STAGE/usr/share/man/man1" "$STAGE/usr/share/doc/kelvane-station/docs" \
  "$STAGE/usr/share/applications" "$STAGE/usr/share/icons/hicolor/scalable/apps"

# Programs: the window is built only when Qt 6 was found.
PROGRAMS=()
for p in "$BUILD/src/gui/kelvane" "$BUILD/src/cli/kelvane-cli" "$BUILD/tools/rtu-sim/rtu-sim"; do
  if [ -x "$p" ]; then
    install -m 755 -s "$p" "$STAGE/usr/bin/"
    PROGRAMS+=("$(basename "$p")")
  elif [ "$(basename "$p")" != kelvane ]; then
    echo "missing $p" >&2; exit 1
  fi
done
install -m 755 -s "$BUILD/src/maclookup/kelvane-mac-lookup" "$STAGE/usr/libexec/kelvane/"

# Man pages from each program's --help (help2man when present, else a plain roff page).
# A station folder named for these runs keeps the first start from making ~/kelvane here.
export KELVANE_HOME="$STAGE/no-station"
for prog in "${PROGRAMS[@]}"; do
  man="$STAGE/usr/share/man/man1/$prog.1"
  case $prog in
    kelvane) what="the Kelvane RTU download station, operator's window" ;;
    kelvane-cli) what="the Kelvane RTU download station without a window" ;;
    rtu-sim) what="a simulated Kelvane RTU board for tests and demos" ;;
  esac
  if [ "$prog" = kelvane ]; then
    # The window takes no options (it would open on --help): its page says how it is started.
    help="Usage: kelvane

Opens the operator's window \"Kelvane V2\" on the station folder.

Environment:
  KELVANE_HOME        the station folder (download.ini, bin/, db.mdb); default: ~/kelvane, made on first start
  KELVANE_TFTP_PORT   UDP port of the built-in TFTP server; default 69
  KELVANE_TRACE       set to print the developers' trace lines on stderr"
  else
    help=$(timeout 10 "$STAGE/usr/bin/$prog" --help 2>&1 || true)
  fi
  if [ "$prog" != kelvane ] && command -v help2man >/dev/null; then
    timeout 20 help2man --locale=C.UTF-8 --no-info --no-discard-stderr \
      --version-string="$VERSION" --name="$what" --section=1 \
      --source="Kelvane station" "$STAGE/usr/bin/$prog" > "$man" 2>/dev/null || rm -f "$man"
  fi
  if [ ! -s "$man" ]; then
    {
      printf '.TH %s 1 "" "Kelvane station %s" "User Commands"\n' "$(echo "$prog" | tr a-z A-Z)" "$VERSION"
      printf '.SH NAME\n%s \\- %s\n' "$prog" "$what"
      printf '.SH DESCRIPTION\n.nf\n'
      printf '%s\n' "$help" | sed -e 's/\\/\\e/g' -e 's/^\([.'"'"']\)/\\\&\1/'
      printf '.fi\n.SH "SEE ALSO"\n/usr/share/doc/kelvane-station/README.md\n'
    } > "$man"
  fi
  gzip -9n "$man"
done

unset KELVANE_HOME

# Documentation.
DOC="$STAGE/usr/share/doc/kelvane-station"
install -m 644 README.md "$DOC/"
install -m 644 docs/ARCHITECTURE.md docs/*.png "$DOC/docs/"
install -m 644 packaging/copyright "$DOC/copyright"
gzip -9n "$DOC/README.md" "$DOC/docs/ARCHITECTURE.md"
{
  echo "kelvane-station ($VERSION) unstable; urgency=medium"
  echo
  echo "  * Package built from the tree at $(git rev-parse --short HEAD 2>/dev/null || echo unknown)."
  echo
  echo " -- Kelvane station developers <station@kelvane.example.com>  $(date -R -d @"$(git log -1 --format=%ct 2>/dev/null || date +%s)")"
} | gzip -9n > "$DOC/changelog.gz"

# Desktop entry and icon of the window.
if [[ " ${PROGRAMS[*]} " == *" kelvane "* ]]; then
  install -m 644 packaging/kelvane.desktop "$STAGE/usr/share/applications/kelvane.desktop"
  install -m 644 packaging/kelvane.svg "$STAGE/usr/share/icons/hicolor/scalable/apps/kelvane.svg"
fi

# Depends: the shared libraries' packages, as dpkg-shlibdeps finds them; then what is loaded
# at run time (Qt's Chinese texts, the Chinese font).
shlib_deps=""
if command -v dpkg-shlibdeps >/dev/null; then
  tmp=$(mktemp -d)
  mkdir -p "$tmp/debian"
  printf 'Source: kelvane-station\n\nPackage: kelvane-station\nArchitecture: any\n' > "$tmp/debian/control"
  bins=()
  for f in "$STAGE"/usr/bin/* "$STAGE"/usr/libexec/kelvane/*; do bins+=("$(realpath "$f")"); done
  shlib_deps=$(cd "$tmp" && dpkg-shlibdeps -O "${bins[@]}" 2>/dev/null | sed -n 's/^shlibs:Depends=//p') || true
  rm -rf "$tmp"
fi
if [ -z "$shlib_deps" ]; then
  shlib_deps="libc6, libstdc++6, libgcc-s1, libssl3, libmdb3, libmdbsql3, libglib2.0-0"
  [[ " ${PROGRAMS[*]} " == *" kelvane "* ]] && shlib_deps+=", libqt6widgets6, libqt6gui6, libqt6core6, libqt6concurrent6"
fi
DEPENDS="$shlib_deps, fonts-wqy-microhei, qt6-translations-l10n"
SIZE=$(du -sk --exclude=DEBIAN "$STAGE" | cut -f1)

cat > "$STAGE/DEBIAN/control" <<EOF
Package: kelvane-station
Version: $VERSION
Architecture: $ARCH
Maintainer: Kelvane station developers <station@kelvane.example.com>
Installed-Size: $SIZE
Depends: $DEPENDS
Recommends: libcap2-bin
Section: electronics
Priority: optional
Description: factory download station for the Kelvane RTU controller board
 Puts a Kelvane RTU board's whole software into its flash: drives the
 board's U-Boot over the serial console and serves the images from its
 own TFTP server, gives the board its MAC addresses and kernel command
 line, checks MAC addresses against the register of issued addresses and
 pushes a new application program to a running RTU.
 .
 Holds the operator's window (kelvane), the station without a window
 (kelvane-cli) and a simulated board for tests (rtu-sim). Installing it
 starts no service and takes no port.
EOF

# postinst: the right to bind port 69 for the two station programs; nothing is started.
cat > "$STAGE/DEBIAN/postinst" <<'EOF'
#!/bin/sh
set -e
if [ "$1" = configure ] && command -v setcap >/dev/null 2>&1; then
    for prog in /usr/bin/kelvane /usr/bin/kelvane-cli; do
        if [ -e "$prog" ]; then
            setcap cap_net_bind_service=+ep "$prog" || echo "kelvane-station: setcap failed for $prog; port 69 needs root or KELVANE_TFTP_PORT" >&2
        fi
    done
fi
exit 0
EOF
chmod 755 "$STAGE/DEBIAN/postinst"

find "$STAGE" -type d -exec chmod 755 {} +
rm -f "$DEB"
dpkg-deb --root-owner-group -Zxz --build "$STAGE" "$DEB" >/dev/null
echo "$ROOT/$DEB"
