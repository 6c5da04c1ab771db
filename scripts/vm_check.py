#!/usr/bin/env python3
"""Host side of the booted machine check (scripts/vm_check.sh).

  vm_check.py banner PORT TIMEOUT
      waits until an ssh server answers on 127.0.0.1:PORT (its banner, not
      just the connection: qemu's port forward accepts before the guest
      listens).
  vm_check.py serial SOCK login USER PASSWORD TIMEOUT
      logs USER in on the guest's serial console getty and leaves a shell
      with a known prompt there.
  vm_check.py serial SOCK run TIMEOUT COMMAND
      runs COMMAND in that shell, prints its output, exits with its status.
  vm_check.py serial SOCK fetch TIMEOUT COMMAND DIR
      runs COMMAND, which prints a base64 tar.gz between the probe's markers,
      and unpacks it into DIR.
  vm_check.py serial SOCK send TEXT
      types TEXT and a newline, waits for nothing.
  vm_check.py serial SOCK send-await TIMEOUT TEXT DIR
      types TEXT and a newline, then waits for a probe's output on the
      console (written there by a process that is no login, see vm_check.sh)
      and unpacks it into DIR.
  vm_check.py wait-log LOG OFFSET TIMEOUT TEXT
      waits until TEXT appears in the log after byte OFFSET.
  vm_check.py compare SUITE PHASE DIR
      compares the plug-in's answers in DIR with what the release's own tools
      printed at the same moment; prints "PASS ..." or "FAIL ..." per member;
      exits 1 when any check failed.

Every wait has a deadline. A boot is awaited in qemu's log of the console,
which also holds what the guest printed while no client was connected.
"""

import base64
import datetime
import io
import json
import os
import re
import secrets
import socket
import struct
import sys
import tarfile
import time

UTC = datetime.timezone.utc
ZERO = "0001-01-01T00:00:00Z"
BEGIN, END = "@@KV-BEGIN@@", "@@KV-END@@"
ANSI = re.compile(r"\x1b(\[[0-9;?!]*[A-Za-z]|\][^\x07]*\x07|[=>])")


class Timeout(Exception):
    pass


def read_from(path, offset):
    with open(path, "rb") as f:
        f.seek(offset)
        text = f.read().decode("utf-8", "replace").replace("\r", "")
    # Terminal control sequences (bracketed paste, cursor queries) of getty
    # and readline.
    return ANSI.sub("", text)


def wait_log(path, offset, deadline, pattern):
    """Waits until the regular expression appears after OFFSET; returns the
    match and the text read."""
    rx = re.compile(pattern, re.S)
    while True:
        text = read_from(path, offset)
        m = rx.search(text)
        if m:
            return m, text
        if time.monotonic() > deadline:
            raise Timeout("no %r on the console within the time allowed" % pattern)
        time.sleep(0.2)


class Console:
    """Root's side of the serial console: what is typed goes to the socket,
    and what the guest prints is read from the same socket, all of it and
    at once (a client that does not read makes qemu hold back the console,
    and qemu's log file then holds some bytes twice)."""

    def __init__(self, sock_path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(10)
        self.sock.connect(sock_path)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)

    def type(self, text):
        self.sock.sendall(text.encode())

    def close(self):
        self.sock.close()

    def expect(self, pattern, timeout, send=None):
        """Types SEND, then reads until the regular expression matches what
        came after it; returns the match and the text."""
        rx = re.compile(pattern, re.S)
        deadline = time.monotonic() + timeout
        raw = b""
        if send is not None:
            self.type(send)
        while True:
            text = ANSI.sub("", raw.decode("utf-8", "replace").replace("\r", ""))
            m = rx.search(text)
            if m:
                return m, text
            left = deadline - time.monotonic()
            if left <= 0:
                raise Timeout("no %r on the console within the time allowed" % pattern)
            self.sock.settimeout(min(left, 1.0))
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                raise Timeout("the console closed")
            raw += chunk

    def login(self, user, password, timeout):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.expect(r"login: $", 15, "\r")
                break
            except Timeout:
                if time.monotonic() > deadline:
                    raise
        self.expect(r"Password: ", 30, user + "\r")
        self.expect(r"[#$] $", 60, password + "\r")
        # The quotes keep the prompt out of the echo of this very line.
        self.expect(r"__KV__# $", 30,
                    "PS1='__K''V__# '; export PS1; stty -echo cols 400; "
                    "bind 'set enable-bracketed-paste off'; dmesg -n 1 2>/dev/null\r")

    def run(self, command, timeout):
        tok = secrets.token_hex(4)
        m, text = self.expect(
            r"__BEG_%s\n(.*?)__END_%s (\d+)\n" % (tok, tok), timeout,
            "echo __B''EG_%s; %s; echo __E''ND_%s $?\r" % (tok, command, tok))
        return int(m.group(2)), m.group(1)


def unpack(text, dest):
    m = re.search(re.escape(BEGIN) + r"\n(.*?)" + re.escape(END), text, re.S)
    if not m:
        raise Timeout("no probe output between the markers")
    lines = [ln.strip() for ln in m.group(1).split("\n")]
    data = base64.b64decode("".join(ln for ln in lines if re.fullmatch(r"[A-Za-z0-9+/=]+", ln)))
    os.makedirs(dest, exist_ok=True)
    with tarfile.open(fileobj=io.BytesIO(data), mode="r:gz") as tar:
        for member in tar.getmembers():
            if not (member.isfile() or member.isdir()) or member.name.startswith(("/", "..")):
                continue
            tar.extract(member, dest)


def banner(port, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                s.settimeout(5)
                if s.recv(64).startswith(b"SSH-"):
                    return 0
        except OSError:
            pass
        time.sleep(2)
    return 1


# ---------------------------------------------------------------- comparison

def parse_time(text):
    # At most microseconds: strptime takes no more than six digits.
    text = re.sub(r"(\.\d{6})\d+Z$", r"\1Z", text)
    for fmt in ("%Y-%m-%dT%H:%M:%S.%fZ", "%Y-%m-%dT%H:%M:%SZ"):
        try:
            return datetime.datetime.strptime(text, fmt).replace(tzinfo=UTC)
        except ValueError:
            pass
    raise ValueError("not an RFC 3339 UTC time: %r" % text)


def minute(dt):
    return dt.strftime("%Y-%m-%d %H:%M")


def read(d, name, default=""):
    try:
        with open(os.path.join(d, name), encoding="utf-8", errors="replace", newline="") as f:
            return f.read()
    except OSError:
        return default


def answer(d, name):
    """The status and JSON body of a raw HTTP response."""
    raw = read(d, name)
    head, _, body = raw.partition("\r\n\r\n")
    status = head.split(" ")[1] if head.startswith("HTTP/") else "none"
    try:
        return status, json.loads(body) if body.strip() else {}
    except ValueError:
        return status, {}


WHO_TIME = r"(\d{4}-\d\d-\d\d \d\d:\d\d|[A-Z][a-z]{2} [ \d]\d \d\d:\d\d)"


def who_minute(text, year):
    """who's time, "2026-12-17 06:11" or, in the C locale, "Dec 17 06:11"
    (no year: the probe's), as "YYYY-MM-DD HH:MM"."""
    if text[0].isdigit():
        return text
    return datetime.datetime.strptime("%d %s" % (year, " ".join(text.split())),
                                      "%Y %b %d %H:%M").strftime("%Y-%m-%d %H:%M")


def terminal(line):
    """The terminal of who's line column, if it names one: Debian 13's who
    prints "sshd pts/0" for an ssh login whose terminal it found and
    "sshd" alone otherwise."""
    word = line.split()[-1]
    return word if re.fullmatch(r"(pts/\d+|tty\w+|console|hvc\d+)", word) else None


def who_entries(text, year):
    """who's lines: user, line column, terminal, login minute."""
    out = []
    for ln in text.splitlines():
        m = re.match(r"(\S+)\s+(.*?)\s+" + WHO_TIME, ln)
        if m:
            out.append({"user": m.group(1), "line": m.group(2), "tty": terminal(m.group(2)),
                        "minute": who_minute(m.group(3), year)})
    return out


def last_history_user(text):
    """The newest user of "last -w -25", reboot records and the closing line
    skipped."""
    for ln in text.splitlines():
        words = ln.split()
        if len(words) < 2 or words[1] in ("system", "begins") or words[0] in ("reboot", "shutdown"):
            continue
        if "begins" in ln or "has no entries" in ln:
            continue
        return words[0]
    return None


def process_terminals(ps_text, user):
    """The terminals (pts/N, ttyN) that ps shows for the user's processes."""
    out = set()
    for ln in ps_text.splitlines():
        f = ln.split()
        if len(f) >= 2 and f[0] == user and f[1] != "?":
            out.add(f[1])
    return out


def utmp_sessions(path):
    """The user-process entries of a utmp file, in file order: user, line,
    start in whole seconds. x86_64 records are 384 bytes (32-bit times),
    aarch64 ones 400 (a long session, 64-bit times)."""
    try:
        data = open(path, "rb").read()
    except OSError:
        return []
    size, tv = (384, "<i") if len(data) % 384 == 0 else (400, "<q")
    out = []
    for off in range(0, len(data) - size + 1, size):
        if struct.unpack_from("<h", data, off)[0] != 7:
            continue
        line = data[off + 8:off + 40].split(b"\0")[0].decode(errors="replace")
        user = data[off + 44:off + 76].split(b"\0")[0].decode(errors="replace")
        sec = struct.unpack_from(tv, data, off + 340 if size == 384 else off + 344)[0]
        out.append({"user": user, "tty": line, "at": datetime.datetime.fromtimestamp(sec, UTC)})
    return out


def session_files(d):
    out = {}
    sd = os.path.join(d, "sessions")
    if os.path.isdir(sd):
        for name in sorted(os.listdir(sd)):
            fields = {}
            for ln in read(sd, name).splitlines():
                k, sep, v = ln.partition("=")
                if sep:
                    fields[k] = v
            out[name] = fields
    return out


def admins(group_text, groups=("sudo",)):
    names = set()
    for ln in group_text.splitlines():
        parts = ln.split(":")
        if len(parts) == 4 and parts[0] in groups:
            names.update(x for x in parts[3].split(",") if x)
    return names


def soft_reboot_uptime_ok(boot, uptime, now):
    """After a soft reboot the boot time names the soft reboot (who -b) while
    /proc/uptime counts from the kernel's start; the plug-in counts its uptime
    from the boot it names, so boot time plus uptime must come out at the
    moment of the answer: within [now - 120 s, now + 60 s] (who -b has whole
    minutes, and the answer and the probe's clock reading are a few seconds
    apart)."""
    end = boot.timestamp() + uptime
    return now - 120 <= end <= now + 60, end - now


class Report:
    def __init__(self, phase):
        self.phase = phase
        self.failed = 0

    def check(self, ok, what, detail):
        if not ok:
            self.failed += 1
        print("%s %s %s: %s" % ("PASS" if ok else "FAIL", self.phase, what, detail))


KNOWN_SSH_TTY = ("known: logind keeps no TTY for ssh sessions on this release, "
                 "while who reads the terminal from the session's processes")


def compare(suite, phase, d):
    r = Report(phase)
    soft = phase.startswith("soft-reboot")
    now = float(read(d, "now.after", "0").strip() or 0)
    proc_uptime = float(read(d, "proc_uptime", "0 0").split()[0])
    status, state = answer(d, "answer.state")
    r.check(status == "200" and state.get("type") == "kelvaneCollection", "state answer",
            "status %s, type %s" % (status, state.get("type")))
    ustatus, up = answer(d, "answer.uptime")
    r.check(ustatus == "200" and up.get("type") == "kelvaneUptime", "uptime answer",
            "status %s, type %s" % (ustatus, up.get("type")))

    # Boot time: who -b has whole minutes.
    year = datetime.datetime.fromtimestamp(now, UTC).year
    m = re.search(WHO_TIME, read(d, "who-b.txt"))
    want_boot = who_minute(m.group(1), year) if m else None
    got = state.get("startupStatus", {}).get("lastBootUpTimeUTC")
    boot = parse_time(got) if got else None
    r.check(boot is not None and want_boot == minute(boot), "startupStatus.lastBootUpTimeUTC",
            "got %s, who -b %s" % (got, want_boot))

    # Uptime.
    for name, body in (("state", state), ("uptime", up)):
        sysup = body.get("uptime", {}).get("systemUptime")
        what = "%s uptime.systemUptime" % name
        if sysup is None:
            r.check(False, what, "missing")
        elif soft and name == "state":
            # Only the state answer names a boot; the uptime route answers the
            # kernel's uptime, whatever boot the records name.
            ok, off = soft_reboot_uptime_ok(boot, sysup, now) if boot else (False, 0)
            r.check(ok, what, "boot %s + %d s is %+.0f s from now (soft reboot: the uptime "
                    "counts from the boot the answer names)" % (got, sysup, off))
        else:
            # /proc/uptime read just before the request and just after it.
            lo = float(read(d, "proc_uptime.%s.before" % name, "%f" % proc_uptime).split()[0])
            hi = float(read(d, "proc_uptime.%s.after" % name, "%f" % proc_uptime).split()[0])
            r.check(lo - 2 <= sysup <= hi + 2, what,
                    "got %d, /proc/uptime %.2f before the request, %.2f after" % (sysup, lo, hi))
    if not soft:
        us = read(d, "uptime-s.txt").strip()
        try:
            started = datetime.datetime.strptime(us, "%Y-%m-%d %H:%M:%S").replace(tzinfo=UTC)
            # The boot uptime -s names plus the answer's uptime is a moment
            # between the clock readings taken around the request.
            sysup = state.get("uptime", {}).get("systemUptime", 0)
            before = float(read(d, "now.before", "0").strip() or 0)
            at = started.timestamp() + sysup
            r.check(before - 2 <= at <= now + 2, "uptime against uptime -s",
                    "uptime -s %s + %d s is %+.1f s from the request's start, %+.1f s from its end"
                    % (us, sysup, at - before, at - now))
        except ValueError:
            r.check(False, "uptime against uptime -s", "uptime -s printed %r" % us)

    # Logged-on users against who (names, terminals, minutes), last -F (the
    # second) and the group file (administrators).
    admin = admins(read(d, "group"))
    who = who_entries(read(d, "who.txt"), year)
    got_users = state.get("loggedOnUsers", [])
    has_utmp = os.path.exists(os.path.join(d, "utmp"))
    utmp = utmp_sessions(os.path.join(d, "utmp"))
    logins = [s for s in session_files(d).values()
              if s.get("CLASS") in ("user", "user-early") and s.get("STATE") != "closing"]
    r.check(sorted(u["user"] for u in who) == sorted(u.get("username") for u in got_users),
            "loggedOnUsers names", "got %s, who %s" % (
                sorted(u.get("username") for u in got_users), sorted(u["user"] for u in who)))
    left = list(who)
    # Entries whose terminal who names too are matched first, so that of two
    # logins of one user in one minute neither takes the other's line.
    got_users = sorted(got_users, key=lambda u: not any(
        w["user"] == u.get("username") and w["tty"] == u.get("sessionID") for w in who))
    for u in got_users:
        name, sid = u.get("username"), u.get("sessionID")
        at = parse_time(u["logonTime"]) if "logonTime" in u else None
        match = next((w for w in left if w["user"] == name and w["tty"] == sid), None)
        what = "loggedOnUsers %s %s" % (name, sid or "(no sessionID)")
        if match is None:
            match = next((w for w in left if w["user"] == name and at and w["minute"] == minute(at)),
                         None)
            if match is None:
                r.check(False, what, "no such session in who")
                continue
            if sid and match["tty"] is None and sid in process_terminals(read(d, "ps.txt"), name):
                r.check(True, what + " sessionID",
                        "who prints %r without a terminal; the user's processes hold %s" % (
                            match["line"], sid))
            else:
                r.check(False, what + " sessionID",
                        "missing, who says %r (%s)" % (match["line"], KNOWN_SSH_TTY)
                        if not sid else "got %s, who says %r" % (sid, match["line"]))
        left.remove(match)
        r.check(u.get("status") == "Active", what + " status", "got %s" % u.get("status"))
        r.check(u.get("isAdmin") is (name in admin), what + " isAdmin",
                "got %s, sudo members %s" % (u.get("isAdmin"), sorted(admin)))
        r.check(at is not None and minute(at) == match["minute"], what + " logonTime minute",
                "got %s, who %s" % (u.get("logonTime"), match["minute"]))
        # To the second: from the records who reads, utmp or, without it,
        # logind's session files.
        if has_utmp:
            exact = [o["at"] for o in utmp if o["user"] == name and o["tty"] == match["tty"]]
            source = "utmp"
        else:
            exact = [datetime.datetime.fromtimestamp(int(f["REALTIME"]) // 1000000, UTC)
                     for f in logins if f.get("USER") == name and "REALTIME" in f]
            source = "logind"
        r.check(at in exact, what + " logonTime second",
                "got %s, %s %s" % (u.get("logonTime"), source,
                                   ", ".join(e.strftime("%H:%M:%S") for e in exact) or "none"))
    for w in left:
        r.check(False, "loggedOnUsers %s %s" % (w["user"], w["tty"]), "who lists it, the answer not")

    # logind's view: every login session (classes user and user-early; user
    # managers and background sessions are no logins) is one entry.
    r.check(len(logins) == len(got_users), "loggedOnUsers against logind",
            "%d entries, %d logind login sessions (%s)" % (
                len(got_users), len(logins),
                ", ".join("%s/%s" % (s.get("USER"), s.get("TTY") or s.get("SERVICE"))
                          for s in logins)))

    # The last logged-on user.
    lu = state.get("lastLoggedOnUser", {})
    if who:
        # The newest open session in whole seconds, of equal times the one
        # listed last: by the records who reads (utmp in file order, logind
        # by start time).
        if has_utmp:
            order = [(o["user"], o["at"]) for o in utmp]
        else:
            order = [(f.get("USER"), datetime.datetime.fromtimestamp(
                int(f["REALTIME"]) // 1000000, UTC))
                for f in sorted(logins, key=lambda f: int(f.get("REALTIME", 0)))]
        newest = None
        for name, at in order:
            if newest is None or at >= newest[1]:
                newest = (name, at)
        want = {"status": "Active"}
        if newest:
            want.update(username=newest[0], logonTime=newest[1].strftime("%Y-%m-%dT%H:%M:%SZ"),
                        isAdmin=newest[0] in admin)
    else:
        hist = last_history_user(read(d, "last-w-25.txt"))
        want = {"status": "Inactive", "logonTime": ZERO, "isAdmin": hist in admin}
        if hist:
            want["username"] = hist
    for k in ("username", "logonTime", "status", "isAdmin"):
        r.check(lu.get(k) == want.get(k), "lastLoggedOnUser.%s" % k,
                "got %s, want %s" % (lu.get(k), want.get(k)))
    return r.failed


def main(argv):
    cmd = argv[1]
    try:
        if cmd == "banner":
            return banner(int(argv[2]), float(argv[3]))
        if cmd == "wait-log":
            wait_log(argv[2], int(argv[3]), time.monotonic() + float(argv[4]), re.escape(argv[5]))
            return 0
        if cmd == "serial":
            con = Console(argv[2])
            try:
                op = argv[3]
                if op == "login":
                    con.login(argv[4], argv[5], float(argv[6]))
                    return 0
                if op == "send":
                    # qemu drops what the guest's UART has not taken yet when
                    # the client goes: stay a moment before closing.
                    try:
                        con.expect(r"(?!)", 5, argv[4] + "\r")
                    except Timeout:
                        pass
                    return 0
                if op == "send-await":
                    _, text = con.expect(re.escape(END), float(argv[4]), argv[5] + "\r")
                    unpack(text, argv[6])
                    return 0
                rc, out = con.run(argv[5], float(argv[4]))
                if op == "run":
                    sys.stdout.write(out)
                    return rc
                if op == "fetch":
                    unpack(out, argv[6])
                    return rc
            finally:
                con.close()
        if cmd == "compare":
            return 1 if compare(argv[2], argv[3], argv[4]) else 0
    except (Timeout, OSError, ValueError, tarfile.TarError) as e:
        print("vm_check: %s: %s" % (cmd, e), file=sys.stderr)
        return 3
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
