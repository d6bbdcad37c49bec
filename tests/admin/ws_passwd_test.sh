#!/bin/sh
# ws_passwd stores a password hashed in the configuration file the programs
# use (current directory first, then the settings directory) and refuses
# unknown users and empty passwords.
set -u
tool="$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data"
mkdir -p "$tmp/config/ws_orvex" "$tmp/mail/CFG" "$tmp/work"
printf '[_GLOBAL]\r\nMAILDIR=%s/mail\r\n' "$tmp" > "$tmp/config/ws_orvex/WS_ORVEX.INI"
printf 'root\r\nJoe\r\n' > "$tmp/mail/CFG/USERS.SYS"
fail() { echo "FAIL: $*"; exit 1; }

cd "$tmp/work"
printf 'S3cret word\n' | "$tool" joe > out.txt || fail "setting joe's password"
grep -q 'Password of joe set.' out.txt || fail "no confirmation"
ini="$tmp/config/ws_orvex/WS_ORVEX.INI"
grep -q '^PASSWORD={CRYPT}\$y\$' "$ini" || fail "no hashed password in $ini"
grep -q 'S3cret' "$ini" && fail "the clear password was stored"

printf 'x\n' | "$tool" nobody 2> err.txt && fail "an unknown user was accepted"
grep -q 'not a user' err.txt || fail "no message for an unknown user"
printf '\n' | "$tool" root && fail "an empty password was accepted"
"$tool" 2> /dev/null && fail "no user given was accepted"

# A configuration file in the current directory wins.
printf '[_GLOBAL]\r\nMAILDIR=%s/mail\r\n' "$tmp" > "$tmp/work/ws_orvex.ini"
printf 'other\n' | "$tool" root > /dev/null || fail "setting root's password"
grep -q '^PASSWORD={CRYPT}' "$tmp/work/ws_orvex.ini" || fail "the current directory's file was not used"
[ "$(grep -c '^PASSWORD=' "$ini")" = 1 ] || fail "the settings directory's file was changed"
echo "ws_passwd: all checks passed"
