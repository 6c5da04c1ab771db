#!/usr/bin/env python3
"""Prints how long the plug-in takes next to what it cannot avoid.

Side by side, interleaved in one run:
  state   GET on the state route (the host's real commands run)
  floor   a shell running the same `bash -c` commands one after the other
  404     GET on a path no route takes
  500     empty input: an error response whose body is a call stack
  true    /bin/true
It prints medians, the ratios state/floor and 404/true, and the plug-in's peak
resident set size. Then, on its own, a configuration update whose body is
600 KB of 200,000 empty objects (median wall and processor time). Usage: scripts/bench.py [--runs N] [--exe PATH]
"""
import argparse
import json
import os
import resource
import shutil
import statistics
import subprocess
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run_measured(argv, stdin_bytes=None, cwd=None):
    start = time.perf_counter()
    pid = os.fork()
    if pid == 0:  # child: wire stdin from a pipe we fill before exec
        try:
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


def peak_rss_kib(helper, argv, stdin_bytes, cwd):
    """Peak RSS of one run, measured by a tiny static helper: a child forked
    from this Python process would carry Python's own memory into the figure."""
    with tempfile.NamedTemporaryFile(delete=False) as f:
        f.write(stdin_bytes)
    try:
        out = subprocess.run([helper, f.name] + argv, capture_output=True, text=True, cwd=cwd, check=True)
        return int(out.stdout.strip())
    finally:
        os.unlink(f.name)


def build_helper():
    src = os.path.join(ROOT, "scripts", "spawn_rss.c")
    out = os.path.join(tempfile.gettempdir(), "kelvane-spawn-rss")
    subprocess.run(["gcc", "-O2", "-static", "-o", out, src], check=True)
    return out


def floor_commands(workdir):
    """The commands one state request runs, in its order, fallbacks included
    exactly when the plug-in would take them on this host."""
    cmds = []
    who = subprocess.run(["bash", "-c", "who -b"], capture_output=True, text=True)
    cmds.append("who -b")
    if not who.stdout.strip():
        cmds.append("last reboot -1 -F")
    cmds.append("last -w -25")
    up = subprocess.run(["bash", "-c", "cat /proc/uptime"], capture_output=True, text=True)
    cmds.append("cat /proc/uptime")
    if len(up.stdout.strip().split(" ")) != 2:
        cmds.append("uptime -s")
    return cmds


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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=100)
    ap.add_argument("--exe", default=os.path.join(ROOT, "build", "kelvane-plugin"))
    args = ap.parse_args()
    if not os.path.exists(args.exe):
        subprocess.run([os.path.join(ROOT, "scripts", "build.sh")], check=True)
    exe = os.path.abspath(args.exe)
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
    # The very first state request finds no checksum file and logs a coded
    # error with its call stack: shown apart.
    first_state_rss = peak_rss_kib(helper, [exe, cfg], state_req, work)
    rss = {
        "state": max(peak_rss_kib(helper, [exe, cfg], state_req, work) for _ in range(5)),
        "404": max(peak_rss_kib(helper, [exe, cfg], missing_req, work) for _ in range(5)),
        "500": max(peak_rss_kib(helper, [exe, cfg], b"", work) for _ in range(5)),
        "true": max(peak_rss_kib(helper, [true], b"", work) for _ in range(5)),
    }
    for _ in range(3):  # warm caches
        run_measured([exe, cfg], state_req, cwd=work)
    for _ in range(args.runs):
        t, _, _ = run_measured([exe, cfg], state_req, cwd=work)
        samples["state"].append(t)
        total = 0.0
        for c in cmds:
            t, _, _ = run_measured([bash, "-c", c])
            total += t
        samples["floor"].append(total)
        t, _, _ = run_measured([exe, cfg], missing_req, cwd=work)
        samples["404"].append(t)
        t, _, _ = run_measured([exe, cfg], b"", cwd=work)
        samples["500"].append(t)
        t, _, _ = run_measured([true])
        samples["true"].append(t)

    med = {k: statistics.median(v) for k, v in samples.items()}
    print(f"runs per case: {args.runs}")
    print(f"floor commands: {', '.join(cmds)}")
    for k in ("state", "floor", "404", "500", "true"):
        print(f"{k:>6}: median {med[k] * 1000:8.3f} ms   mean {statistics.mean(samples[k]) * 1000:8.3f} ms")
    print(f"state / floor = {med['state'] / med['floor']:.2f}x  (target <= 1.0x)")
    print(f"404 / true    = {med['404'] / med['true']:.2f}x  (target <= 1.5x)")
    print(f"peak RSS      = state {rss['state'] / 1024:.2f} MB, 404 {rss['404'] / 1024:.2f} MB, "
          f"500 {rss['500'] / 1024:.2f} MB"
          f"  (target <= 4 MB; /bin/true {rss['true'] / 1024:.2f} MB)")
    print(f"first state request (no checksum file yet, error with call stack logged): "
          f"{first_state_rss / 1024:.2f} MB")
    config_update_figures(exe, args.runs, work)
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
