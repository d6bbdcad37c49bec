#!/bin/sh
# cmake --install into a temporary prefix: the programs (and nothing else)
# in bin, a man page for each that renders without warnings, both systemd
# units naming the installed programs (systemd-analyze verify clean where
# it is available), the logrotate file and the documentation.
#   install_test.sh BUILD_DIR
set -u
build="$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
p="$tmp/prefix"
fail() { echo "FAIL: $*"; exit 1; }

cmake --install "$build" --prefix "$p" > "$tmp/install.log" 2>&1 || { cat "$tmp/install.log"; fail "cmake --install"; }

bins="ws_oxd ws_passwd ws_user ws_alias ws_check"
[ -x "$build/bin/ws_orvex" ] && bins="$bins ws_orvex"
sbins="ws_oxn ws_oxr ws_sendmail"
programs="$bins $sbins"
for prog in $bins; do
  [ -x "$p/bin/$prog" ] || fail "bin/$prog is not installed"
done
for prog in $sbins; do
  [ -x "$p/sbin/$prog" ] || fail "sbin/$prog is not installed"
done
for f in "$p"/bin/* "$p"/sbin/*; do
  case " $programs sendmail mailq " in *" $(basename "$f") "*) ;; *) fail "$f is installed (a test helper?)" ;; esac
done
[ "$(readlink "$p/sbin/sendmail")" = ws_sendmail ] || fail "sbin/sendmail is no link to ws_sendmail"
[ "$(readlink -f "$p/bin/mailq")" = "$(readlink -f "$p/sbin/ws_sendmail")" ] || fail "bin/mailq is no link to ws_sendmail"

man_of() {
  case "$1" in ws_oxn | ws_oxr | ws_sendmail) echo "$p/share/man/man8/$1.8.gz" ;; *) echo "$p/share/man/man1/$1.1.gz" ;; esac
}
for prog in $programs; do
  page=$(man_of "$prog")
  [ -f "$page" ] || fail "no man page for $prog ($page)"
  out=$(zcat "$page" | groff -ww -t -man -z 2>&1) || fail "groff on $page"
  [ -z "$out" ] || fail "groff warns on $page: $out"
  text=$(MANWIDTH=80 man -l "$page" 2> "$tmp/man.err") || fail "man -l $page"
  [ -s "$tmp/man.err" ] && fail "man -l $page warns: $(cat "$tmp/man.err")"
  echo "$text" | grep -q "^NAME" && echo "$text" | grep -q "$prog" || fail "man -l $page shows no page"
done
zcat "$(man_of ws_oxd)" | grep -q -- '-qr -x' || fail "the agent's page has no command line"
zcat "$(man_of ws_oxr)" | grep -q 'SIGTERM' || fail "the POP3 server's page names no signals"

for unit in ws_oxn ws_oxr; do
  f="$p/lib/systemd/system/$unit.service"
  [ -f "$f" ] || fail "no unit $unit.service"
  grep -qx "ExecStart=$p/sbin/$unit" "$f" || fail "$unit.service does not start $p/sbin/$unit"
  for line in User=ws-orvex WorkingDirectory=/var/lib/ws_orvex AmbientCapabilities=CAP_NET_BIND_SERVICE \
              Restart=on-failure KillSignal=SIGTERM ProtectSystem=strict ReadWritePaths=/var/lib/ws_orvex \
              NoNewPrivileges=yes PrivateTmp=yes 'ExecReload=/bin/kill -HUP $MAINPID'; do
    grep -qx "$line" "$f" || fail "$unit.service lacks $line"
  done
done
if command -v systemd-analyze > /dev/null; then
  out=$(cd "$p/lib/systemd/system" && MANPATH="$p/share/man" systemd-analyze verify ws_oxn.service ws_oxr.service 2>&1) ||
    fail "systemd-analyze verify: $out"
  [ -z "$out" ] || fail "systemd-analyze verify warns: $out"
else
  echo "systemd-analyze is not here: the units are not verified"
fi

rot="$p/etc/logrotate.d/ws-orvex"
[ -f "$rot" ] || fail "no logrotate file"
grep -q '^/var/lib/ws_orvex/mail/SPOOL/SYSLOG {' "$rot" && grep -q 'copytruncate' "$rot" || fail "logrotate file: $(cat "$rot")"
for f in copyright changelog.Debian.gz examples/WS_ORVEX.INI; do
  [ -f "$p/share/doc/ws-orvex/$f" ] || fail "no share/doc/ws-orvex/$f"
done
echo "install: all checks passed"
