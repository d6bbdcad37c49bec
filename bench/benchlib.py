"""The Python benchmarks' shared pieces: the machine's load, the ratio of
each pair of runs (the shell rows use bench/lib.sh for the same), and the
private Dovecot peer's configuration, and a mail directory for the suite's
programs."""

import os
import statistics


def load_line(when):
    """'load WHEN: L1 L5 L15 on N processors': the machine is shared, so every
    row says how busy it was before and after its runs."""
    with open("/proc/loadavg") as f:
        return "load %s: %s on %d processors" % (when, " ".join(f.read().split()[:3]), os.cpu_count())


def pair_ratios(label, nums, dens):
    """The ratio num/den of each pair, in pair order, and their median, as one
    line; also the ratios themselves."""
    ratios = [n / d for n, d in zip(nums, dens)]
    return ("%s of each pair in pair order: %s; median of the pairs %.2f" %
            (label, ", ".join("%.2f" % r for r in ratios), statistics.median(ratios)), ratios)


def write_file(path, data):
    with open(path, "wb") as f:
        f.write(data)


def mail_directory(root, users, aliases, ini_extra=""):
    """ROOT/MAIL with its CFG, SPOOL and LOCKS, the user file of USERS and the
    alias file of ALIASES (lists of names), an empty system log, and
    ROOT/WS_ORVEX.INI naming the mail directory, followed by INI_EXTRA (lines
    ending in CR LF). Returns the mail directory's path."""
    mail = os.path.join(root, "MAIL")
    for d in ("CFG", "SPOOL", "LOCKS"):
        os.makedirs(os.path.join(mail, d))
    write_file(os.path.join(mail, "CFG", "USERS.SYS"), "".join(u + "\r\n" for u in users).encode())
    write_file(os.path.join(mail, "CFG", "ALIASES.SYS"), "".join(a + "\r\n" for a in aliases).encode())
    write_file(os.path.join(mail, "SPOOL", "SYSLOG"), b"")
    write_file(os.path.join(root, "WS_ORVEX.INI"), ("[_GLOBAL]\r\nMAILDIR=%s\r\n%s" % (mail, ini_extra)).encode())
    return mail


def dovecot_conf(d, listen, ssl_lines="ssl = no\n", extra="", listeners=""):
    """The configuration of a private Dovecot in directory D serving mbox
    mail of the users of D/passwd as user nobody on port 110 of LISTEN; SSL_LINES
    its TLS settings, EXTRA more settings, LISTENERS more listeners of pop3-login."""
    return """base_dir = {d}/run
state_dir = {d}/state
protocols = pop3
listen = {listen}
{ssl}disable_plaintext_auth = no
{extra}auth_failure_delay = 0
log_path = {d}/dovecot.log
default_login_user = dovenull
default_internal_user = dovecot
first_valid_uid = 1
passdb {{
  driver = passwd-file
  args = {d}/passwd
}}
userdb {{
  driver = static
  args = uid=65534 gid=65534 home={d}/home/%u
}}
mail_location = mbox:{d}/mboxes/%u:INBOX={d}/inbox/%u
service pop3-login {{
  inet_listener pop3 {{
    port = 110
  }}
{listeners}}}
""".format(d=d, listen=listen, ssl=ssl_lines, extra=extra, listeners=listeners)
