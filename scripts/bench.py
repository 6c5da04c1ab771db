#!/usr/bin/env python3
"""Prints how long the plug-in takes next to what it cannot avoid.

Side by side, interleaved in one run:
  state   GET on the state route (the host's real commands run)
  floor   a shell running the same `bash -c` commands one after the other
  404     GET on a path no route takes
  500     empty input: an error response whose body is a call stack
  true    /bin/true
It prints medians, the ratios state/floor and 404/true, the plug-in's peak
resident set size and minor page faults, and the instructions of one run
(counted by callgrind, so the same on any machine). The state request and its
floor are measured twice: on this machine's real commands, and on the fixture
host (the stub commands of tests/fixtures/bin). Then, on its own, a configuration update whose body is
600 KB of 200,000 empty objects (median wall and processor time), and the
configuration at its size limit (largest accepted updates, a refused deep one,
a request under a file at the limit and under one far beyond it).
Usage: scripts/bench.py [--runs N] [--exe PATH] [--limits-only]
       scripts/bench.py --startup-only [--runs N] [--exe PATH] [--old-exe PATH]
--startup-only measures start-up alone: the 404 and the 500 of --exe, and of
--old-exe beside it when given (another build or link of the plug-in),
interleaved with /bin/true in one run.

A second part (as root; --sessions-only runs it alone) measures the state
request on a large host: 2,000 utmp sessions and a 1.3 MB group file, with the
stub commands of tests/fixtures/bin for the other collectors. The group file
is bind-mounted over /etc/group in a private mount namespace, so an older
build given with --old-exe reads the same files as this one.
"""
import argparse
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run_measured(argv, stdin_bytes=None, cwd=None, env=None):
    start = time.perf_counter()
    pid = os.fork()
    if pid == 0:  # child: wire stdin from a pipe we fill before exec
        try:
            if env is not None:
                os.environ.clear()
                os.environ.update(env)
            if stdin_bytes is not None:
                r, w = os.pipe()
                os.write(w, stdin_bytes)
                os.close(w)
                os.dup2(r, 0)
            else:
                devnull = os.open(os.devnull, os.O_RDONLY)
                os.dup2(devnull, 0)
            out = os.open(os.devnull, os.O_WRONLY)
            os.dup2(out, 1)
            os.dup2(out, 2)
            if cwd:
                os.chdir(cwd)
            os.execv(argv[0], argv)
        finally:
            os._exit(127)
    _, status, usage = os.wait4(pid, 0)
    elapsed = time.perf_counter() - start
    return elapsed, usage.ru_maxrss, status


def peak_rss_and_faults(helper, argv, stdin_bytes, cwd):
    """Peak RSS (KiB) and minor page faults of one run, measured by a tiny
    static helper: a child forked from this Python process would carry
    Python's own memory into the figures."""
    with tempfile.NamedTemporaryFile(delete=False) as f:
        f.write(stdin_bytes)
    try:
        out = subprocess.run([helper, f.name] + argv, capture_output=True, text=True, cwd=cwd, check=True)
        kib, faults = out.stdout.split()
        return int(kib), int(faults)
    finally:
        os.unlink(f.name)


def peak_rss_kib(helper, argv, stdin_bytes, cwd):
    return peak_rss_and_faults(helper, argv, stdin_bytes, cwd)[0]


def instructions(argv, stdin_bytes, cwd, env=None):
    """Instructions of one run of argv (its children not counted), by callgrind."""
    if shutil.which("valgrind") is None:
        return None
    with tempfile.TemporaryDirectory() as tmp:
        req = os.path.join(tmp, "req")
        with open(req, "wb") as f:
            f.write(stdin_bytes)
        out = os.path.join(tmp, "cg")
        with open(req, "rb") as stdin:
            subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"] + argv,
                           stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           cwd=cwd, env=env)
        with open(out) as f:
            for line in f:
                if line.startswith(("summary:", "totals:")):
                    return int(line.split()[1])
    return None


def build_helper():
    src = os.path.join(ROOT, "scripts", "spawn_rss.c")
    out = os.path.join(tempfile.gettempdir(), "kelvane-spawn-rss")
    subprocess.run(["gcc", "-O2", "-static", "-o", out, src], check=True)
    return out


def host_commands():
    """The host commands of tests/fixtures/commands.tsv, in its order, as
    (command line, fixture key, program, when) tuples."""
    rows = []
    with open(os.path.join(ROOT, "tests", "fixtures", "commands.tsv")) as f:
        for line in f:
            line = line.rstrip("\n")
            if line and not line.startswith("#"):
                rows.append(tuple(line.split("\t")))
    return rows


def floor_commands(workdir):
    """The commands one state request runs, in its order: every first
    command, and a fallback when the command before it printed nothing on
    this host (the plug-in takes any output as an answer). A collector that
    also falls back on output it cannot parse does so on no working host."""
    cmds = []
    answered = True
    for line, _key, _program, when in host_commands():
        if when == "fallback" and answered:
            continue
        run = subprocess.run(["bash", "-c", line], capture_output=True, text=True, cwd=workdir)
        cmds.append(line)
        answered = bool(run.stdout.strip())
    return cmds


def write_large_host(work, sessions=2000, group_bytes=1_300_000):
    """A host with many sessions: utmp written by utmpdump from its text form,
    and a group file of many groups whose sudo line names every fourth user."""
    lines = []
    for i in range(sessions):
        user = f"user{i:04d}"
        minute, second = divmod(i, 60)
        lines.append(f"[7] [{10000 + i:05d}] [{i % 10000:04d}] [{user:<8}] [pts/{i:<8d}] "
                     f"[10.0.{i // 256}.{i % 256:<13}] [10.0.{i // 256}.{i % 256:<9}] "
                     f"[2024-03-05T{9 + minute // 60:02d}:{minute % 60:02d}:{second:02d},000000+00:00]")
    os.makedirs(os.path.join(work, "run"), exist_ok=True)
    with open(os.path.join(work, "run", "utmp"), "wb") as out:
        subprocess.run(["utmpdump", "-r"], input="\n".join(lines).encode() + b"\n",
                       stdout=out, stderr=subprocess.DEVNULL, check=True)
    group = ["root:x:0:"]
    size, gid = 0, 1000
    while size < group_bytes:
        members = ",".join(f"user{(gid * 7 + k) % sessions:04d}" for k in range(40))
        line = f"group{gid:05d}:x:{gid}:{members}"
        group.append(line)
        size += len(line) + 1
        gid += 1
    group.append("sudo:x:27:" + ",".join(f"user{i:04d}" for i in range(0, sessions, 4)))
    os.makedirs(os.path.join(work, "etc"), exist_ok=True)
    path = os.path.join(work, "etc", "group")
    with open(path, "w") as f:
        f.write("\n".join(group) + "\n")
    return path


def run_with_cpu(argv, stdin_bytes, cwd, stdout_path):
    """Wall time and CPU time (user + system) of one run; its standard output
    goes to stdout_path, its standard error nowhere."""
    start = time.perf_counter()
    pid = os.fork()
    if pid == 0:
        try:
            r, w = os.pipe()
            os.write(w, stdin_bytes)
            os.close(w)
            os.dup2(r, 0)
            os.dup2(os.open(stdout_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), 1)
            os.dup2(os.open(os.devnull, os.O_WRONLY), 2)
            os.chdir(cwd)
            os.execv(argv[0], argv)
        finally:
            os._exit(127)
    _, _, usage = os.wait4(pid, 0)
    return time.perf_counter() - start, usage.ru_utime + usage.ru_stime


def sessions_child(plan):
    """Runs inside a private mount namespace: /etc/group is the large file,
    and tmpfs over /run and /var/log hides the machine's own login records
    from the host commands (who, last), which then find nothing, cheaply."""
    subprocess.run(["mount", "--bind", plan["group"], "/etc/group"], check=True)
    for d in ("/run", "/var/log"):
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "kelvane-bench", d], check=True)
    base = {k: v for k, v in os.environ.items() if not k.startswith("HOST_")}
    base["TZ"] = "UTC"
    req = b"GET /kelvane HTTP/1.1\r\nX-Request-Id: bench\r\n\r\n"
    result = {}
    for name, exe, runs, host in plan["cases"]:
        os.environ.clear()
        os.environ.update(base)
        os.environ.update(host)
        wall, cpu, users = [], [], None
        for _ in range(runs):
            cfgdir = tempfile.mkdtemp(prefix="kelvane-bench-cfg-")
            cfg = os.path.join(cfgdir, "kelvane_agent_plugin_cfg.json")
            with open(cfg, "w") as f:
                f.write("{}\n")
            response = os.path.join(cfgdir, "response")
            elapsed, cpu_seconds = run_with_cpu([exe, cfg], req, cfgdir, response)
            wall.append(elapsed)
            cpu.append(cpu_seconds)
            with open(response, "rb") as f:
                body = f.read().split(b"\r\n\r\n", 1)[-1]
            shutil.rmtree(cfgdir, ignore_errors=True)
            try:
                listed = json.loads(body).get("loggedOnUsers", [])
                users = [len(listed), sum(1 for u in listed if u.get("isAdmin"))]
            except ValueError:
                users = None
        result[name] = {"wall": wall, "cpu": cpu, "users": users}
    print(json.dumps(result))


def bench_sessions(exe, old_exe, runs, old_runs):
    """The state request on a host with 2,000 sessions and a 1.3 MB group file,
    this build beside the old one, and this build on a host with no session and
    a one-line group file (what the rest of the request costs)."""
    if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("utmpdump"):
        print("large host: skipped (needs root, unshare and utmpdump)")
        return
    work = tempfile.mkdtemp(prefix="kelvane-bench-host-")
    group = write_large_host(os.path.join(work, "large"))
    empty = os.path.join(work, "empty")
    os.makedirs(os.path.join(empty, "run"))
    os.makedirs(os.path.join(empty, "etc"))
    open(os.path.join(empty, "run", "utmp"), "wb").close()
    with open(os.path.join(empty, "etc", "group"), "w") as f:
        f.write("sudo:x:27:\n")
    large_host = {"HOST_VAR": os.path.join(work, "large")}
    cases = [["new", exe, runs, large_host]]
    if old_exe and os.path.exists(old_exe) and old_runs > 0:
        cases.append(["old", os.path.abspath(old_exe), old_runs, large_host])
    cases.append(["new, empty host", exe, runs,
                  {"HOST_VAR": empty, "HOST_ETC": os.path.join(empty, "etc")}])
    plan = {"group": group, "cases": cases}
    out = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable,
                          os.path.abspath(__file__), "--sessions-child", json.dumps(plan)],
                         capture_output=True, text=True, check=True)
    result = json.loads(out.stdout)
    print(f"large host: 2000 utmp sessions, group file {os.path.getsize(group) / 1e6:.2f} MB "
          f"(sudo names 500 of the users); target < 100 ms")
    for name, exe_path, _, _ in cases:
        r = result[name]
        print(f"  {name:>15}: state median {statistics.median(r['wall']) * 1000:9.1f} ms wall, "
              f"{statistics.median(r['cpu']) * 1000:9.1f} ms CPU over {len(r['wall'])} run(s); "
              f"users, admins listed: {r['users']}  ({exe_path})")
    shutil.rmtree(work, ignore_errors=True)


def config_update_figures(exe, runs, work):
    """Median time of one configuration update whose body is a 600 KB array of
    200,000 empty objects under one member: the decoder must stay linear in
    the body. The request comes from a file (a pipe would hold only 64 KiB of
    it before the plug-in starts); the configuration is restored before every
    run, untimed."""
    body = b'{"bulk":[' + b",".join([b"{}"] * 200000) + b"]}"
    req_path = os.path.join(work, "config-update.req")
    with open(req_path, "wb") as f:
        f.write(b"POST /kelvane/configuration HTTP/1.1\r\nX-Request-Id: bench\r\n"
                b"Content-Length: %d\r\n\r\n" % len(body) + body)
    cfg = os.path.join(work, "kelvane_agent_plugin_cfg.json")
    example = os.path.join(ROOT, "examples", "kelvane_agent_plugin_cfg.json")
    samples, cpu = [], []
    for _ in range(runs):
        shutil.copy(example, cfg)
        with open(req_path, "rb") as stdin:
            before = resource.getrusage(resource.RUSAGE_CHILDREN)
            start = time.perf_counter()
            subprocess.run([exe, cfg], stdin=stdin, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, cwd=work)
            samples.append(time.perf_counter() - start)
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
            cpu.append(after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime)
    with open(cfg) as f:
        stored = json.load(f)
    ok = len(stored.get("bulk", [])) == 200000
    print(f"config update, {len(body) / 1000:.0f} KB body of 200,000 empty objects: "
          f"median {statistics.median(samples) * 1000:8.3f} ms (processor "
          f"{statistics.median(cpu) * 1000:.1f} ms) over {runs} runs"
          f"  (target < 50 ms){'' if ok else '  NOT STORED'}")


def config_limit_figures(exe, helper, runs, work):
    """The configuration at its limits (the file may hold 4 MiB): the largest
    accepted updates, a deep 4 MiB update refused as soon as its file passes
    the limit, and a request (404) under a configuration file at the limit and
    under one of 60 MB, which is refused on its size without being read.
    Median wall time over the runs and peak RSS of one run; the configuration
    is restored before every run, untimed."""
    limit = 4 << 20
    example = os.path.join(ROOT, "examples", "kelvane_agent_plugin_cfg.json")
    with open(example) as f:
        example_text = f.read()
    pad = limit - len(example_text) - 100
    at_limit = example_text.rstrip().rstrip("}") + ', "pad": "' + "p" * pad + '"\n}\n'
    cases = [
        ("largest accepted update, one text", example_text,
         b'{"pad":"' + b"x" * (limit - 1024) + b'"}'),
        ("largest accepted update, 400,000 empty objects", example_text,
         b'{"bulk":[' + b",".join([b"{}"] * 400000) + b"]}"),
        ("refused update, 4 MiB of zeros 63 deep", example_text,
         b'{"deep":' + b"[" * 63 + b",".join([b"0"] * ((limit - 200) // 2)) + b"]" * 63 + b"}"),
        (f"404 under a configuration of {len(at_limit)} bytes", at_limit, None),
        ("404 under a configuration of 60 MB", '{"pad":"' + "p" * (60 << 20) + '"}', None),
    ]
    cfg = os.path.join(work, "kelvane_agent_plugin_cfg.json")
    print(f"configuration limits (file at most {limit} bytes), {runs} runs each:")
    for name, stored, body in cases:
        if body is None:
            req = b"GET /nowhere HTTP/1.1\r\nX-Request-Id: bench\r\n\r\n"
        else:
            req = (b"POST /kelvane/configuration HTTP/1.1\r\nX-Request-Id: bench\r\n"
                   b"Content-Length: %d\r\n\r\n" % len(body) + body)
        req_path = os.path.join(work, "limits.req")
        with open(req_path, "wb") as f:
            f.write(req)
        samples, status = [], b""
        for _ in range(runs):
            with open(cfg, "w") as f:
                f.write(stored)
            with open(req_path, "rb") as stdin:
                start = time.perf_counter()
                out = subprocess.run([exe, cfg], stdin=stdin, capture_output=True, cwd=work)
                samples.append(time.perf_counter() - start)
            status = out.stdout.split(b"\r\n", 1)[0]
        with open(cfg, "w") as f:
            f.write(stored)
        rss = peak_rss_kib(helper, [exe, cfg], req, work)
        print(f"  {name}: request {len(req) / 1e6:.2f} MB, median "
              f"{statistics.median(samples) * 1000:8.1f} ms, peak RSS {rss / 1024:7.1f} MB, "
              f"file afterwards {os.path.getsize(cfg):,} bytes  ({status.decode()})")
    shutil.copy(example, cfg)


def startup_figures(exe, old_exe, runs):
    """The 404 and the 500 (start-up, reading the request, answering) of one
    or two builds side by side with /bin/true: medians over interleaved runs,
    their ratio to /bin/true, peak RSS, minor page faults and instructions."""
    work = tempfile.mkdtemp(prefix="kelvane-bench-")
    cfg = os.path.join(work, "kelvane_agent_plugin_cfg.json")
    shutil.copy(os.path.join(ROOT, "examples", "kelvane_agent_plugin_cfg.json"), cfg)
    missing_req = b"GET /nowhere HTTP/1.1\r\nX-Request-Id: bench\r\n\r\n"
    helper = build_helper()
    builds = [("this", exe)] + ([("old", os.path.abspath(old_exe))] if old_exe else [])
    cases = {"true": ([shutil.which("true")], b"")}
    for name, path in builds:
        cases[f"{name} 404"] = ([path, cfg], missing_req)
        cases[f"{name} 500"] = ([path, cfg], b"")
    for argv, req in cases.values():  # warm caches
        for _ in range(3):
            run_measured(argv, req, cwd=work)
    samples = {k: [] for k in cases}
    for _ in range(runs):
        for k, (argv, req) in cases.items():
            t, _, _ = run_measured(argv, req, cwd=work)
            samples[k].append(t)
    med = {k: statistics.median(v) for k, v in samples.items()}
    print(f"start-up, runs per case: {runs}")
    for name, path in builds:
        print(f"{name}: {path}")
    for k, (argv, req) in cases.items():
        figures = [peak_rss_and_faults(helper, argv, req, work) for _ in range(5)]
        count = instructions(argv, req, work)
        print(f"{k:>9}: median {med[k] * 1000:7.3f} ms  = {med[k] / med['true']:.2f}x true   "
              f"peak RSS {max(f[0] for f in figures) / 1024:.2f} MB   "
              f"faults {statistics.median(f[1] for f in figures):.0f}   "
              f"instructions {'-' if count is None else f'{count:,}'}")
    shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=100)
    ap.add_argument("--exe", default=os.path.join(ROOT, "build", "kelvane-plugin"))
    ap.add_argument("--old-exe", default=None,
                    help="an older build measured beside this one on the large host")
    ap.add_argument("--old-runs", type=int, default=1, help="large-host runs of the older build")
    ap.add_argument("--sessions-only", action="store_true", help="only the large-host figures")
    ap.add_argument("--limits-only", action="store_true",
                    help="only the figures of the configuration at its size limit")
    ap.add_argument("--startup-only", action="store_true",
                    help="only the start-up figures, of --old-exe too when given")
    ap.add_argument("--sessions-child", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.sessions_child:
        sessions_child(json.loads(args.sessions_child))
        return
    if not os.path.exists(args.exe):
        subprocess.run([os.path.join(ROOT, "scripts", "build.sh")], check=True)
    exe = os.path.abspath(args.exe)
    if args.startup_only:
        startup_figures(exe, args.old_exe, args.runs)
        return
    if args.sessions_only:
        bench_sessions(exe, args.old_exe, min(args.runs, 20), args.old_runs)
        return
    if args.limits_only:
        work = tempfile.mkdtemp(prefix="kelvane-bench-")
        config_limit_figures(exe, build_helper(), min(args.runs, 20), work)
        shutil.rmtree(work, ignore_errors=True)
        return
    bash = shutil.which("bash")
    true = shutil.which("true")

    work = tempfile.mkdtemp(prefix="kelvane-bench-")
    cfg = os.path.join(work, "kelvane_agent_plugin_cfg.json")
    shutil.copy(os.path.join(ROOT, "examples", "kelvane_agent_plugin_cfg.json"), cfg)
    cmds = floor_commands(work)

    state_req = b"GET /kelvane HTTP/1.1\r\nX-Request-Id: bench\r\n\r\n"
    missing_req = b"GET /nowhere HTTP/1.1\r\nX-Request-Id: bench\r\n\r\n"
    samples = {"state": [], "floor": [], "404": [], "500": [], "true": []}
    helper = build_helper()
    fixture_env = dict(os.environ, PATH=os.path.join(ROOT, "tests", "fixtures", "bin") + ":" +
                       os.environ.get("PATH", ""), HOST_VAR=os.path.join(ROOT, "tests", "fixtures", "host"))
    # The very first state request finds no checksum file and logs a coded
    # error with its call stack: shown apart.
    first_state_rss = peak_rss_kib(helper, [exe, cfg], state_req, work)
    cases = {"state": ([exe, cfg], state_req), "404": ([exe, cfg], missing_req),
             "500": ([exe, cfg], b""), "true": ([true], b"")}
    rss, faults = {}, {}
    for k, (argv, req) in cases.items():
        figures = [peak_rss_and_faults(helper, argv, req, work) for _ in range(5)]
        rss[k] = max(f[0] for f in figures)
        faults[k] = statistics.median(f[1] for f in figures)
    counted = {k: instructions(argv, req, work) for k, (argv, req) in cases.items()}
    for _ in range(3):  # warm caches
        run_measured([exe, cfg], state_req, cwd=work)
    # The fixture host answers every first command, so no fallback runs.
    fixture_cmds = [line for line, _key, _program, when in host_commands() if when == "first"]
    samples["fixture state"], samples["fixture floor"] = [], []
    for _ in range(args.runs):
        t, _, _ = run_measured([exe, cfg], state_req, cwd=work)
        samples["state"].append(t)
        total = 0.0
        for c in cmds:
            t, _, _ = run_measured([bash, "-c", c])
            total += t
        samples["floor"].append(total)
        t, _, _ = run_measured([exe, cfg], state_req, cwd=work, env=fixture_env)
        samples["fixture state"].append(t)
        total = 0.0
        for c in fixture_cmds:
            t, _, _ = run_measured([bash, "-c", c], env=fixture_env)
            total += t
        samples["fixture floor"].append(total)
        t, _, _ = run_measured([exe, cfg], missing_req, cwd=work)
        samples["404"].append(t)
        t, _, _ = run_measured([exe, cfg], b"", cwd=work)
        samples["500"].append(t)
        t, _, _ = run_measured([true])
        samples["true"].append(t)

    med = {k: statistics.median(v) for k, v in samples.items()}
    print(f"runs per case: {args.runs}")
    print(f"floor commands: {', '.join(cmds)}; on the fixture host: {', '.join(fixture_cmds)}")
    for k in ("state", "floor", "fixture state", "fixture floor", "404", "500", "true"):
        print(f"{k:>13}: median {med[k] * 1000:8.3f} ms   mean {statistics.mean(samples[k]) * 1000:8.3f} ms")
    print(f"state / floor = {med['state'] / med['floor']:.2f}x real commands, "
          f"{med['fixture state'] / med['fixture floor']:.2f}x fixture host  (target <= 0.6x)")
    print(f"404 / true    = {med['404'] / med['true']:.2f}x  (target <= 1.0x)")
    print(f"peak RSS      = state {rss['state'] / 1024:.2f} MB, 404 {rss['404'] / 1024:.2f} MB, "
          f"500 {rss['500'] / 1024:.2f} MB"
          f"  (target: 404 <= 2.5 MB, state <= 3.0 MB; /bin/true {rss['true'] / 1024:.2f} MB)")
    print(f"first state request (no checksum file yet, error with call stack logged): "
          f"{first_state_rss / 1024:.2f} MB  (target <= 3.0 MB)")
    print(f"page faults   = state {faults['state']:.0f}, 404 {faults['404']:.0f}, "
          f"500 {faults['500']:.0f}, /bin/true {faults['true']:.0f}  (target: 404 <= 60)")
    if None not in counted.values():
        print(f"instructions  = state {counted['state']:,}, 404 {counted['404']:,}, "
              f"500 {counted['500']:,}, /bin/true {counted['true']:,}  (target: 404 <= 250,000)")
    else:
        print("instructions  = not counted (valgrind is missing)")
    config_update_figures(exe, args.runs, work)
    config_limit_figures(exe, helper, min(args.runs, 20), work)
    shutil.rmtree(work, ignore_errors=True)
    bench_sessions(exe, args.old_exe, min(args.runs, 20), args.old_runs)


if __name__ == "__main__":
    main()
