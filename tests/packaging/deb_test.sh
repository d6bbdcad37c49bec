#!/usr/bin/env bash
# The Debian package: built by scripts/build-deb.sh, checked by lintian (an
# error fails, warnings are listed), its contents and control data checked,
# its maintainer script run against a private /var/lib with stand-ins for
# the system tools, its programs started from a throwaway root made with
# dpkg-deb -x, in a private network namespace, and dpkg's refusal to install
# it into a scratch root that holds another mail transport agent.
#   deb_test.sh SOURCE_DIR WORK_DIR
set -u
src="$1"
work="$2"
fail() { echo "FAIL: $*"; exit 1; }
command -v cpack > /dev/null && command -v dpkg-deb > /dev/null || { echo "no cpack or dpkg-deb: skipped"; exit 77; }
mkdir -p "$work"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
chmod 755 "$tmp"

deb=$(bash "$src/scripts/build-deb.sh" "$work") || fail "building the package: $deb"
echo "package: $deb"

# ---- lintian ----
if command -v lintian > /dev/null; then
  # lintian leaves a cache file in TMPDIR: it goes with $tmp.
  TMPDIR="$tmp" lintian --tag-display-limit 0 "$deb" > "$tmp/lintian.txt" 2>&1
  grep '^W:' "$tmp/lintian.txt" | sed 's/^/lintian warning (noted): /'
  grep -q '^E:' "$tmp/lintian.txt" && fail "lintian errors:
$(grep '^E:' "$tmp/lintian.txt")"
else
  echo "lintian is not here: not run"
fi

# ---- control data ----
ctl=$(dpkg-deb -f "$deb") || fail "dpkg-deb -f"
echo "$ctl" | grep -q '^Package: ws-orvex$' || fail "package name: $ctl"
deps=$(dpkg-deb -f "$deb" Depends)
for d in adduser libc6 libcrypt1 libstdc++6; do
  echo "$deps" | grep -q "$d" || fail "Depends lacks $d (shlibdeps): $deps"
done
for f in Provides Conflicts Replaces; do
  [ "$(dpkg-deb -f "$deb" "$f")" = mail-transport-agent ] || fail "$f is not mail-transport-agent: $ctl"
done
dpkg-deb -e "$deb" "$tmp/control"
grep -qx '/etc/logrotate.d/ws-orvex' "$tmp/control/conffiles" || fail "the logrotate file is no conffile"
for s in postinst prerm postrm; do
  [ -x "$tmp/control/$s" ] || fail "no executable $s"
  sh -n "$tmp/control/$s" || fail "$s is no valid shell script"
done

# ---- contents ----
root="$tmp/root"
dpkg-deb -x "$deb" "$root" || fail "dpkg-deb -x"
for f in usr/sbin/ws_oxn usr/bin/ws_oxd usr/sbin/ws_oxr usr/sbin/ws_sendmail usr/bin/ws_orvex usr/bin/ws_passwd \
         usr/bin/ws_user usr/bin/ws_alias usr/share/man/man1/ws_orvex.1.gz usr/share/man/man8/ws_oxn.8.gz \
         usr/share/man/man8/ws_oxr.8.gz usr/share/man/man8/ws_sendmail.8.gz usr/share/man/man1/ws_oxd.1.gz \
         usr/share/man/man1/ws_passwd.1.gz usr/share/man/man1/ws_user.1.gz usr/share/man/man1/ws_alias.1.gz \
         usr/bin/ws_check usr/share/man/man1/ws_check.1.gz \
         usr/lib/systemd/system/ws_oxn.service usr/lib/systemd/system/ws_oxr.service etc/logrotate.d/ws-orvex \
         usr/share/doc/ws-orvex/copyright usr/share/doc/ws-orvex/changelog.Debian.gz; do
  [ -e "$root/$f" ] || fail "the package lacks /$f"
done
[ -e "$root/usr/local" ] && fail "the package installs into /usr/local"
# sendmail and mailq are the suite's, as the names of every MTA of Debian
[ "$(readlink "$root/usr/sbin/sendmail")" = ws_sendmail ] || fail "/usr/sbin/sendmail: $(ls -l "$root/usr/sbin")"
[ "$(readlink -f "$root/usr/bin/mailq")" = "$(readlink -f "$root/usr/sbin/ws_sendmail")" ] ||
  fail "/usr/bin/mailq: $(ls -l "$root/usr/bin/mailq")"
[ -e "$root/usr/bin/ws_oxn" ] || [ -e "$root/usr/bin/ws_oxr" ] && fail "a server is still in /usr/bin"
[ "$(readlink "$root/usr/share/man/man8/sendmail.8.gz")" = ws_sendmail.8.gz ] || fail "no sendmail(8) page"
[ -e "$root/usr/share/man/man1/mailq.1.gz" ] || fail "no mailq(1) page"
grep -qx 'ExecStart=/usr/sbin/ws_oxn' "$root/usr/lib/systemd/system/ws_oxn.service" || fail "ws_oxn.service ExecStart"
grep -qx 'ExecStart=/usr/sbin/ws_oxr' "$root/usr/lib/systemd/system/ws_oxr.service" || fail "ws_oxr.service ExecStart"
file "$root/usr/sbin/ws_oxn" 2> /dev/null | grep -q 'not stripped' && fail "the programs are not stripped"
if command -v systemd-analyze > /dev/null; then
  mkdir -p "$tmp/units"
  for u in ws_oxn ws_oxr; do
    sed "s|=/usr/sbin/|=$root/usr/sbin/|" "$root/usr/lib/systemd/system/$u.service" > "$tmp/units/$u.service"
  done
  out=$(cd "$tmp/units" && MANPATH="$root/usr/share/man" systemd-analyze verify ws_oxn.service ws_oxr.service 2>&1) ||
    fail "systemd-analyze verify: $out"
  [ -z "$out" ] || fail "systemd-analyze verify warns: $out"
fi

# ---- the maintainer script, against a private /var/lib ----
if unshare -rm true 2> /dev/null; then
  mkdir -p "$tmp/shims"
  for t in adduser chown deb-systemd-helper deb-systemd-invoke systemctl; do
    printf '#!/bin/sh\necho "%s $*" >> "%s/calls"\n' "$t" "$tmp" > "$tmp/shims/$t"
  done
  printf '#!/bin/sh\nexit 2\n' > "$tmp/shims/getent"
  # was-enabled says no once the unit is enabled: a fresh install enables.
  chmod 755 "$tmp/shims"/*
  unshare -rm sh -c '
    set -e
    mount -t tmpfs tmpfs /var/lib
    PATH="$1:$PATH" sh "$2/postinst" configure
    ls -ld /var/lib/ws_orvex | cut -c1-10 > "$3/mode"
    cp /var/lib/ws_orvex/WS_ORVEX.INI "$3/ini"
    printf "[_GLOBAL]\r\nMAILDIR=/elsewhere\r\n" > /var/lib/ws_orvex/WS_ORVEX.INI
    PATH="$1:$PATH" sh "$2/postinst" configure 1.0.0-1
    cat /var/lib/ws_orvex/WS_ORVEX.INI > "$3/ini2"' sh "$tmp/shims" "$tmp/control" "$tmp" || fail "postinst configure"
  grep -q 'adduser --system --group --quiet --home /var/lib/ws_orvex --no-create-home --gecos WS_ORVEX mail suite ws-orvex' \
    "$tmp/calls" || fail "postinst does not create the user ws-orvex: $(cat "$tmp/calls")"
  grep -q 'chown ws-orvex:ws-orvex /var/lib/ws_orvex$' "$tmp/calls" || fail "the state directory is not given to ws-orvex"
  [ "$(cat "$tmp/mode")" = drwxr-x--- ] || fail "state directory mode $(cat "$tmp/mode")"
  printf '[_GLOBAL]\r\nMAILDIR=/var/lib/ws_orvex/mail\r\n' > "$tmp/ini.want"
  cmp -s "$tmp/ini" "$tmp/ini.want" || fail "WS_ORVEX.INI: $(od -c "$tmp/ini")"
  grep -q 'MAILDIR=/elsewhere' "$tmp/ini2" || fail "an upgrade overwrote the administrator's WS_ORVEX.INI"
  for u in ws_oxn.service ws_oxr.service; do
    grep -q "deb-systemd-helper enable $u" "$tmp/calls" || grep -q "deb-systemd-helper update-state $u" "$tmp/calls" ||
      fail "postinst does not enable $u: $(cat "$tmp/calls")"
  done
else
  echo "no private mount namespace: the maintainer script is not run"
fi

# ---- dpkg, in scratch roots: the package unpacks where no other mail
# transport agent is, and is refused beside Postfix (a stand-in with the
# name, Provides and Conflicts of Debian's) ----
if unshare -r true 2> /dev/null; then
  scratch_root() {
    mkdir -p "$1/var/lib/dpkg/updates" "$1/var/lib/dpkg/info"
    : > "$1/var/lib/dpkg/status"
    : > "$1/var/lib/dpkg/available"
  }
  sdpkg() { unshare -r dpkg --root="$1" --force-not-root --force-script-chrootless "${@:2}"; }
  scratch_root "$tmp/dpkg-alone"
  sdpkg "$tmp/dpkg-alone" --unpack "$deb" > "$tmp/dpkg.out" 2>&1 || fail "dpkg --unpack: $(cat "$tmp/dpkg.out")"
  [ "$(readlink "$tmp/dpkg-alone/usr/sbin/sendmail")" = ws_sendmail ] || fail "dpkg left no /usr/sbin/sendmail"
  sdpkg "$tmp/dpkg-alone" -S /usr/sbin/sendmail 2>&1 | grep -q '^ws-orvex: ' || fail "/usr/sbin/sendmail is not the package's"
  mkdir -p "$tmp/postfix/DEBIAN"
  printf 'Package: postfix\nVersion: 3.7.11-0+deb12u1\nArchitecture: all\nMaintainer: t <t@example.org>\nProvides: mail-transport-agent\nConflicts: mail-transport-agent\nDescription: stand-in\n' \
    > "$tmp/postfix/DEBIAN/control"
  dpkg-deb --build "$tmp/postfix" "$tmp/postfix.deb" > /dev/null || fail "building the stand-in Postfix"
  scratch_root "$tmp/dpkg-postfix"
  sdpkg "$tmp/dpkg-postfix" -i "$tmp/postfix.deb" > "$tmp/dpkg.out" 2>&1 || fail "the stand-in Postfix: $(cat "$tmp/dpkg.out")"
  sdpkg "$tmp/dpkg-postfix" -i "$deb" > "$tmp/dpkg.out" 2>&1 && fail "dpkg installed the package beside Postfix"
  grep -q 'conflicting packages - not installing ws-orvex' "$tmp/dpkg.out" || fail "dpkg beside Postfix: $(cat "$tmp/dpkg.out")"
  [ -e "$tmp/dpkg-postfix/usr/sbin/sendmail" ] && fail "the refused package left /usr/sbin/sendmail"
else
  echo "no user namespace: dpkg is not tried in scratch roots"
fi

# ---- the programs start from the unpacked root ----
if ! unshare -rn true 2> /dev/null; then
  echo "no private network namespace: the programs are not started"
  echo "debian package: all checks passed"
  exit 0
fi
inst="$tmp/inst"
mkdir -p "$inst"
printf '[_GLOBAL]\r\nMAILDIR=%s/mail\r\n[_SMTP]\r\nPORT=2525\r\n[_POP3]\r\nPORT=1110\r\n' "$inst" > "$inst/WS_ORVEX.INI"
export HOME="$tmp" XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data"
printf 'pw\n' | "$root/usr/bin/ws_user" -C "$inst" add joe > /dev/null || fail "the packaged ws_user"
"$root/usr/bin/ws_alias" -C "$inst" list | grep -q '^postmaster' || fail "the packaged ws_alias"
(cd "$inst" && "$root/usr/bin/ws_oxd" -sq -x < /dev/null > "$tmp/oxd.txt" 2>&1) || fail "ws_oxd -sq -x: $(cat "$tmp/oxd.txt")"
printf 'Subject: queued by the packaged sendmail\n\nhello\n' | "$root/usr/sbin/sendmail" -C "$inst" -odq joe ||
  fail "the packaged sendmail"
"$root/usr/bin/mailq" -C "$inst" > "$tmp/mailq.txt" 2>&1 || fail "the packaged mailq: $(cat "$tmp/mailq.txt")"
grep -q '^  to <joe>$' "$tmp/mailq.txt" || fail "mailq does not list the queued message: $(cat "$tmp/mailq.txt")"
unshare -rn sh -c '
  ip link set lo up
  cd "$2"
  "$1/usr/sbin/ws_oxn" < /dev/null > "$3/oxn.out" 2>&1 & n=$!
  "$1/usr/sbin/ws_oxr" < /dev/null > "$3/oxr.out" 2>&1 & r=$!
  for i in $(seq 50); do
    grep -q "listener started on 0.0.0.0 port 2525" "$3/oxn.out" && grep -q "POP3 listener .* port 1110" "$3/oxr.out" && break
    sleep 0.1
  done
  kill -TERM $n $r
  wait $n; echo "oxn $?" > "$3/codes"
  wait $r; echo "oxr $?" >> "$3/codes"' sh "$root" "$inst" "$tmp"
grep -q 'listener started on 0.0.0.0 port 2525' "$tmp/oxn.out" || fail "the packaged ws_oxn did not listen: $(cat "$tmp/oxn.out")"
grep -q 'POP3 listener .* port 1110' "$tmp/oxr.out" || fail "the packaged ws_oxr did not listen: $(cat "$tmp/oxr.out")"
grep -q 'WS_OXN .* stopped, exit status 0' "$tmp/oxn.out" && grep -q 'WS_OXR .* stopped, exit status 0' "$tmp/oxr.out" ||
  fail "no stop lines"
[ "$(cat "$tmp/codes")" = "$(printf 'oxn 0\noxr 0')" ] || fail "exit codes: $(cat "$tmp/codes")"
echo "debian package: all checks passed"
