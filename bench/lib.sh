# The benchmark scripts' shared set-up and reporting (sourced, not run):
# clocks and arithmetic, waiting for a port, a mail directory for the
# suite, the machine's load, and the ratio of each pair of runs.

# Seconds since the epoch, with nanoseconds.
now() { date +%s.%N; }
# Arithmetic on decimal numbers: calc "2000 / 4.25".
calc() { awk "BEGIN { print $* }"; }
# The median of the numbers on standard input, one a line.
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
# Messages in mbox files (their separator lines).
count_from() { cat "$@" 2> /dev/null | grep -c '^From ' || true; }

# Waits until something takes connections on ADDR port 25 (or PORT).
wait_port() {
  local port=${2:-25}
  for _ in $(seq 200); do
    if (exec 3<> "/dev/tcp/$1/$port") 2> /dev/null; then return 0; fi
    sleep 0.02
  done
  echo "nothing listens on $1:$port" >&2
  return 1
}

# "load L1 L5 L15 on N processors": the machine is shared, so every row
# says how busy it was before and after its runs.
load_line() { echo "load $1: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) processors"; }

# A mail directory for ws_oxn and ws_oxd under DIR with the user root:
# DIR/bin (the programs named after DIR, copied from WS_BIN), DIR/run (the
# settings file; started there), DIR/MAIL, DIR/home.
install_suite() {
  local d=$1
  shift
  mkdir -p "$d/bin" "$d/run" "$d/MAIL/CFG" "$d/MAIL/SPOOL" "$d/MAIL/LOCKS" "$d/home"
  local p
  for p in "$@"; do cp "$WS_BIN/$p" "$d/bin/"; done
  printf 'root\r\n' > "$d/MAIL/CFG/USERS.SYS"
  printf 'postmaster\r\n' > "$d/MAIL/CFG/ALIASES.SYS"
  : > "$d/MAIL/SPOOL/SYSLOG"
  printf '[_GLOBAL]\r\nMAILDIR=%s\r\n[_MAIL]\r\nUSERID=root\r\n[root]\r\nMAILADDR=root\r\n[_aliases]\r\npostmaster=root\r\n' \
    "$d/MAIL" > "$d/run/WS_ORVEX.INI"
}
# The environment the suite's programs of DIR run with.
suite_env() { echo "HOME=$1/home XDG_CONFIG_HOME=$1/home/.config XDG_DATA_HOME=$1/home/.local/share"; }

# pair_ratios LABEL FILE_NUM FILE_DEN: the ratio num/den of each pair (line
# by line, in pair order) and their median, as one line.
pair_ratios() {
  paste "$2" "$3" | awk '{print $1 / $2}' > "$2.ratios"
  printf '%s of each pair in pair order: %s; median of the pairs %.2f\n' "$1" \
    "$(awk '{printf "%s%.2f", (NR > 1 ? ", " : ""), $1}' "$2.ratios")" "$(median < "$2.ratios")"
}

# System calls of the suite's own processes in a trace made with
# "strace -f -ff -o PREFIX": every thread of the traced program and what a
# child it starts does before it runs another program (a stub agent's
# shell is not the suite). Prints "TOTAL NAME=COUNT ..." for NAMES.
suite_syscalls() {
  local prefix=$1
  shift
  awk -v names="$*" '
    BEGIN { n = split(names, want, " "); for (i = 1; i <= n; i++) c[want[i]] = 0 }
    FNR == 1 { other = 0 }
    other { next }
    /^(\+\+\+|---)/ { next }
    {
      call = $0
      sub(/\(.*/, "", call)
      if (call ~ /^execve/ && FNR > 1) { other = 1 }
      total++
      if (call in c) c[call]++
    }
    END { printf "%d", total; for (k in c) printf " %s=%d", k, c[k]; print "" }' "$prefix".*
}

# COUNT spool entries of SIZE bytes for root in the mail directory MAIL,
# numbered from 0, as the listener writes them.
make_spool_entries() {
  python3 - "$1" "$2" "$3" << 'PY'
import os, sys
mail, n, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
spool = os.path.join(mail, "SPOOL")
line = "x" * 70 + "\r\n"
body = "Subject: queued\r\n\r\n" + line * (size // len(line))
for i in range(n):
    bdy = "%s/DBDY%04X.SMT" % (spool, i)
    with open(bdy, "w", newline="") as f:
        f.write(body)
    with open("%s/QHDR%04X.SMT" % (spool, i), "w", newline="") as f:
        f.write("Q%s\r\nS<bench@client.test>\r\nR<root>\r\n" % bdy)
PY
}
