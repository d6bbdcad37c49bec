#!/bin/sh
# ws_check as an administrator runs it: a sound installation gives the
# settings in effect of every section and status 0; each kind of problem
# is named with its file and line on standard error and gives status 1;
# it makes nothing (no mail directory). Runs inside a private namespace.
#   ws_check_test.sh WS_CHECK
set -u
ws_check="$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/.config"
fail() { echo "FAIL: $*"; exit 1; }
inst="$tmp/inst"
mkdir -p "$inst/mail/CFG" "$inst/mail/SPOOL" "$inst/mail/LOCKS" "$HOME"
ini="$inst/WS_ORVEX.INI"
printf 'root\r\njoe\r\n' > "$inst/mail/CFG/USERS.SYS"
printf 'postmaster\r\n' > "$inst/mail/CFG/ALIASES.SYS"
good='[_GLOBAL]\r\nMAILDIR=%s/mail\r\n[_POP3]\r\nFAILDELAY=1\r\n[_aliases]\r\npostmaster=root\r\n[root]\r\nPASSWORD=pw\r\n'
printf "$good" "$inst" > "$ini"

"$ws_check" -C "$inst" > "$tmp/out" 2> "$tmp/err" || fail "a sound installation: $(cat "$tmp/err")"
grep -q 'no problems found' "$tmp/err" || fail "no all-clear: $(cat "$tmp/err")"
for line in '[_SMTP]' 'FAILDELAY=1' 'MAXHOPS=50  ; default' '[_POP3]' 'PORT=110  ; default' '[_TLS]' \
            'postmaster=root' '[joe]  ; user' '; no PASSWORD: POP3 refuses the user' 'PASSWORD=(set)'; do
  grep -qxF "$line" "$tmp/out" || fail "the settings lack '$line': $(cat "$tmp/out")"
done
grep -q '=pw' "$tmp/out" && fail "a password is shown"

# Each line: what the INI gets after the sound part, and what stderr says
# about it (the sound part has 8 lines).
while IFS='|' read -r add want; do
  printf "$good$add" "$inst" > "$ini"
  "$ws_check" -C "$inst" > "$tmp/out" 2> "$tmp/err"
  rc=$?
  [ $rc = 1 ] || fail "'$add' gives status $rc"
  grep -qF "ws_check: $want" "$tmp/err" || fail "'$add': want '$want', got: $(cat "$tmp/err")"
done <<EOT
[_SMTP\r\n|$ini:9: [_SMTP: a section line without its closing "]"
[_TLS]\r\nIDLETIMEOUT 5\r\n|$ini:10: "IDLETIMEOUT 5" is no "key=value" line
[_pop3]\r\nFAILDELAY=5\r\n|$ini:9: a second [_pop3] section: only the first is read
[_SMTP]\r\nTIMER=ten\r\n|$ini:10: [_SMTP] TIMER: "ten" is no number (the programs read 0)
[_SMTP]\r\nMAXRCTP=5\r\n|$ini:10: [_SMTP] MAXRCTP: no program reads this key
[_SMTP]\r\nPORT=abc\r\n|$ini:10: [_SMTP] PORT: "abc" is no port (a number from 1 to 65535)
[_SMTP]\r\nBINDADDR=localhost\r\n|$ini:10: [_SMTP] BINDADDR: "localhost" is no numeric IPv4 or IPv6 address
[_SMTP]\r\nRELAYNETS=127.0.0.0/8, 10.1.2/8\r\n|$ini:10: [_SMTP] RELAYNETS: "10.1.2/8" is no IPv4 network
[_TLS]\r\nCERTFILE=/nonexistent/c.pem\r\n|$ini:10: [_TLS] CERTFILE: cannot read /nonexistent/c.pem: No such file or directory
[_TLS]\r\nCERTFILE=$ini\r\n|$ini:10: [_TLS] CERTFILE: TLS is not offered
[_DKIM]\r\nDOMAIN=example.org\r\nKEYFILE=/nonexistent/k.pem\r\n|$ini:11: [_DKIM] KEYFILE: cannot read /nonexistent/k.pem: No such file or directory
EOT
# DKIM keys: the TXT records to publish, as a verifier reads them; a key
# others may read is a problem.
openssl genpkey -algorithm ED25519 -out "$inst/ed.pem" 2> /dev/null || fail "no Ed25519 key made"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$inst/rsa.pem" 2> /dev/null || fail "no RSA key made"
chmod 600 "$inst/ed.pem" "$inst/rsa.pem"
dkim='[_DKIM]\r\nDOMAIN=example.org\r\nSELECTOR=mail\r\nKEYFILE=%s/rsa.pem\r\nSELECTOR2=mailed\r\nKEYFILE2=%s/ed.pem\r\n'
printf "$good$dkim" "$inst" "$inst" "$inst" > "$ini"
"$ws_check" -C "$inst" > "$tmp/out" 2> "$tmp/err" || fail "DKIM keys: $(cat "$tmp/err")"
rsa=$(openssl pkey -in "$inst/rsa.pem" -pubout -outform DER | base64 -w0)
ed=$(openssl pkey -in "$inst/ed.pem" -pubout -outform DER | tail -c 32 | base64 -w0)
for line in "mail._domainkey.example.org. IN TXT \"v=DKIM1; k=rsa; p=$rsa\"" \
            "mailed._domainkey.example.org. IN TXT \"v=DKIM1; k=ed25519; p=$ed\""; do
  grep -qxF "$line" "$tmp/out" || fail "no record '$line': $(cat "$tmp/out")"
done
chmod 644 "$inst/ed.pem"
"$ws_check" -C "$inst" > /dev/null 2> "$tmp/err" && fail "a DKIM key others may read gives status 0"
grep -qF "[_DKIM] KEYFILE2: no DKIM signature can be made: key file $inst/ed.pem may be used by others" "$tmp/err" ||
  fail "a DKIM key others may read: $(cat "$tmp/err")"

printf "$good" "$tmp/none" > "$ini"
"$ws_check" -C "$inst" > /dev/null 2> "$tmp/err" && fail "a missing mail directory gives status 0"
grep -qF "$ini:2: [_GLOBAL] MAILDIR: the mail directory $tmp/none/mail: No such file or directory" "$tmp/err" ||
  fail "a missing mail directory: $(cat "$tmp/err")"
[ -e "$tmp/none" ] && fail "ws_check made the mail directory"

printf "$good" "$inst" > "$ini"
printf 'root\r\njoe\r\nverylongname\r\nJOE\r\n' > "$inst/mail/CFG/USERS.SYS"
printf 'postmaster\r\nghost\r\n' > "$inst/mail/CFG/ALIASES.SYS"
"$ws_check" -C "$inst" > /dev/null 2> "$tmp/err" && fail "problems of the name files give status 0"
for want in "USERS.SYS:3: \"verylongname\" is longer than 8 characters" "USERS.SYS:4: user JOE is listed twice" \
            "ALIASES.SYS:2: alias ghost has no target in [_aliases]"; do
  grep -qF "$want" "$tmp/err" || fail "want '$want', got: $(cat "$tmp/err")"
done
echo "ws_check: ok"
