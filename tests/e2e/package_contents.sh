#!/usr/bin/env bash
# The Debian package the build makes: its fields, every file with its mode
# and owner, the conffile, the maintainer scripts, the systemd units and
# their exposure rating, stripped programs, compressed manual pages, and a
# lintian run with nothing above the info level.
BIN=$(cd "$1" && pwd)
. "$(dirname "$0")/package_lib.bash"

build_package
field() { dpkg-deb -f "$DEB" "$1"; }
[ "$(field Package)" = quillor ] || fail "Package is '$(field Package)'"
[[ $(field Version) =~ ^[0-9]+\.[0-9]+-[0-9]+$ ]] || fail "Version is '$(field Version)'"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture is '$(field Architecture)'"
[[ $(field Depends) == *libc6* ]] || fail "Depends lacks libc6: '$(field Depends)'"
[ -n "$(field Maintainer)" ] && [ -n "$(field Description)" ] || fail "Maintainer or Description empty"
[ "$(field Recommends)" = openssh-client ] || fail "Recommends is '$(field Recommends)', not openssh-client"
for f in Maintainer Homepage; do
  ! grep -qi 'example\.\(org\|com\|net\)' <<<"$(field "$f")" || fail "$f is a placeholder: '$(field "$f")'"
done

# Every file, with its mode and owner; nothing else but directories. The
# server is in sbin, and linked from bin for the users whose ssh sessions
# start its relay.
expected=$(cat <<'LIST'
-rw-r--r-- root/root ./etc/quillor/quillor-server.conf
-rw-r--r-- root/root ./etc/quillor/quillor.conf
-rw-r--r-- root/root ./lib/systemd/system/quillor-server.service
-rw-r--r-- root/root ./lib/systemd/system/quillor-server.socket
-rwxr-xr-x root/root ./usr/bin/quillor
lrwxrwxrwx root/root ./usr/bin/quillor-server -> ../sbin/quillor-server
-rwxr-xr-x root/root ./usr/sbin/quillor-server
-rw-r--r-- root/root ./usr/share/doc/quillor/README.md
-rw-r--r-- root/root ./usr/share/doc/quillor/changelog.Debian.gz
-rw-r--r-- root/root ./usr/share/doc/quillor/copyright
-rw-r--r-- root/root ./usr/share/lintian/overrides/quillor
-rw-r--r-- root/root ./usr/share/man/man1/quillor.1.gz
-rw-r--r-- root/root ./usr/share/man/man8/quillor-server.8.gz
LIST
)
listing=$(dpkg-deb -c "$DEB")
files=$(awk '$1 ~ /^l/ { print $1, $2, $6, $7, $8; next } $1 !~ /^d/ { print $1, $2, $6 }' \
  <<<"$listing" | sort -k3)
[ "$files" = "$expected" ] ||
  fail "files differ from the expected list:$(diff <(echo "$expected") <(echo "$files"))"
dirs=$(awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root")' <<<"$listing")
[ -z "$dirs" ] || fail "directories not 0755 root/root: $dirs"

# Control files: the two conffiles, scripts executable, no others.
dpkg-deb -e "$DEB" "$PKG_WORK/control"
[ "$(cat "$PKG_WORK/control/conffiles")" = "$(printf '%s\n' /etc/quillor/quillor.conf \
  /etc/quillor/quillor-server.conf)" ] ||
  fail "conffiles: '$(cat "$PKG_WORK/control/conffiles")'"
control=$(cd "$PKG_WORK/control" && stat -c '%A %n' * | sort)
[ "$control" = "$(printf '%s\n' '-rw-r--r-- conffiles' '-rw-r--r-- control' '-rw-r--r-- md5sums' \
  '-rwxr-xr-x postinst' '-rwxr-xr-x postrm' '-rwxr-xr-x prerm')" ] || fail "control files: $control"
for script in postinst prerm postrm; do
  sh -n "$PKG_WORK/control/$script" || fail "$script is not valid sh"
done
grep -q 'deb-systemd-helper enable quillor-server.socket' "$PKG_WORK/control/postinst" ||
  fail "postinst does not enable the socket"

dpkg-deb -x "$DEB" "$PKG_WORK/root"
root=$PKG_WORK/root

# The licence: MIT (Debian's name for it is Expat), in the machine-readable
# copyright format, its text the one in LICENSE at the top of the tree.
copyright=$root/usr/share/doc/quillor/copyright
head -1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "copyright is not in the machine-readable format: $(head -1 "$copyright")"
grep -qx 'License: Expat' "$copyright" || fail "copyright does not say Expat (MIT)"
LICENSE=$(dirname "$0")/../../LICENSE
grep -qx 'MIT License' "$LICENSE" || fail "LICENSE is not the MIT licence"
licence_text() { sed -e 's/^ //' -e 's/^\.$//' | tr -s ' \n' '  '; }
permission=$(sed -n '/^Permission is hereby granted/,$p' "$LICENSE" | licence_text)
[ -n "$permission" ] && grep -qF "$permission" <<<"$(sed -n '/^License: Expat$/,$p' "$copyright" | tail -n +2 | licence_text)" ||
  fail "the copyright file's licence text is not LICENSE's"
! grep -qi 'example\.org' "$copyright" || fail "copyright names example.org"
# The stations seal their lines with libsodium, linked into the program (so
# the package needs no libsodium of its own): the copyright file says so.
grep -q '^ *libsodium (ISC licence' "$copyright" || fail "copyright does not name libsodium"
! [[ $(field Depends) == *libsodium* ]] || fail "Depends names libsodium: '$(field Depends)'"

# The shipped configuration sets nothing: every line is blank or a comment,
# and it shows both keys.
conf=$root/etc/quillor/quillor.conf
! grep -Ev '^[[:space:]]*(#|$)' "$conf" || fail "quillor.conf sets something"
grep -q '^#server = ' "$conf" && grep -q '^#ipx-address = ' "$conf" ||
  fail "quillor.conf does not show the server and ipx-address keys"
# The server's sets nothing either, shows its keys, and the server reads it
# as it is (and with every key it shows set).
conf=$root/etc/quillor/quillor-server.conf
! grep -Ev '^[[:space:]]*(#|$)' "$conf" || fail "quillor-server.conf sets something"
for key in users-group users-refresh state-dir; do
  grep -q "^#$key = " "$conf" || fail "quillor-server.conf does not show $key"
done
"$BIN/quillor-server" --config "$conf" --help >/dev/null || fail "the server does not read its shipped file"
sed -n 's/^#\([a-z-]* = \)/\1/p' "$conf" | grep -v '^users-file' >"$PKG_WORK/all-set.conf"
"$BIN/quillor-server" --config "$PKG_WORK/all-set.conf" --help >/dev/null ||
  fail "the server does not read the shipped file with its keys set"

# Programs stripped, dynamically linked only against the C library (the
# station carries libsodium, which seals its lines, in itself).
for program in usr/bin/quillor usr/sbin/quillor-server; do
  readelf -S "$root/$program" | grep -q '\.debug_info' && fail "$program is not stripped"
  needed=$(readelf -d "$root/$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
  [[ $needed =~ ^(libc\.so\.6|libm\.so\.6|ld-linux[-a-z0-9_.]*\.so\.[0-9]|\ )*$ ]] || fail "$program needs $needed"
  readelf -d "$root/$program" | grep -q 'BIND_NOW' || fail "$program is not linked with -z now"
done
"$root/usr/sbin/quillor-server" --help | grep -q -- '--socket' || fail "quillor-server --help"

# Manual pages: compressed, and each is the page of its program.
zcat "$root/usr/share/man/man1/quillor.1.gz" | grep -q '^\.TH QUILLOR 1' || fail "quillor.1.gz"
zcat "$root/usr/share/man/man8/quillor-server.8.gz" | grep -q '^\.TH QUILLOR-SERVER 8' ||
  fail "quillor-server.8.gz"

# The units: the socket every account may use in a directory every account
# may enter, the server restarted on failure and hardened.
socket=$root/lib/systemd/system/quillor-server.socket
service=$root/lib/systemd/system/quillor-server.service
for want in 'ListenStream=/run/quillor/server.sock' 'SocketMode=0666' 'DirectoryMode=0755' \
            'WantedBy=sockets.target'; do
  grep -qx "$want" "$socket" || fail "socket unit lacks $want"
done
for want in 'ExecStart=/usr/sbin/quillor-server' 'Restart=on-failure' 'DynamicUser=yes' \
            'ProtectSystem=strict' 'ProtectHome=yes' 'PrivateTmp=yes' 'NoNewPrivileges=yes' \
            'RestrictAddressFamilies=AF_UNIX' 'SystemCallFilter=@system-service'; do
  grep -qx "$want" "$service" || fail "service unit lacks $want"
done
print_security "$service"

if command -v lintian >/dev/null; then
  findings=$(lintian --pedantic --display-info "$DEB" 2>&1 | grep -v 'running with root privileges' || true)
  echo "lintian --pedantic --display-info:"
  [ -z "$findings" ] || sed 's/^/  /' <<<"$findings"
  ! grep -Eq '^[EW]: ' <<<"$findings" || fail "lintian errors or warnings"
else
  fail "lintian not installed (scripts/deps installs it)"
fi
echo PASS
