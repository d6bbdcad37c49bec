#!/bin/sh
# ws_user and ws_alias keep the user file, the alias file and their sections
# of the configuration file as the dialogs do: a fresh installation is
# created on the first add, names that would break a file or a path are
# refused, a mailbox is removed only after a yes, and a tool run by root on
# an installation of another user writes its files as that user.
#   admin_tools_test.sh WS_USER WS_ALIAS
set -u
ws_user="$1"
ws_alias="$2"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
chmod 755 "$tmp"
export XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data"
fail() { echo "FAIL: $*"; exit 1; }
inst="$tmp/inst"
mkdir -p "$inst" "$tmp/elsewhere"
printf '[_GLOBAL]\r\nMAILDIR=%s/mail\r\n' "$inst" > "$inst/WS_ORVEX.INI"
ini="$inst/WS_ORVEX.INI"
users="$inst/mail/CFG/USERS.SYS"
aliases="$inst/mail/CFG/ALIASES.SYS"
cd "$inst"

# ---- users ----
printf 'S3cret word\n' | "$ws_user" add joe --full-name "Joe Bloggs" --address=joe@example.test > out.txt ||
  fail "adding joe: $(cat out.txt)"
grep -q "Added user joe (password set) to $users, section \[joe\] of $ini." out.txt || fail "confirmation: $(cat out.txt)"
[ "$(tr -d '\r' < "$users")" = "$(printf 'root\njoe')" ] || fail "the first add made the tree with root, then joe: $(cat "$users")"
[ -f "$aliases" ] && [ -f "$inst/mail/SPOOL/SYSLOG" ] || fail "the first add made the whole tree"
grep -q '^FULLNAME=Joe Bloggs' "$ini" && grep -q '^MAILADDR=joe@example.test' "$ini" || fail "joe's section: $(cat "$ini")"
grep -q '^PASSWORD={CRYPT}\$y\$' "$ini" || fail "joe's password is stored hashed"
grep -q 'S3cret' "$ini" && fail "the clear password was stored"

printf 'pw\n' | "$ws_user" add JOE 2> err.txt && fail "a second JOE was added"
grep -q 'is a user already' err.txt || fail "no message for a known user"
for bad in toolongname ../x a/b cfg Spool _SMTP -x "a b" "" 'x=y'; do
  printf 'pw\n' | "$ws_user" add "$bad" 2> err.txt && fail "the user id '$bad' was accepted"
  grep -q 'is no user id' err.txt || fail "no reason for '$bad': $(cat err.txt)"
done
"$ws_user" add ann < /dev/null 2> err.txt && fail "ann was added without a password"
grep -q 'no password given' err.txt || fail "no message for a missing password"
"$ws_user" add ann --no-password > /dev/null || fail "adding ann without a password"
grep -q '^MAILADDR=ann' "$ini" || fail "the address defaults to the user id"
"$ws_user" list > list.txt || fail "list"
printf 'root\tSystem Administrator\troot\tno password\njoe\tJoe Bloggs\tjoe@example.test\tpassword\nann\t\tann\tno password\n' > want.txt
cmp -s list.txt want.txt || fail "list: $(cat list.txt)"

# -C: another directory's installation.
cd "$tmp/elsewhere"
printf 'pw\n' | "$ws_user" -C "$inst" add bob > /dev/null || fail "add with -C"
grep -q '^bob' "$users" || fail "bob not in $users"
"$ws_user" -C "$tmp/nowhere" list 2> err.txt && fail "-C into a missing directory"
grep -q 'cannot change into' err.txt || fail "no message for a missing -C directory"
cd "$inst"

# Removing a user with a mailbox asks first; no answer removes nothing.
printf 'From a Mon Jan  1 00:00:00 2026\r\n\r\nhi\r\n' > "$inst/mail/joe"
"$ws_user" remove joe < /dev/null > out.txt 2> err.txt && fail "joe was removed without a yes"
grep -q "Remove joe and the mailbox $inst/mail/joe (" err.txt || fail "no question: $(cat err.txt)"
grep -q 'nothing removed' err.txt && grep -q '^joe' "$users" && grep -q '^\[joe\]' "$ini" || fail "joe went without a yes"
echo y | "$ws_user" remove joe > out.txt 2> err.txt || fail "removing joe: $(cat err.txt)"
grep -q '^joe' "$users" && fail "joe still in the user file"
grep -q '^\[joe\]' "$ini" && fail "joe's section is still there"
[ -e "$inst/mail/joe" ] && fail "joe's mailbox stayed after a yes"
grep -q "Removed the mailbox $inst/mail/joe." out.txt || fail "no report of the removed mailbox"
[ "$(ls "$inst/mail/LOCKS")" = "" ] || fail "a lock file was left: $(ls "$inst/mail/LOCKS")"

printf 'mail\r\n' > "$inst/mail/ann"
"$ws_user" remove ann --keep-mailbox < /dev/null > out.txt || fail "removing ann, keeping the mailbox"
[ -f "$inst/mail/ann" ] || fail "ann's mailbox was removed in spite of --keep-mailbox"
printf 'mail\r\n' > "$inst/mail/bob"
printf 'copy\r\n' > "$inst/mail/bob.POP"
"$ws_user" remove bob --yes > out.txt 2> err.txt && fail "bob's mailbox went while a POP3 copy is there"
grep -q 'a POP3 session works on' err.txt && [ -f "$inst/mail/bob" ] || fail "bob's mailbox during a session"
grep -q '^bob' "$users" && fail "bob is still a user"
"$ws_user" remove nobody < /dev/null 2> err.txt && fail "an unknown user was removed"
grep -q 'is not a user' err.txt || fail "no message for an unknown user"

# ---- aliases ----
"$ws_alias" add sales joe@example.test > out.txt || fail "adding sales"
grep -q "Added alias sales = joe@example.test in $aliases" out.txt || fail "alias confirmation: $(cat out.txt)"
grep -q '^sales=joe@example.test' "$ini" || fail "no [_aliases] value for sales"
"$ws_alias" add SALES root > out.txt || fail "changing sales"
grep -q '^Changed alias' out.txt || fail "a known alias is changed: $(cat out.txt)"
[ "$(grep -ci '^sales' "$aliases")" = 1 ] || fail "sales is once in the alias file"
"$ws_alias" list > list.txt || fail "alias list"
printf 'author\troot\npostmaster\troot\nsales\troot\n' > want.txt
cmp -s list.txt want.txt || fail "alias list: $(cat list.txt)"
for bad in "a b" "a=b" "[x]" "" "abcdefghijklmnopqrst"; do
  "$ws_alias" add "$bad" root 2> err.txt && fail "the alias name '$bad' was accepted"
done
"$ws_alias" add x "" 2> /dev/null && fail "an empty target was accepted"
# Targets mail cannot go to are refused, with the reason, and nothing is written.
"$ws_alias" add aa bb > /dev/null 2> err.txt || fail "adding aa before bb exists"
grep -q 'note: mail for aa is refused until bb is a user or an alias' err.txt || fail "no note: $(cat err.txt)"
while IFS='|' read -r name target why; do
  "$ws_alias" add "$name" "$target" > /dev/null 2> err.txt && fail "$name = $target was accepted"
  grep -qF "ws_alias: $target cannot be the target of $name: $why" err.txt || fail "$name: $(cat err.txt)"
  grep -qi "^$name=" "$ini" && fail "$name written to [_aliases]"
done << 'END'
tmpfile|/tmp/x|"/tmp/x" is a file path, not an address
self|SELF|an alias cannot name itself
bb|aa|it leads back to "bb" (an alias loop)
bb|<AA>|it leads back to "bb" (an alias loop)
END
"$ws_alias" add runner '|/bin/sh -c id' > /dev/null 2> err.txt && fail "a program was accepted"
grep -qF 'is a program, not an address' err.txt || fail "program: $(cat err.txt)"
"$ws_alias" add bb root > /dev/null 2> err.txt || fail "ending the chain at root"
[ -s err.txt ] && fail "a note for a chain that ends at a user: $(cat err.txt)"
"$ws_alias" remove aa > /dev/null && "$ws_alias" remove bb > /dev/null || fail "removing aa and bb"
"$ws_alias" remove sales > /dev/null || fail "removing sales"
grep -qi '^sales' "$aliases" && fail "sales still in the alias file"
grep -qi '^sales=' "$ini" && fail "sales still in [_aliases]"
"$ws_alias" remove sales 2> /dev/null && fail "a missing alias was removed"

# ---- run as root on an installation that belongs to another user ----
if [ "$(id -u)" = 0 ]; then
  chown -R 65534:65534 "$inst"
  printf 'pw\n' | "$ws_user" add carl > /dev/null || fail "root adding carl"
  "$ws_alias" add help carl > /dev/null || fail "root adding an alias"
  for f in "$ini" "$users" "$aliases"; do
    [ "$(stat -c %u "$f")" = 65534 ] || fail "$f now belongs to $(stat -c %U "$f")"
  done
fi
echo "ws_user, ws_alias: all checks passed"
