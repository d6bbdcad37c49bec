#!/usr/bin/env bash
# The delivery agent against a real Postfix that offers STARTTLS, on
# another loopback address of a private network namespace: the gateway is
# required to speak TLS (_SMTP GATETLS=1), the message arrives, and both
# logs say that TLS was used. Needs root (Postfix runs as its own users, so
# no user namespace) and Postfix installed; exits 77 (skipped) otherwise.
# Run by CTest through tests/support/netns.sh --real-root.
#   postfix_tls.sh WS_BIN_DIR
set -euo pipefail
bin=$(realpath "${1:?WS_BIN_DIR missing}")
here=$(cd "$(dirname "$0")" && pwd)
peer=$here/../../../bench/peers/postfix_peer.sh
# Inside the namespaces of tests/support/netns.sh --real-root.
if [ "${WS_IN_NETNS:-}" != 1 ] || [ "$(id -u)" != 0 ] || ! command -v postfix > /dev/null; then
  echo "needs root, Postfix and the namespaces of netns.sh: skipped"
  exit 77
fi

tmp=$(mktemp -d /tmp/oxd_pf.XXXXXX)
chmod 755 "$tmp"
pf=$tmp/pf
cleanup() {
  bash "$peer" stop "$pf" > /dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
bash "$peer" start "$pf" 127.0.0.2 peer.test
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$pf/etc/key.pem" \
  -out "$pf/etc/cert.pem" -days 2 -subj /CN=peer.test 2> /dev/null
chmod 600 "$pf/etc/key.pem"
cat >> "$pf/etc/main.cf" <<CF
smtpd_tls_security_level = may
smtpd_tls_cert_file = $pf/etc/cert.pem
smtpd_tls_key_file = $pf/etc/key.pem
smtpd_tls_loglevel = 1
CF
echo "tlsmgr    unix  -       -       n       1000?   1       tlsmgr" >> "$pf/etc/master.cf"
bash "$peer" stop "$pf"
bash "$peer" start "$pf" 127.0.0.2 peer.test

suite=$tmp/suite
mkdir -p "$suite"
# The suite's own listener would be on 127.0.0.1 only (Postfix has port 25
# of 127.0.0.2): otherwise mail for the gateway would be mail for itself.
printf '[_GLOBAL]\r\nMAILDIR=%s/MAIL\r\n[_SMTP]\r\nDIRECT=0\r\nGATE=peer.test\r\nGATETLS=1\r\nBINDADDR=127.0.0.1\r\n' "$suite" > "$suite/WS_ORVEX.INI"
printf 'Hello over TLS.\r\n' > "$suite/letter.txt"
out=$(cd "$suite" && XDG_CONFIG_HOME=$suite/xdg XDG_DATA_HOME=$suite/xdg \
  "$bin/ws_oxd" "-f $suite/letter.txt -t joe@peer.test -s secure" < /dev/null 2>&1)
fail() {
  echo "FAILED: $1"
  echo "$out"
  cat "$pf/maillog" 2> /dev/null || true
  exit 1
}
grep -q 'OUT> "STARTTLS"' <<< "$out" || fail "no STARTTLS sent"
grep -Eq 'TLS started: TLSv1\.[23] ' <<< "$out" || fail "the agent's log does not say TLS was used"
grep -q 'Remote successful to joe@peer.test' <<< "$out" || fail "not delivered"
bash "$peer" wait-delivered "$pf" 1 20 || fail "Postfix did not deliver the message"
grep -q 'Hello over TLS.' "$pf/mail/joe" || fail "the text is not in the mailbox"
grep -Eq 'TLS connection established from [^ ]*\[127\.0\.0\.1\]' "$pf/maillog" || fail "Postfix's log has no TLS session"
echo "postfix_tls: passed"
