#!/bin/bash
# Every program's command line as an administrator meets it: --help prints
# the usage on standard output, --version the program's and the suite's
# version, an option the program does not know is named on standard error
# with the usage and ends with status 2. None of them makes a settings
# file, a mail directory or anything else in a fresh home or the current
# directory. Runs inside a private namespace (netns.sh).
#   command_lines_test.sh BINDIR
set -u
bin=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/.config" XDG_DATA_HOME="$tmp/home/.local/share"
mkdir -p "$HOME" "$tmp/cwd"
cd "$tmp/cwd"

# run PROGRAM ARGS...: status in $rc, streams in out.txt and err.txt (kept
# outside the watched directories).
run() {
  timeout 10 "$bin/$1" "${@:2}" < /dev/null > "$tmp/out.txt" 2> "$tmp/err.txt"
  rc=$?
}
expect() { # WHAT STATUS STREAM-THAT-HAS-TEXT PATTERN
  [ "$rc" = "$2" ] || fail "$1: exit status $rc, not $2 (out: $(cat "$tmp/out.txt") err: $(cat "$tmp/err.txt"))"
  local other=err
  [ "$3" = err ] && other=out
  grep -q -- "$4" "$tmp/$3.txt" || fail "$1: no \"$4\" on std$3: $(cat "$tmp/$3.txt")"
  [ -s "$tmp/$other.txt" ] && fail "$1: std$other is not empty: $(cat "$tmp/$other.txt")"
  [ -z "$(ls -A "$HOME" "$tmp/cwd" | grep -v ':$')" ] || fail "$1 created: $(find "$HOME" "$tmp/cwd" -mindepth 1)"
}

for p in ws_oxn ws_oxr ws_oxd ws_orvex ws_passwd ws_user ws_alias; do
  run $p --help
  expect "$p --help" 0 out "^usage: $p"
  run $p --version
  expect "$p --version" 0 out "^$p [0-9][0-9.]* (WS_ORVEX [0-9][0-9.]*)\$"
  [ "$(wc -l < "$tmp/out.txt")" = 1 ] || fail "$p --version prints one line"
  for word in --bogus -z; do
    run $p $word
    expect "$p $word" 2 err "^$p: unknown option $word\$"
    grep -q "^usage: $p" "$tmp/err.txt" || fail "$p $word: no usage on stderr"
  done
done

# Words the servers and the reader do not take, and options after the
# agent's own that are none of its.
for cmd in "ws_oxn extra" "ws_oxr -d" "ws_orvex file.txt" "ws_oxd -qr -x --now" "ws_oxd -f a.txt -t joe -z" \
           "ws_oxd -t joe -h" "ws_user list --all" "ws_user remove joe --force" "ws_alias --list"; do
  # shellcheck disable=SC2086
  run $cmd
  expect "$cmd" 2 err "^${cmd%% *}: "
done
# The agent's command line is one text as the listener and the reader pass
# it: an option in it counts too, a DEL-enclosed value may hold anything.
run ws_oxd "-f a.txt -t joe --bcc x"
expect "ws_oxd as one text" 2 err "unknown option --bcc"

# The agent's own command lines go on as before: each job runs headless and
# ends by itself with status 0 and its log on standard output.
inst="$tmp/inst"
mkdir -p "$inst"
printf '[_GLOBAL]\r\nMAILDIR=%s/mail\r\n' "$inst" > "$inst/WS_ORVEX.INI"
printf 'Hello.\r\n' > "$inst/letter.txt"
cd "$inst"
while IFS='|' read -r cmd want; do
  run ws_oxd "$cmd"
  [ "$rc" = 0 ] || fail "ws_oxd '$cmd': status $rc (err: $(cat "$tmp/err.txt"))"
  grep -qF -- "$want" "$tmp/out.txt" || fail "ws_oxd '$cmd': no \"$want\" in: $(cat "$tmp/out.txt")"
  [ -s "$tmp/err.txt" ] && fail "ws_oxd '$cmd' wrote on stderr: $(cat "$tmp/err.txt")"
done <<EOT
-sq -x|outbound queue is empty
-qr -x|outbound queue is empty
SEND|[dialog] Create Message
-t joe -s a-b|[dialog] Create Message
-i letter.txt -s x|[dialog] Create Message
-t joe -x|[messagebox] WS_ORVEX unknown arg: -x
-f letter.txt -t root -s x|completed queue request
$inst/mail/SPOOL/QHDR0001.SMT|failed to open
EOT
[ "$(ls "$inst/mail/root" 2> /dev/null)" ] || fail "the -f message did not reach root's mailbox"
echo "command lines: ok"
