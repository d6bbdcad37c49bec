#!/usr/bin/env bash
# Installs the Debian packages the suite needs and that are missing.
#   install-deps.sh build   what building and running needs
#   install-deps.sh serve   that, plus the clients the quick start's printed
#                           commands use (swaks, curl)
#   install-deps.sh test    building, plus the real clients and peers the tests use
#   install-deps.sh bench   the tests' packages, plus the peers only the benchmarks use
set -euo pipefail
build=(build-essential cmake pkg-config libcrypt-dev libssl-dev zlib1g-dev libncurses-dev libgmime-3.0-dev w3m libgtest-dev libgmock-dev
       libbenchmark-dev scdoc)
tests=(iproute2 util-linux procps python3 openssl tmux curl swaks fetchmail getmail6 python3-aiosmtpd s-nail git git-email libmailtools-perl
       python3-dnslib python3-dkim msmtp clang libclang-rt-14-dev clang-format clang-tidy lintian man-db groff-base file
       dovecot-core dovecot-pop3d postfix)
serve=(swaks curl)
bench=(mutt)
want=("${build[@]}")
case "${1:-build}" in
  serve) want+=("${serve[@]}") ;;
  test) want+=("${tests[@]}") ;;
  bench) want+=("${tests[@]}" "${bench[@]}") ;;
esac
missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
$sudo apt-get update -q
# Peers such as Dovecot are started privately by the tests: no daemon of
# theirs may start on this machine while they are installed.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | $sudo tee /usr/sbin/policy-rc.d > /dev/null
  $sudo chmod 755 /usr/sbin/policy-rc.d
  trap '$sudo rm -f /usr/sbin/policy-rc.d' EXIT
fi
# Postfix is only a peer the tests start privately: no configuration of
# its own on this machine.
echo "postfix postfix/main_mailer_type select No configuration" | $sudo debconf-set-selections
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
