#!/usr/bin/env bash
# The quick start: builds the suite (installing what is missing), makes a
# fresh installation in run/ of the checkout the first time (a WS_ORVEX.INI
# whose mail directory is run/mail, and a user with a password), then runs
# the SMTP listener ws_oxn and the POP3 server ws_oxr in the foreground,
# headless, their log lines on this terminal, and prints how to send a
# first message and fetch it again.
#
# Ports: 2525 and 1100 for a normal user, as they need no privilege; 25 and
# 110 when run as root. WS_SMTP_PORT and WS_POP3_PORT choose others when
# the installation is made; later, PORT in [_SMTP] and [_POP3] of
# run/WS_ORVEX.INI does.
#
# Run by root, the servers still do not run as root: they run as the owner
# of the checkout, with only the capability to listen on ports below 1024,
# and the build and the installation belong to that owner too. When the
# checkout belongs to root itself, the servers run as the system user
# ws-orvex (made as the Debian package makes it), the build stays root's,
# and the installation goes to /var/lib/ws_orvex-quickstart, owned by
# ws-orvex, with a copy of the programs in its bin/ (a checkout under
# /root is closed to other users).
#
# Ctrl-C (or SIGTERM) stops both servers cleanly; open POP3 sessions are
# written back first. When one server ends by itself, the other is stopped
# and the script ends with the status of the one that ended.
#
# WS_BUILD_DIR and WS_RUN_DIR put the build and the installation elsewhere
# (default build/ and run/ of the checkout).
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${WS_BUILD_DIR:-$top/build}"
run="${WS_RUN_DIR:-$top/run}"

# Root of the machine (not root of a user namespace, which has no power
# outside it): the only case in which privileges are dropped.
real_root=0
if [ "$(id -u)" -eq 0 ] && [ "$(awk '{ print $1, $2, $3 }' /proc/self/uid_map)" = "0 0 4294967295" ]; then
  real_root=1
fi
# The command prefix that runs a command as the owner (empty: as this user).
owner_cmd=()
build_cmd=()
own_user=0 # 1: the servers run as ws-orvex from a copy of the programs
if [ "$real_root" -eq 1 ]; then
  owner="$(stat -c %U "$top")"
  if [ "$(stat -c %u "$top")" -eq 0 ]; then
    own_user=1
    owner=ws-orvex
    run="${WS_RUN_DIR:-/var/lib/ws_orvex-quickstart}"
    if ! getent passwd "$owner" > /dev/null; then
      adduser --system --group --quiet --home /var/lib/ws_orvex --no-create-home \
        --gecos "WS_ORVEX mail suite" "$owner" 2> /dev/null ||
        useradd --system --user-group --home-dir /var/lib/ws_orvex --no-create-home \
          --shell /usr/sbin/nologin --comment "WS_ORVEX mail suite" "$owner"
    fi
    install -d -o "$owner" -g "$(id -g "$owner")" -m 700 "$run"
  fi
  owner_cmd=(setpriv --reuid="$owner" --regid="$(id -g "$owner")" --init-groups --no-new-privs
             --inh-caps=+net_bind_service --ambient-caps=+net_bind_service --)
  [ "$own_user" -eq 0 ] && build_cmd=("${owner_cmd[@]}")
fi
as_owner() { ${owner_cmd[@]+"${owner_cmd[@]}"} "$@"; }
as_builder() { ${build_cmd[@]+"${build_cmd[@]}"} "$@"; }

bash "$top/scripts/install-deps.sh" serve
echo "== building the programs in $build"
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
if ! { [ -f "$build/CMakeCache.txt" ] ||
  as_builder cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo; } > "$log" 2>&1 ||
  ! as_builder cmake --build "$build" -j"$(nproc 2> /dev/null || echo 2)" \
    --target ws_oxn ws_oxd ws_oxr ws_orvex ws_passwd ws_user ws_alias > "$log" 2>&1; then
  tail -n 40 "$log"
  echo "serve.sh: the build failed" >&2
  exit 1
fi
bin="$build/bin"
if [ "$own_user" -eq 1 ]; then
  # The programs as built now, where ws-orvex can run them but not change them.
  install -d -m 755 "$run/bin"
  install -m 755 "$bin"/{ws_oxn,ws_oxd,ws_oxr,ws_orvex,ws_passwd,ws_user,ws_alias} "$run/bin/"
  bin="$run/bin"
fi

# ---- a fresh installation in run/ ----
# Nobody but its owner may read the mail, the passwords' hashes or the
# password file: the directory is closed to others, and so is everything
# the servers create.
umask 077
ini="$run/WS_ORVEX.INI"
netrc="$run/netrc"
if [ ! -e "$ini" ]; then
  if [ "$(id -u)" -eq 0 ]; then
    smtp="${WS_SMTP_PORT:-25}" pop="${WS_POP3_PORT:-110}"
  else
    smtp="${WS_SMTP_PORT:-2525}" pop="${WS_POP3_PORT:-1100}"
  fi
  as_owner mkdir -p "$run"
  chmod 700 "$run"
  as_owner sh -c 'printf "[_GLOBAL]\r\nMAILDIR=%s/mail\r\n[_SMTP]\r\nPORT=%s\r\n[_POP3]\r\nPORT=%s\r\n" "$1" "$2" "$3" > "$4"' \
    sh "$run" "$smtp" "$pop" "$ini"
  # The user: named after the person running this (when that name is a
  # valid user id other than root), else "demo"; a random password, kept
  # only in run/netrc (a file curl and fetchmail read) and stored hashed.
  user="${SUDO_USER:-$(id -un 2> /dev/null || true)}"
  if ! [[ "$user" =~ ^[A-Za-z0-9][A-Za-z0-9_-]{0,7}$ ]] || [ "$user" = root ]; then user=demo; fi
  password="$(head -c 12 /dev/urandom | base64 | tr '+/' 'xy')"
  printf '%s\n' "$password" | as_owner "$bin/ws_user" -C "$run" add "$user" --full-name "Quick Start User" > /dev/null
  printf 'machine 127.0.0.1 login %s password %s\n' "$user" "$password" | as_owner sh -c 'cat > "$1"' sh "$netrc"
  unset password
  printf '%s\n' "$user" | as_owner sh -c 'cat > "$1"' sh "$run/USER"
fi
user="$(cat "$run/USER" 2> /dev/null || echo demo)"
port_of() { sed -n "/^\[$1\]/,/^\[/s/^PORT=\([0-9]*\).*/\1/p" "$ini" | head -n 1; }
smtp="$(port_of _SMTP)" pop="$(port_of _POP3)"
smtp="${smtp:-25}" pop="${pop:-110}"

cat << EOF
== WS_ORVEX quick start: the installation is $run
   SMTP listener on port $smtp, POP3 server on port $pop; user $user,
   whose password is in $netrc (only you can read it).
   Send a first message, then fetch it again (in another terminal):
     swaks --server 127.0.0.1:$smtp --to $user@localhost --from me@localhost --header 'Subject: first' --body 'Hello.'
     curl -s --netrc-file $netrc pop3://127.0.0.1:$pop/1
   A mail client: outgoing SMTP 127.0.0.1 port $smtp, no authentication; incoming POP3
   127.0.0.1 port $pop, user $user, the password from $netrc.
   More users: $bin/ws_user -C $run add NAME   (the password on standard input)
EOF
if [ "$smtp" != 25 ] || [ "$pop" != 110 ]; then
  cat << EOF
   Ports 25 and 110 need a privilege: run this with sudo from a fresh run/ (the servers
   then run as you, with only the capability to listen on them), or give the programs
   the capability (sudo setcap cap_net_bind_service=+ep $bin/ws_oxn $bin/ws_oxr)
   and set PORT=25 in [_SMTP] and PORT=110 in [_POP3] of $ini.
EOF
fi
echo "   Ctrl-C stops both servers."

# ---- the two servers in the foreground ----
stopping=0
oxn="" oxr=""
stop() {
  stopping=1
  kill -TERM $oxn $oxr 2> /dev/null || true
}
trap stop INT TERM
cd "$run"
# Each line a server writes gets the server's name in front. The line
# prefixers ignore Ctrl-C and end when their server does; the script waits
# for them, so the servers' last lines come before its own.
prefix() {
  trap '' INT TERM
  exec sed -u "s/^/$1: /"
}
exec {oxn_out}> >(prefix ws_oxn)
oxn_pfx=$!
exec {oxr_out}> >(prefix ws_oxr)
oxr_pfx=$!
# Each server in a session of its own, so that Ctrl-C reaches this script
# only and each server gets exactly one SIGTERM. A simple command, not a
# function, so that the process started is the server itself.
${owner_cmd[@]+"${owner_cmd[@]}"} setsid "$bin/ws_oxn" < /dev/null >&"$oxn_out" 2>&1 {oxn_out}>&- {oxr_out}>&- &
oxn=$!
${owner_cmd[@]+"${owner_cmd[@]}"} setsid "$bin/ws_oxr" < /dev/null >&"$oxr_out" 2>&1 {oxn_out}>&- {oxr_out}>&- &
oxr=$!
exec {oxn_out}>&- {oxr_out}>&-

# Wait for whichever server ends first; its status is the script's. The
# other one is then stopped, and `running` keeps the pids not yet reaped.
first="" status=0 running=("$oxn" "$oxr")
while [ ${#running[@]} -gt 0 ]; do
  ended=""
  set +e
  wait -n -p ended "${running[@]}"
  rc=$?
  set -e
  [ -n "${ended:-}" ] || continue # a signal came; stop() has run
  name=ws_oxn other=$oxr
  [ "$ended" = "$oxr" ] && name=ws_oxr other=$oxn
  if [ ${#running[@]} -eq 2 ]; then
    running=("$other")
  else
    running=()
  fi
  if [ -z "$first" ]; then
    first=$name status=$rc
    if [ "$stopping" -eq 0 ] && [ ${#running[@]} -gt 0 ]; then
      echo "== $name ended with status $rc; stopping the other server"
      stopping=1
      kill -TERM "$other" 2> /dev/null || true
    fi
  elif [ "$status" -eq 0 ]; then
    status=$rc
  fi
done
wait "$oxn_pfx" "$oxr_pfx" 2> /dev/null || true
echo "== both servers have stopped (status $status)"
exit "$status"
