#!/usr/bin/python3
"""Start-up figures of the real program on a private X server.

Reports the time from exec to the "app"/"started" log record, from exec to
the main window and to the widget window being mapped, and the resident
memory of the program after 10 s idle (target: 120 MB), with the WebKit
processes it started (network and web processes) and their sum.

    startup_bench.py BUILD/apps/desktop/Quillora [--runs N]
"""
import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import tempfile
import time

IDENTIFIER = "com.tessiva.quillora"
RSS_TARGET_MB = 120


def start_xvfb():
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-noreset",
                             "-screen", "0", "1280x1024x24"], pass_fds=(write_end,),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read_end, 16)
        if not chunk:
            raise SystemExit("Xvfb did not start")
        number += chunk
    os.close(read_end)
    return xvfb, ":" + number.decode().strip()


def mapped(display, title):
    out = subprocess.run(["xwininfo", "-root", "-tree"], env={"DISPLAY": display}, capture_output=True,
                         text=True).stdout
    for line in out.splitlines():
        if f'"{title}"' in line:
            window = line.split()[0]
            state = subprocess.run(["xwininfo", "-id", window], env={"DISPLAY": display}, capture_output=True,
                                   text=True).stdout
            if "IsViewable" in state:
                return True
    return False


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def children(pid):
    """(name, resident MB) of each direct child of pid: the WebKit helpers."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/status") as status:
                fields = dict(line.split(":", 1) for line in status if ":" in line)
        except OSError:
            continue
        if int(fields.get("PPid", "0").strip()) == pid:
            found.append((fields["Name"].strip(), rss_mb(int(entry))))
    return sorted(found)


def one_run(program, display):
    root = tempfile.mkdtemp(prefix="ql-startup-bench-")
    try:
        for sub in ("program", "home", "data", "config", "run"):
            os.makedirs(os.path.join(root, sub), mode=0o700)
        copy = os.path.join(root, "program", "Quillora")
        shutil.copy2(program, copy)
        env = {"HOME": os.path.join(root, "home"), "XDG_DATA_HOME": os.path.join(root, "data"),
               "XDG_CONFIG_HOME": os.path.join(root, "config"), "XDG_RUNTIME_DIR": os.path.join(root, "run"),
               "DISPLAY": display, "PATH": "/usr/bin:/bin"}
        log = os.path.join(root, "data", IDENTIFIER, "logs", "quillora.jsonl")
        begin = time.monotonic()
        proc = subprocess.Popen([copy], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        started = main_shown = widget_shown = None
        while time.monotonic() - begin < 20 and None in (started, main_shown, widget_shown):
            now = time.monotonic() - begin
            if started is None and os.path.exists(log):
                with open(log) as f:
                    if any(json.loads(l).get("msg") == "started" for l in f if l.strip()):
                        started = now
            if main_shown is None and mapped(display, "Quillora"):
                main_shown = now
            if widget_shown is None and mapped(display, "Quillora widget"):
                widget_shown = now
            time.sleep(0.01)
        time.sleep(max(0.0, 10 - (time.monotonic() - begin)))
        rss = rss_mb(proc.pid)
        helpers = children(proc.pid)
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=20)
        return started, main_shown, widget_shown, rss, helpers
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    xvfb, display = start_xvfb()
    try:
        runs = [one_run(os.path.abspath(args.program), display) for _ in range(args.runs)]
    finally:
        xvfb.terminate()
        xvfb.wait()

    def figure(index, unit_ms=True):
        values = [r[index] for r in runs if r[index] is not None]
        if not values:
            return "never"
        return f"{statistics.median(values) * 1000:.0f} ms" if unit_ms else f"{statistics.median(values):.1f} MB"

    print(f"runs: {len(runs)} (median)")
    print(f"exec -> app/started:   {figure(0)}")
    print(f"exec -> main mapped:   {figure(1)}")
    print(f"exec -> widget mapped: {figure(2)}")
    print(f"resident after 10 s:   {figure(3, False)} (target {RSS_TARGET_MB} MB)")
    last = runs[-1][4]
    for name, mb in last:
        print(f"  child {name}: {mb:.1f} MB")
    print(f"  WebKit processes: {len(last)}, sum {statistics.median(sum(mb for _, mb in r[4]) for r in runs):.1f} MB (median)")


if __name__ == "__main__":
    main()
