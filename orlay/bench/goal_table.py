"""Prints the table of run_goal_benchmarks.sh from the files it collected.

usage: goal_table.py WORK_DIR HAVE_SILERO
Times are the fastest repetition (orlay) and the best run (torch), as the
goals compare them; medians beside them.
"""
import json
import os
import re
import statistics
import sys

work = sys.argv[1]
have_silero = sys.argv[2] == "1"


def runs(path):
    """run name -> list of real times in ms, one per repetition."""
    try:
        with open(path) as f:
            data = json.load(f)
    except (OSError, ValueError):
        return {}
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
    out = {}
    for b in data["benchmarks"]:
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        out.setdefault(b["run_name"], []).append(b["real_time"] * scale[b["time_unit"]])
    return out


def fastest(times):
    return min(times) if times else float("nan")


def median(times):
    return statistics.median(times) if times else float("nan")


def verdict(ok):
    if ok is None:
        return "figures"
    return "met" if ok else "NOT MET"


rows = []


def row(what, value, against, goal, ok):
    rows.append((what, value, against, goal, verdict(ok)))


with open(os.path.join(work, "load")) as f:  # noqa: SIM115
    load_lines = f.read().strip().splitlines()

blas = "unknown"
if have_silero:
    s = runs(os.path.join(work, "silero.json"))
    text = open(os.path.join(work, "silero_torch.txt")).read()
    found = re.search(r"BLAS: (.*)", text)
    blas = found.group(1) if found else "unknown"
    found = re.search(r"TorchScript: ([0-9.]+) ms", text)
    torch_ms = float(found.group(1)) if found else float("nan")
    one = s.get("BM_SileroOneChunkPerCall", [])
    chunk_ms = fastest(one)
    row("silero, 1 chunk per call, 1 thread", f"{chunk_ms * 1e3:.1f} us (median {median(one) * 1e3:.1f})",
        f"torch {torch_ms * 1e3:.1f} us", "<= 0.2x torch", chunk_ms <= 0.2 * torch_ms)
    rows[-1] = rows[-1][:2] + (rows[-1][2] + f" (ratio {chunk_ms / torch_ms:.2f})",) + rows[-1][3:]
    b1 = fastest(s.get("BM_SileroBatchOf256/1/real_time", []))
    b8 = fastest(s.get("BM_SileroBatchOf256/8/real_time", []))
    row("silero, 256-frame batch", f"8 threads {b8:.2f} ms", f"1 thread {b1:.2f} ms", "8 <= 1", b8 <= b1)

step = {}
for n in (1, 2, 4, 8):
    step.update(runs(os.path.join(work, f"step_pool_{n}.json")))
    step.update(runs(os.path.join(work, f"step_before_{n}.json")))
for n in (1, 2, 4, 8):
    before = fastest(step.get(f"BM_StepThreadsPerCompute/{n}/real_time", []))
    after = fastest(step.get(f"BM_StepSessionPool/{n}/real_time", []))
    # One iteration is 1,000 steps: ms per iteration = us per step.
    row(f"step graph, 40 mat-vecs, {n} thread{'s' if n > 1 else ''}", f"{after:.0f} us/step (pool)",
        f"{before:.0f} us/step (threads per compute)" if before == before else "threads per compute: over 20 s",
        "before / after figures", None)

fe = runs(os.path.join(work, "frontend.json"))
torch_text = open(os.path.join(work, "frontend_torch.txt")).read()
torch_best = {}
for m in re.finditer(r"^(30 s|0\.5 s)\s+(.+?)\s+threads (\d+): best\s+([0-9.]+) ms", torch_text, re.M):
    torch_best[(m.group(1), m.group(2).strip(), int(m.group(3)))] = float(m.group(4))
fe_blas = re.search(r"BLAS: (.*)", torch_text)
works = (("whisper log-mel, n_fft 400", "BM_LogMel_Whisper80", "whisper (n_fft 400)", True),
         ("per-feature log-mel, n_fft 512", "BM_LogMel_PerFeature80", "per-feature (n_fft 512)", True),
         ("Kaldi fbank (+LFR)", "BM_KaldiFbank_80", "kaldi fbank", False))
for label, short in (("30 s", 0), ("0.5 s", 1)):
    for name, bench, torch_name, three_x in works:
        t1 = fe.get(f"{bench}/threads:1/short:{short}/plain:0/real_time", [])
        t8 = fe.get(f"{bench}/threads:8/short:{short}/plain:0/real_time", [])
        tb = torch_best.get((label, torch_name, 1), float("nan"))
        o1, o8 = fastest(t1), fastest(t8)
        row(f"{name}, {label}, 1 thread", f"{o1:.3f} ms (median {median(t1):.3f})", f"torch {tb:.3f} ms",
            "<= torch", o1 <= tb)
        if short == 0 and three_x:
            row(f"{name}, {label}, 8 threads", f"{o8:.3f} ms (median {median(t8):.3f})",
                f"torch/3 {tb / 3:.3f} ms", ">= 3x torch", o8 * 3 <= tb)
        row(f"{name}, {label}, 8 vs 1 thread", f"8 threads {o8:.3f} ms", f"1 thread {o1:.3f} ms", "8 <= 1",
            o8 <= o1 * 1.05)

print(f"processors: {os.cpu_count()}; " + "; ".join(load_lines))
print(f"torch BLAS: {fe_blas.group(1) if fe_blas else blas}")
print("orlay: fastest repetition; torch: best run, 1 torch thread and 1 BLAS thread")
print("('8 <= 1' allows 5% for timer noise)")
widths = [max(len(r[i]) for r in rows + [("work", "orlay", "against", "goal", "verdict")]) for i in range(5)]
header = ("work", "orlay", "against", "goal", "verdict")
print(" | ".join(h.ljust(w) for h, w in zip(header, widths)))
print("-+-".join("-" * w for w in widths))
for r in rows:
    print(" | ".join(c.ljust(w) for c, w in zip(r, widths)))
goals = [r for r in rows if r[4] != "figures"]
missed = sum(1 for r in goals if r[4] != "met")
print(f"{len(goals) - missed} of {len(goals)} goals met")
