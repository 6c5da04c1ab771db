#!/usr/bin/env python3
"""Login records and expectations of the host check (scripts/host_check.sh).

  host_check.py write SUITE DIR BTIME
      writes into DIR the records of every phase, in the form the release
      keeps them, timed after the kernel's boot at BTIME (seconds):
        trixie:   wtmp.<phase>.txt (utmpdump's text form of the history that
                  "wtmpdb import" loads) and sessions.<phase>/<id>, the logind
                  session files of systemd 257 ("@LEADER@" stands for the pid
                  of a live leader process, put in inside the root);
        bullseye: utmp.<phase>.txt and wtmp.<phase>.txt (utmpdump's text form;
                  "@PID_<user>@" stands for the pid of a live process);
      and prints the phase names.
  host_check.py fixids FILE
      gives the boot and shutdown records of a binary wtmp file the id "~~"
      padded with zero bytes (utmpdump -r pads with blanks), the only id
      "wtmpdb import" takes for them.
  host_check.py check SUITE DIR BTIME
      compares what the release's own tools printed (DIR/out/<phase>.*) and
      the plug-in's responses with the records written, and prints one line
      "PASS <what>" or "FAIL <what>: <difference>" per check; exits 1 when
      any check failed.

Phases: "sessions" (root on the console, alice over ssh, a cron session and
user managers; on Debian 13 the cron and manager sessions must stay out) and
"history" (the interactive sessions ended: no logged-on user, the last user
comes from the login history). On Debian 13 the history's newest line is the
late boot record "soft-reboot system boot ...", which is nobody's login.
"""

import datetime
import json
import os
import struct
import sys

BOOT, RUN_LVL, LOGIN, USER, DEAD = 2, 1, 6, 7, 8
UTC = datetime.timezone.utc
KERNEL = {"trixie": "6.12.48+deb13-amd64", "bullseye": "5.10.0-35-amd64"}
PHASES = ("sessions", "history")
ZERO = "0001-01-01T00:00:00Z"
DAY = 86400


def iso(seconds):
    return datetime.datetime.fromtimestamp(seconds, UTC).strftime("%Y-%m-%dT%H:%M:%S,000000+00:00")


def rfc3339(seconds):
    return datetime.datetime.fromtimestamp(seconds, UTC).strftime("%Y-%m-%dT%H:%M:%SZ")


def line(kind, pid, ident, user, tty, host, when):
    pid = "%05d" % pid if isinstance(pid, int) else pid
    return "[%d] [%s] [%-4.4s] [%-8.8s] [%-12.12s] [%-20.20s] [%-15.15s] [%s]\n" % (
        kind, pid, ident, user, tty, host, host if host else "0.0.0.0", iso(when))


# The interactive logins of this boot, seconds after the kernel's boot.
# "@PID_<user>@" stands for the pid of a live process, put in inside the root:
# Debian 11's who and last take a session whose process is gone for ended.
ROOT_CONSOLE = {"user": "root", "tty": "tty1", "at": 90, "pid": "@PID_root@"}
ALICE_SSH = {"user": "alice", "tty": "pts/0", "host": "198.51.100.7", "at": 60,
             "pid": "@PID_alice@"}
FIXED_PIDS = {"@PID_root@": "00701", "@PID_alice@": "01734"}


def history(suite, btime, phase):
    """The login history: an earlier boot with carol's session, a clean
    shutdown, this boot with dave's short console session, then alice and
    root, who are still logged on in the sessions phase and gone in the
    history phase."""
    k = KERNEL[suite]
    rows = [
        line(BOOT, 0, "~~", "reboot", "~", k, btime - 2 * DAY),
        line(USER, 1201, "ts/0", "carol", "pts/0", "192.0.2.10", btime - 2 * DAY + 3600),
        line(DEAD, 1201, "ts/0", "", "pts/0", "", btime - 2 * DAY + 7200),
        line(RUN_LVL, 0, "~~", "shutdown", "~", k, btime - 600),
        line(BOOT, 0, "~~", "reboot", "~", k, btime),
        line(USER, 900, "tty1", "dave", "tty1", "", btime + 20),
        line(DEAD, 900, "tty1", "", "tty1", "", btime + 30),
        line(USER, ALICE_SSH["pid"], "ts/0", "alice", "pts/0", ALICE_SSH["host"],
             btime + ALICE_SSH["at"]),
        line(USER, ROOT_CONSOLE["pid"], "tty1", "root", "tty1", "", btime + ROOT_CONSOLE["at"]),
    ]
    if phase == "history":
        rows += [
            line(DEAD, ALICE_SSH["pid"], "ts/0", "", "pts/0", "", btime + 110),
            line(DEAD, ROOT_CONSOLE["pid"], "tty1", "", "tty1", "", btime + 120),
        ]
    return rows


def utmp(suite, btime, phase):
    rows = [
        line(BOOT, 0, "~~", "reboot", "~", KERNEL[suite], btime),
        line(RUN_LVL, 53, "~~", "runlevel", "~", KERNEL[suite], btime + 5),
        line(LOGIN, 612, "tty2", "LOGIN", "tty2", "", btime + 6),
    ]
    if phase == "sessions":
        rows += [
            line(USER, ALICE_SSH["pid"], "ts/0", "alice", "pts/0", ALICE_SSH["host"],
                 btime + ALICE_SSH["at"]),
            line(USER, ROOT_CONSOLE["pid"], "tty1", "root", "tty1", "", btime + ROOT_CONSOLE["at"]),
        ]
    else:
        rows += [
            line(DEAD, ALICE_SSH["pid"], "ts/0", "", "pts/0", "", btime + 110),
            line(DEAD, ROOT_CONSOLE["pid"], "tty1", "", "tty1", "", btime + 120),
        ]
    return rows


def session_file(btime, sid, uid, user, klass, service, at, tty=None, seat=False,
                 remote_host=None, typ="tty", audit=None):
    """One session file as logind (systemd 257) saves it, field for field in
    its order."""
    out = ["# This is private data. Do not parse.",
           "UID=%d" % uid, "USER=%s" % user, "ACTIVE=1",
           "IS_DISPLAY=%d" % (1 if seat else 0), "STATE=active",
           "REMOTE=%d" % (1 if remote_host else 0), "LEADER_FD_SAVED=1",
           "TYPE=%s" % typ, "ORIGINAL_TYPE=%s" % typ, "CLASS=%s" % klass,
           "SCOPE=session-%s.scope" % sid, "FIFO=/run/systemd/sessions/%s.ref" % sid]
    if seat:
        out.append("SEAT=seat0")
    if tty:
        out += ["TTY=%s" % tty, "TTY_VALIDITY=from-pam"]
    if remote_host:
        out.append("REMOTE_HOST=%s" % remote_host)
    out.append("SERVICE=%s" % service)
    if seat:
        out.append("VTNR=%s" % tty[len("tty"):])
    out.append("LEADER=@LEADER@")
    if audit is not None:
        out.append("AUDIT=%d" % audit)
    out += ["REALTIME=%d" % ((btime + at) * 1000000 + 250000), "MONOTONIC=%d" % (at * 1000000 + 250000)]
    return "\n".join(out) + "\n"


def sessions(btime, phase):
    """logind's session files: root's console login (class user-early, as
    pam_systemd gives root on a tty), alice's ssh login (class user, TYPE tty
    and no TTY line), a cron job's session (background) and the user
    managers of both (manager, manager-early). The history phase keeps only
    the cron and manager sessions."""
    files = {
        "4": session_file(btime, "4", 0, "root", "background", "cron", 100, typ="unspecified",
                          audit=4),
        "2": session_file(btime, "2", 1000, "alice", "manager", "systemd-user",
                          ALICE_SSH["at"] + 1, typ="unspecified"),
        "c1": session_file(btime, "c1", 0, "root", "manager-early", "systemd-user",
                           ROOT_CONSOLE["at"] + 1, typ="unspecified"),
    }
    if phase == "sessions":
        files["1"] = session_file(btime, "1", 1000, "alice", "user", "sshd", ALICE_SSH["at"],
                                  remote_host=ALICE_SSH["host"], audit=1)
        files["3"] = session_file(btime, "3", 0, "root", "user-early", "login",
                                  ROOT_CONSOLE["at"], tty="tty1", seat=True, audit=3)
    return files


def write(suite, out, btime):
    for phase in PHASES:
        text = "".join(history(suite, btime, phase))
        if suite == "trixie":
            # Written outside the root; wtmpdb keeps no process to check.
            for token, pid in FIXED_PIDS.items():
                text = text.replace(token, pid)
        with open(os.path.join(out, "wtmp.%s.txt" % phase), "w") as f:
            f.write(text)
        if suite == "bullseye":
            with open(os.path.join(out, "utmp.%s.txt" % phase), "w") as f:
                f.writelines(utmp(suite, btime, phase))
        else:
            d = os.path.join(out, "sessions.%s" % phase)
            os.makedirs(d, exist_ok=True)
            for sid, text in sessions(btime, phase).items():
                with open(os.path.join(d, sid), "w") as f:
                    f.write(text)
        print(phase)


def fixids(path):
    record = 384  # the x86_64 layout, which "wtmpdb import" reads there
    data = bytearray(open(path, "rb").read())
    for off in range(0, len(data) - record + 1, record):
        kind = struct.unpack_from("<h", data, off)[0]
        if kind in (BOOT, RUN_LVL) and data[off + 40:off + 44] == b"~~  ":
            data[off + 42:off + 44] = b"\0\0"
    open(path, "wb").write(data)


def expected(suite, btime, phase):
    """The state the records give: logged-on users (name, session id, logon
    time) and the last logged-on user."""
    if phase == "sessions":
        ssh_id = "pts/0" if suite == "bullseye" else ""  # logind keeps no TTY for ssh
        users = sorted([
            ("root", "tty1", rfc3339(btime + ROOT_CONSOLE["at"])),
            ("alice", ssh_id, rfc3339(btime + ALICE_SSH["at"])),
        ])
        last = ("root", "Active", rfc3339(btime + ROOT_CONSOLE["at"]))
    else:
        users = []
        last = ("root", "Inactive", None)  # the newest login of the history
    return users, last


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def check(suite, out, btime):
    results = []

    def report(what, problem):
        results.append(problem is None)
        print("%s %s %s%s" % ("PASS" if problem is None else "FAIL", suite, what,
                              "" if problem is None else ": " + problem))

    boot_minute = btime - btime % 60
    for phase in PHASES:
        base = os.path.join(out, "out", phase)
        users, last = expected(suite, btime, phase)
        names = sorted({u[0] for u in users})

        # What the release's own tools make of the records: the scene is right
        # before the plug-in is judged on it.
        who_b = read(base + ".who_b")
        want_who_b = datetime.datetime.fromtimestamp(boot_minute, UTC).strftime("%Y-%m-%d %H:%M")
        report("%s: who -b prints the boot" % phase,
               None if want_who_b in who_b else "printed %r, want %s" % (who_b.strip(), want_who_b))
        who_names = sorted({ln.split()[0] for ln in read(base + ".who").splitlines() if ln.strip()})
        report("%s: who lists %s" % (phase, names or "nobody"),
               None if who_names == names else "lists %s" % who_names)
        uptime = read(base + ".uptime")
        want_count = "%d user" % len(users)
        report("%s: uptime counts %s" % (phase, want_count),
               None if want_count in uptime else "printed %r" % uptime.strip())
        first = (read(base + ".last").splitlines() or [""])[0]
        if suite == "trixie":
            report("%s: last begins with the late boot" % phase,
                   None if first.startswith("soft-reboot ") and "system boot" in first
                   else "first line %r" % first)
        else:
            report("%s: last begins with %s" % (phase, last[0]),
                   None if first.split()[:1] == [last[0]] else "first line %r" % first)

        # The plug-in.
        raw = open(base + ".response", "rb").read() if os.path.exists(base + ".response") else b""
        head, _, body = raw.partition(b"\r\n\r\n")
        status = head.split(b"\r\n", 1)[0].decode(errors="replace")
        if " 200 " not in status + " ":
            report("%s: plug-in answers 200" % phase, "status line %r" % status)
            continue
        try:
            got = json.loads(body)
        except ValueError as e:
            report("%s: plug-in answers JSON" % phase, str(e))
            continue
        boot = got.get("startupStatus", {}).get("lastBootUpTimeUTC")
        report("%s: boot time %s" % (phase, rfc3339(btime)),
               None if boot in (rfc3339(btime), rfc3339(boot_minute)) else "got %r" % boot)
        got_users = sorted((u.get("username", ""), u.get("sessionID", ""), u.get("logonTime"))
                           for u in got.get("loggedOnUsers", []))
        report("%s: logged-on users %s" % (phase, users),
               None if got_users == users else "got %s" % got_users)
        lu = got.get("lastLoggedOnUser", {})
        got_last = (lu.get("username", ""), lu.get("status"),
                    lu.get("logonTime") if last[2] is not None else None)
        report("%s: last logged-on user %s" % (phase, last),
               None if got_last == last else "got %s" % (got_last,))
    return all(results)


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "write":
        write(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    elif len(sys.argv) == 3 and sys.argv[1] == "fixids":
        fixids(sys.argv[2])
    elif len(sys.argv) == 5 and sys.argv[1] == "check":
        sys.exit(0 if check(sys.argv[2], sys.argv[3], int(sys.argv[4])) else 1)
    else:
        sys.exit(__doc__)
