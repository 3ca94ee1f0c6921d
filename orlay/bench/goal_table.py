"""The one goal table of run_goal_benchmarks.sh, from the files it collected.

usage: goal_table.py families [quick]   the family benchmarks to run, one per
                                        line (tab-separated; see plan_lines)
       goal_table.py table WORK_DIR     prints the table
       goal_table.py machine-scale JSON the factor on the family caps from
                                        BM_MachinePeak's one-thread case
       goal_table.py slower WORK_DIR [SUFFIX...]
                                        the families slower than torch in
                                        some figure, one per line, each side
                                        taking its fastest of the first pass
                                        and the passes named (again, third)

WORK_DIR holds what the runner wrote: `load` (the load average before and
after), `settings` (key=value lines: have_silero, quick), silero.json and
silero_torch.txt, step_pool_N.json, step_before_N.json and step_loaded_N_REP.json
(the step graph beside busy processes on N threads), frontend.json and
frontend_torch.txt, whisper/case*.json (whisper and the causal-LM step, one
case per file) with whisper/skipped, and families/NAME.out with
families/NAME.status ("exit seconds cap") for each family benchmark, and with
--torch families/NAME.torch and families/NAME.torch.status of its torch
timing (lines "torch: CASE: NAME MS ms", set beside orlay's figure NAME of
the same case), and families/NAME.again.* of the same four from the second
pass of a family slower than torch in the first, and families/NAME.third.*
from the third pass of a family still slower after two.

Times are the fastest repetition (orlay) and the best run (torch), as the
goals compare them; medians beside them. A family's bench README states no
goal: its rows are figures.
"""
import collections
import glob
import json
import os
import re
import statistics
import sys

# Family benchmarks: name, what one case times, program (under the build
# folder), arguments in a full run and in a quick one (None: as in a full
# run), cap in seconds in a full run, and the arguments of the family's torch
# timing (TORCH_SCRIPT beside its benchmark; None where there is none) with
# its own cap. Google Benchmark programs take a filter and time one
# iteration per case after an untimed one (the first touches the weights the
# case reads, which the first run after loading pays once); the others print
# their own table and take the number of timed runs after one warm-up, as
# most torch scripts do. The slowest cases (parakeet's
# 60 s streams, whisper-sized windows) stay out: their READMEs say how to run
# them. ecapa_tdnn's, moonshine_streaming's and parakeet's benchmarks write
# their model where ECAPA_BENCH_KEEP, MOONSHINE_STREAMING_BENCH_KEEP and
# PARAKEET_BENCH_KEEP say (the family's working folder) for their torch
# timing, moonshine_streaming's with its decoder steps beside, parakeet's
# (its TDT head) with its encoder frames.
GB = ["--benchmark_min_time=0.01", "--benchmark_min_warmup_time=0.001", "--benchmark_repetitions=1"]
ONE_THREAD = GB + ["--benchmark_filter=/1/"]
# Cases of tens to thousands of milliseconds move by more than their
# differences from one run to the next: the fastest of three (two for the
# longer ones), as torch takes its best of as many.
BEST_OF_3 = ["--benchmark_repetitions=3"]
ARCH = "orlay/src/arch/"
TORCH_SCRIPT = "bench/torch_reference_time.py"
ECAPA_MODEL = "ecapa_tdnn.gguf"
PARAKEET_HEAD = "parakeet_head.gguf"
MOONSHINE_STREAMING_MODEL = "moonshine_streaming.gguf"
Family = collections.namedtuple("Family", "name what program full quick cap torch torch_cap env",
                                defaults=(None, 0, ()))
FAMILIES = [
    Family("canary", "10 s, mid-sized F16 model", ARCH + "canary/orlay_canary_bench", GB, ONE_THREAD, 90, ["1"], 60),
    Family("canary_qwen", "10 s, mid-sized model, 255 decode steps", ARCH + "canary_qwen/orlay_canary_qwen_bench",
           ["1"], None, 120, ["1"], 180),
    Family("cohere", "10 s, mid-sized F16 model", ARCH + "cohere/orlay_cohere_bench", GB + BEST_OF_3, ONE_THREAD, 90,
           ["3"], 60),
    Family("ecapa_tdnn", "language id, 10 s, mid-sized model", ARCH + "ecapa_tdnn/orlay_ecapa_tdnn_bench",
           GB + BEST_OF_3, None, 60, [ECAPA_MODEL, "3"], 60, ("ECAPA_BENCH_KEEP=" + ECAPA_MODEL,)),
    Family("funasr_nano", "10 s, mid-sized F16 model, 255 decode steps", ARCH + "funasr_nano/orlay_funasr_nano_bench",
           ["1"], None, 120, ["1"], 180),
    Family("gigaam", "10 s, mid-sized F16 RNN-T model", ARCH + "gigaam/orlay_gigaam_bench", GB + BEST_OF_3, ONE_THREAD,
           90, ["3"], 60),
    Family("granite5_ctc", "10 s, mid-sized F16 model", ARCH + "granite5_ctc/orlay_granite5_ctc_bench", GB,
           ONE_THREAD, 90, ["2"], 60),
    Family("granite_speech", "10 s, mid-sized F16 model", ARCH + "granite_speech/orlay_granite_speech_bench", ["1"],
           None, 120, ["1"], 180),
    Family("granite_speech_nar", "10 s, mid-sized F16 model",
           ARCH + "granite_speech_nar/orlay_granite_speech_nar_bench", ["2"], None, 120, ["2"], 60),
    Family("medasr", "10 s, mid-sized F16 model", ARCH + "medasr/orlay_medasr_bench", GB, ONE_THREAD, 90, ["2"], 60),
    Family("moonshine", "10 s, mid-sized F16 model", ARCH + "moonshine/orlay_moonshine_bench", GB + BEST_OF_3,
           ONE_THREAD, 90, ["3"], 60),
    Family("moonshine_streaming", "30 s stream and 10 s, mid-sized F16 model",
           ARCH + "moonshine_streaming/orlay_moonshine_streaming_bench", GB, ONE_THREAD, 90,
           [MOONSHINE_STREAMING_MODEL, "2"], 120, ("MOONSHINE_STREAMING_BENCH_KEEP=" + MOONSHINE_STREAMING_MODEL,)),
    Family("moss", "10 s, mid-sized model", ARCH + "moss/orlay_moss_bench", ["1"], None, 300, ["1"], 240),
    Family("parakeet", "mid-sized F16 model: a 10 s run, the decoder's steps", ARCH + "parakeet/orlay_parakeet_bench",
           GB + ["--benchmark_filter=PredictorStep|JointCall|TdtDecode125Frames|Run10s"],
           GB + ["--benchmark_filter=Run10s/1/"], 120, [PARAKEET_HEAD, "2", "10"], 90,
           ("PARAKEET_BENCH_KEEP=" + PARAKEET_HEAD,)),
    Family("qwen3_asr", "10 s, mid-sized model, 255 decode steps", ARCH + "qwen3_asr/orlay_qwen3_asr_bench", ["1"],
           None, 200, ["1"], 240),
    Family("sensevoice", "10 s, mid-sized F16 model", ARCH + "sensevoice/orlay_sensevoice_bench", GB, ONE_THREAD,
           90, ["2"], 60),
    Family("sortformer", "diarizing 60 s, mid-sized F16 model", ARCH + "sortformer/orlay_sortformer_bench",
           ONE_THREAD, None, 120, ["1"], 90),
    Family("voxtral", "30 s window, mid-sized model, 447 decode steps", ARCH + "voxtral/orlay_voxtral_bench", ["1"],
           None, 360, ["1"], 300),
    Family("voxtral_realtime", "10 s offline and 60 s streamed, mid-sized F16 model",
           ARCH + "voxtral_realtime/orlay_voxtral_realtime_bench", ["1"], None, 240, ["1"], 450),
]
QUICK_CAP = 30  # seconds per family in a quick run
# The family caps were set on a guest whose one-thread FP32 FMA peak was
# about this (its 8-thread peak 610 to 780 GFLOP/s); a machine with a lower
# one stretches them by as much.
CAP_PEAK_GFLOPS = 80.0


def machine_scale(peak_json_text):
    """The factor on the family caps (at least 1, two decimals) from the JSON
    of BM_MachinePeak's one-thread case; 1 when it holds no such case."""
    try:
        found = json.loads(peak_json_text)["benchmarks"]
    except (ValueError, KeyError, TypeError):
        return "1"
    for b in found if isinstance(found, list) else []:
        if not isinstance(b, dict) or not str(b.get("name", "")).startswith("BM_MachinePeak/1/"):
            continue
        peak = b.get("FMA GFLOP/s")
        if isinstance(peak, (int, float)) and peak > 0:
            return f"{max(1.0, CAP_PEAK_GFLOPS / peak):.2f}"
    return "1"


def family_plan(quick):
    """(name, cap, program, arguments) of every family benchmark."""
    plan = []
    for f in FAMILIES:
        args = (f.quick if f.quick is not None else f.full) if quick else f.full
        plan.append((f.name, min(f.cap, QUICK_CAP) if quick else f.cap, f.program, args))
    return plan


def torch_plan(family, quick):
    """(cap, script, arguments) of a family's torch timing; None without one."""
    if family.torch is None:
        return None
    script = family.program.rsplit("/", 1)[0] + "/" + TORCH_SCRIPT
    return min(family.torch_cap, QUICK_CAP) if quick else family.torch_cap, script, family.torch


def plan_lines(quick):
    """The runner's lines, tab-separated: name, cap, program, the benchmark's
    environment ("-" or comma-separated), torch cap (0 without torch), torch
    script ("-"), torch arguments (space-separated, "-"), then the
    benchmark's arguments."""
    families = {f.name: f for f in FAMILIES}
    lines = []
    for name, cap, program, args in family_plan(quick):
        f = families[name]
        torch_cap, script, torch_args = torch_plan(f, quick) or (0, "-", ["-"])
        lines.append("\t".join([name, str(cap), program, ",".join(f.env) or "-", str(torch_cap), script,
                                 " ".join(torch_args) or "-"] + list(args)))
    return lines


# ---------------------------------------------------------------- parsing

_SUFFIX = {"k": 1e3, "M": 1e6, "G": 1e9, "T": 1e12, "m": 1e-3, "u": 1e-6, "n": 1e-9}
_UNIT_MS = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}


def human_number(text):
    """A number as Google Benchmark's console prints counters ("1.793k",
    "300m", "42"); None when it is not one."""
    m = re.fullmatch(r"([-+]?[0-9]*\.?[0-9]+(?:[eE][-+]?[0-9]+)?)([kMGTmun]?)", text.strip())
    if not m:
        return None
    return float(m.group(1)) * (_SUFFIX[m.group(2)] if m.group(2) else 1.0)


_GB_LINE = re.compile(r"^(BM_\S+)\s+([0-9.]+) (ns|us|ms|s)\s+([0-9.]+) (?:ns|us|ms|s)\s+(\d+)(.*)$")


_GB_AGGREGATE = re.compile(r"_(mean|median|stddev|cv)$")


def fastest_runs(runs):
    """The fastest repetition of each run name, in the order the names came."""
    best = {}
    for run in runs:
        if run["name"] not in best or run["ms"] < best[run["name"]]["ms"]:
            best[run["name"]] = run
    return list(best.values())


def parse_gbench_console(text):
    """Google Benchmark console lines -> [{name, base, args, ms, counters}].
    `name` is the run name without "/real_time"; `args` its integer
    arguments; `ms` the wall time per iteration; error lines are skipped."""
    runs = []
    for line in text.splitlines():
        m = _GB_LINE.match(line.strip())
        if not m or _GB_AGGREGATE.search(m.group(1)):
            continue
        name = re.sub(r"/(real_time|manual_time)$", "", m.group(1))
        parts = name.split("/")
        counters = {}
        for item in m.group(6).split():
            key, _, value = item.partition("=")
            number = human_number(value) if value else None
            if number is not None:
                counters[key] = number
        runs.append({"name": name, "base": parts[0], "args": [int(p) for p in parts[1:] if re.fullmatch(r"-?\d+", p)],
                     "ms": float(m.group(2)) * _UNIT_MS[m.group(3)], "counters": counters})
    return runs


def _is_number(token):
    try:
        float(token)
        return True
    except ValueError:
        return False


def parse_text_tables(text):
    """Tables a benchmark printed itself -> [(title, {column: value})]: a
    header is a line of three or more names and no number; a row has as
    many fields as the header above it, mostly numbers; any other line is
    the title of the rows under it."""
    rows = []
    header = None
    title = ""
    for line in text.splitlines():
        tokens = line.split()
        if not tokens:
            continue
        numbers = sum(1 for t in tokens if _is_number(t))
        if len(tokens) >= 3 and numbers == 0:
            header = tokens
        elif header is not None and len(tokens) == len(header) and numbers * 2 >= len(tokens):
            rows.append((title, dict(zip(header, tokens))))
        else:
            title = line.strip()
            header = None
    return rows


# ---------------------------------------------------------------- rows

def verdict(ok, *figures):
    """"met" or "NOT MET"; "figure" where no goal is set (ok None); "no
    figure" where a figure the goal compares is missing (nan)."""
    if ok is None:
        return "figure"
    if any(f != f for f in figures):
        return "no figure"
    return "met" if ok else "NOT MET"


def threads_label(n):
    return f"{n} thread{'s' if n != 1 else ''}"


def fmt(value):
    """A figure with three significant digits or more (no exponent)."""
    if value != value:
        return "nan"
    if abs(value) >= 100:
        return f"{value:.0f}"
    if abs(value) >= 10:
        return f"{value:.1f}"
    if abs(value) >= 1:
        return f"{value:.2f}"
    return f"{value:.3g}"


_CASE_COLUMNS = ("type", "threads", "drafts")


def gbench_label(run):
    """BM_Canary_Encoder/1 -> "Encoder, 1 thread"."""
    label = run["base"][3:].split("_", 1)[-1]
    return label + (", " + threads_label(run["args"][-1]) if run["args"] else "")


def text_label(cells):
    """A printed table's row -> "F16, 1 thread", "1 thread, 0 drafts"."""
    case = []
    if "type" in cells:
        case.append(cells["type"].upper())
    if "threads" in cells:
        case.append(threads_label(int(float(cells["threads"]))))
    if "drafts" in cells:
        case.append(f"{cells['drafts']} drafts")
    return ", ".join(case)


def family_figures(output):
    """(case label, figure name) -> milliseconds of a family's output: a
    Google Benchmark case's time as "time" and its counters, a printed
    table's columns by name (the first row of a case wins: a later table
    of the same labels is another work)."""
    figures = {}
    runs = fastest_runs(parse_gbench_console(output))
    for run in runs:
        figures.setdefault((gbench_label(run), "time"), run["ms"])
        for key, value in run["counters"].items():
            figures.setdefault((gbench_label(run), key), value)
    if not runs:
        for _title, cells in parse_text_tables(output):
            for key, value in cells.items():
                if key not in _CASE_COLUMNS and _is_number(value):
                    figures.setdefault((text_label(cells), key), float(value))
    return figures


def family_rows(family, what, output, status):
    """Rows of one family from its output and status ("exit seconds cap")."""
    rows = []
    for run in fastest_runs(parse_gbench_console(output)):
        extra = ", ".join(f"{k} {fmt(v)}" for k, v in run["counters"].items())
        rows.append((family, f"{gbench_label(run)} ({what})",
                     f"{fmt(run['ms'])} ms" + (f" ({extra})" if extra else ""), "", "", verdict(None)))
    if not rows:
        for title, cells in parse_text_tables(output):
            figures = ", ".join(f"{k} {v}" for k, v in cells.items() if k not in _CASE_COLUMNS)
            rows.append((family, f"{text_label(cells)} ({title or what})", figures, "", "", verdict(None)))
    return rows + status_rows(family, what, status, bool(rows))


def status_rows(family, what, status, any_rows):
    """The row of a run cut short by its cap or failing ("exit seconds
    cap"), or of one that printed nothing to read."""
    code, seconds, cap = (status.split() + ["?", "?", "?"])[:3]
    if code == "124":
        note = f"cut short at its cap of {cap} s" + ("" if any_rows else ": no case finished")
        return [(family, what, note, "", "", "cut short")]
    if code != "0":
        return [(family, what, f"failed (exit {code} after {seconds} s)", "", "", "failed")]
    if not any_rows:
        return [(family, what, "no figures in its output", "", "", "failed")]
    return []


_TORCH_LINE = re.compile(r"^torch: (.+): (\S+) ([0-9.]+) ms$", re.M)


# The passes after the first, as the runner names their files.
LATER_PASSES = (("again", "second"), ("third", "third"))


def torch_rows(family, orlay_output, torch_output, torch_status, later=()):
    """Torch's figures beside orlay's of the same case and name, with the
    ratio orlay / torch (below 1: orlay is faster). `later` holds the later
    passes of a family slower than torch, in order (each: orlay output, its
    status, torch output, its status): each side's figure is then the
    fastest of its passes, and the first pass's ratio stays beside it."""
    orlay = family_figures(orlay_output)
    orlay_later = [family_figures(p[0]) for p in later]
    torch_later = [_torch_figures(p[2]) for p in later]
    rows = []
    for case, name, ms, torch_ms in _beside(orlay, torch_output):
        work = f"torch beside {case}: {name}"
        if ms is None:
            rows.append((family, work, "no figure", f"torch {fmt(torch_ms)} ms", "", "figure"))
            continue
        first = ms / torch_ms if torch_ms > 0 else float("nan")
        ms = min([ms] + [f[(case, name)] for f in orlay_later if (case, name) in f])
        torch_ms = min([torch_ms] + [f[(case, name)] for f in torch_later if (case, name) in f])
        ratio = ms / torch_ms if torch_ms > 0 else float("nan")
        note = f"; first pass {first:.2f}" if later else ""
        rows.append((family, work, f"{fmt(ms)} ms", f"torch {fmt(torch_ms)} ms (ratio {ratio:.2f}{note})", "",
                     "figure"))
    rows += status_rows(family, "torch timing", torch_status, bool(rows))
    for (_suffix, ordinal), p, o, t in zip(LATER_PASSES, later, orlay_later, torch_later):
        rows += status_rows(family, f"{ordinal} pass", p[1], bool(o))
        rows += status_rows(family, f"{ordinal} torch timing", p[3], bool(t))
    return rows


def _torch_figures(torch_output):
    return {(m.group(1), m.group(2)): float(m.group(3)) for m in _TORCH_LINE.finditer(torch_output)}


def later_passes(base):
    """The later passes the runner left beside families/NAME (base), in
    order, each as torch_rows takes it."""
    passes = []
    for suffix, _ordinal in LATER_PASSES:
        if not (os.path.exists(f"{base}.{suffix}.status") or os.path.exists(f"{base}.{suffix}.torch.status")):
            break
        passes.append(tuple(read(f"{base}.{suffix}{ext}") for ext in (".out", ".status", ".torch", ".torch.status")))
    return passes


def slower_than_torch(work, suffixes=()):
    """The families with a figure slower than torch's, each side taking its
    fastest of the first pass and the later passes named by their suffixes:
    the runner times them again, as the guest's speed drifts between the two
    timings of a pass."""
    names = []
    for name, _cap, _program, _args in family_plan(settings(work).get("quick") == "1"):
        base = os.path.join(work, "families", name)
        if not os.path.exists(base + ".torch.status"):
            continue
        orlay = family_figures(read(base + ".out"))
        torch = _torch_figures(read(base + ".torch"))
        for suffix in suffixes:
            for key, ms in family_figures(read(f"{base}.{suffix}.out")).items():
                orlay[key] = min(ms, orlay.get(key, ms))
            for key, ms in _torch_figures(read(f"{base}.{suffix}.torch")).items():
                torch[key] = min(ms, torch.get(key, ms))
        if any(key in orlay and orlay[key] > ms for key, ms in torch.items()):
            names.append(name)
    return names


def _beside(orlay_figures, torch_output):
    """(case, name, orlay's milliseconds or None, torch's) per torch line."""
    for m in _TORCH_LINE.finditer(torch_output):
        case, name = m.group(1), m.group(2)
        yield case, name, orlay_figures.get((case, name)), float(m.group(3))


def gbench_json(path):
    """run name -> list of real times in ms, one per repetition."""
    try:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
    except (OSError, ValueError):
        return {}
    out = {}
    for b in data["benchmarks"]:
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        out.setdefault(b["run_name"], []).append(b["real_time"] * _UNIT_MS[b["time_unit"]])
    return out


def fastest(times):
    return min(times) if times else float("nan")


def median(times):
    return statistics.median(times) if times else float("nan")


def read(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except OSError:
        return ""


def silero_rows(work):
    s = gbench_json(os.path.join(work, "silero.json"))
    text = read(os.path.join(work, "silero_torch.txt"))
    found = re.search(r"TorchScript: ([0-9.]+) ms", text)
    torch_ms = float(found.group(1)) if found else float("nan")
    one = s.get("BM_SileroOneChunkPerCall", [])
    chunk_ms = fastest(one)
    rows = [("silero", "1 chunk per call, 1 thread", f"{chunk_ms * 1e3:.1f} us (median {median(one) * 1e3:.1f})",
             f"torch {torch_ms * 1e3:.1f} us (ratio {chunk_ms / torch_ms:.2f})", "<= 0.2x torch",
             verdict(chunk_ms <= 0.2 * torch_ms, chunk_ms, torch_ms))]
    b1 = fastest(s.get("BM_SileroBatchOf256/1/real_time", []))
    b8 = fastest(s.get("BM_SileroBatchOf256/8/real_time", []))
    rows.append(("silero", "256-frame batch", f"8 threads {b8:.2f} ms", f"1 thread {b1:.2f} ms", "8 <= 1",
                 verdict(b8 <= b1, b1, b8)))
    return rows


def step_rows(work):
    step = {}
    for n in (1, 2, 4, 8):
        step.update(gbench_json(os.path.join(work, f"step_pool_{n}.json")))
        step.update(gbench_json(os.path.join(work, f"step_before_{n}.json")))
    rows = []
    for n in (1, 2, 4, 8):
        before = fastest(step.get(f"BM_StepThreadsPerCompute/{n}/real_time", []))
        after = fastest(step.get(f"BM_StepSessionPool/{n}/real_time", []))
        # One iteration is 1,000 steps: ms per iteration = us per step.
        rows.append(("step graph", f"40 mat-vecs, {threads_label(n)}", f"{after:.0f} us/step (pool)",
                     f"{before:.0f} us/step (threads per compute)" if before == before
                     else "threads per compute: over its cap", "before / after", verdict(None)))
    return rows + loaded_step_rows(work)


def loaded_step_rows(work):
    """The session's pool beside busy processes (step_loaded_N_REP.json, the
    runner alternating 1 and 8 threads): 8 threads no slower than 1."""
    runs = {1: [], 8: []}
    for path in glob.glob(os.path.join(work, "step_loaded_*.json")):
        try:
            with open(path, encoding="utf-8") as f:
                found = json.load(f)["benchmarks"]
        except (OSError, ValueError, KeyError):
            continue
        for b in found:
            args = b.get("run_name", "").split("/")
            if b.get("run_type") != "iteration" or b.get("error_occurred") or len(args) < 3:
                continue
            runs.setdefault(int(args[1]), []).append((b["real_time"] * _UNIT_MS[b["time_unit"]], b))
    if not runs[1] and not runs[8]:
        return []
    best = {n: min(runs[n], key=lambda r: r[0]) if runs[n] else (float("nan"), {}) for n in (1, 8)}
    o1, o8 = best[1][0], best[8][0]
    competitors = int(best[8][1].get("competitors", best[1][1].get("competitors", 0)))
    share = best[8][1].get("many_share", float("nan"))
    # One iteration is 1,000 steps: ms per iteration = us per step.
    return [("step graph", f"40 mat-vecs beside {competitors} busy processes",
             f"8 threads {o8:.0f} us/step ({100 * share:.0f}% of steps on many)", f"1 thread {o1:.0f} us/step",
             "8 <= 1 under load (+5%)", verdict(o8 <= o1 * 1.05, o1, o8))]


def frontend_rows(work):
    fe = gbench_json(os.path.join(work, "frontend.json"))
    torch_text = read(os.path.join(work, "frontend_torch.txt"))
    torch_best = {}
    for m in re.finditer(r"^(30 s|0\.5 s)\s+(.+?)\s+threads (\d+): best\s+([0-9.]+) ms", torch_text, re.M):
        torch_best[(m.group(1), m.group(2).strip(), int(m.group(3)))] = float(m.group(4))
    works = (("whisper log-mel, n_fft 400", "BM_LogMel_Whisper80", "whisper (n_fft 400)", True),
             ("per-feature log-mel, n_fft 512", "BM_LogMel_PerFeature80", "per-feature (n_fft 512)", True),
             ("Kaldi fbank (+LFR)", "BM_KaldiFbank_80", "kaldi fbank", False))
    rows = []
    for label, short in (("30 s", 0), ("0.5 s", 1)):
        for name, bench, torch_name, three_x in works:
            t1 = fe.get(f"{bench}/threads:1/short:{short}/plain:0/real_time", [])
            t8 = fe.get(f"{bench}/threads:8/short:{short}/plain:0/real_time", [])
            tb = torch_best.get((label, torch_name, 1), float("nan"))
            o1, o8 = fastest(t1), fastest(t8)
            rows.append(("front ends", f"{name}, {label}, 1 thread", f"{o1:.3f} ms (median {median(t1):.3f})",
                         f"torch {tb:.3f} ms", "<= torch", verdict(o1 <= tb, o1, tb)))
            if short == 0 and three_x:
                rows.append(("front ends", f"{name}, {label}, 8 threads", f"{o8:.3f} ms (median {median(t8):.3f})",
                             f"torch/3 {tb / 3:.3f} ms", ">= 3x torch", verdict(o8 * 3 <= tb, o8, tb)))
            rows.append(("front ends", f"{name}, {label}, 8 vs 1 thread", f"8 threads {o8:.3f} ms",
                         f"1 thread {o1:.3f} ms", "8 <= 1 (+5%)", verdict(o8 <= o1 * 1.05, o1, o8)))
    return rows


def whisper_runs(work):
    found = []
    def case_number(path):
        return int(re.sub(r"\D", "", os.path.basename(path)) or 0)

    for path in sorted(glob.glob(os.path.join(work, "whisper", "case*.json")), key=case_number):
        try:
            with open(path, encoding="utf-8") as f:
                found += [b for b in json.load(f)["benchmarks"] if b.get("run_type", "iteration") == "iteration"]
        except (OSError, ValueError, KeyError):
            pass
    return found


_WHISPER_TORCH = re.compile(r"^(\w+) threads=(\d+): encoder ([0-9.]+) ms, decoder step ([0-9.]+) us$")


def whisper_torch_rows(work, encoder_ms, step_ms):
    """whisper_torch_time.py's figures (whisper/torch.txt, with --torch)
    beside orlay's at one thread: the encoder no slower than torch, the
    decoder step a figure."""
    rows = []
    for line in read(os.path.join(work, "whisper", "torch.txt")).splitlines():
        m = _WHISPER_TORCH.match(line.strip())
        if not m or m.group(2) != "1":
            continue
        shape, torch_enc, torch_step = m.group(1), float(m.group(3)), float(m.group(4)) / 1000.0
        ours = encoder_ms.get((shape, 1))
        if ours is not None:
            rows.append(("whisper", f"encoder, {shape}, 30 s window, 1 thread, beside torch", f"{ours:.1f} ms",
                         f"torch {torch_enc:.1f} ms (ratio {ours / torch_enc:.2f})", "<= torch at 1 thread",
                         verdict(ours <= torch_enc, torch_enc, ours)))
        ours = step_ms.get((shape, 1))
        if ours is not None:
            rows.append(("whisper", f"decoder step, {shape}, 1500 frames, 1 thread, beside torch", f"{ours:.2f} ms",
                         f"torch {torch_step:.2f} ms (ratio {ours / torch_step:.2f})", "", verdict(None)))
    return rows


def whisper_rows(work):
    """The causal-LM step and whisper's goals (met or not at 8 threads), the
    batch figure and the machine's peaks."""
    rows, notes = [], []
    shapes = {0: "tiny", 1: "base"}
    batch = {}
    encoder_ms, step_ms = {}, {}

    def args(b):
        return [int(a) for a in b["name"].split("/")[1:] if a.lstrip("-").isdigit()]

    def at8(ok, threads, b):
        # A session that found fewer processors free computed on fewer
        # threads: its figure is not one of 8 threads.
        used = b.get("threads_used")
        if threads == 8 and used is not None and used < 8:
            return f"on {used:.0f} threads"
        return verdict(ok if threads == 8 else None)

    for b in whisper_runs(work):
        name = b["name"]
        family = "causal LM" if name.startswith("BM_DecodeStep") else "whisper"
        if b.get("error_occurred"):
            rows.append((family, name, b.get("error_message", "error"), "", "", "failed"))
            continue
        a = args(b)
        ms = b["real_time"] * _UNIT_MS[b["time_unit"]]
        if name.startswith("BM_MachinePeak"):
            notes.append(f"machine, {threads_label(a[0])}: FP32 FMA peak {b['FMA GFLOP/s']:.0f} GFLOP/s, "
                         f"read {b['read GB/s']:.1f} GB/s")
        elif name.startswith("BM_DecodeStep"):
            kind = {1: "F16", 8: "Q8_0"}.get(a[0], str(a[0]))
            rows.append((family, f"0.6B {kind} step, 1000 cached, {threads_label(a[1])}", f"{ms:.2f} ms",
                         f"bound {b['bound_ms']:.2f} ms, ratio {b['ratio']:.2f}", "<= 2x read bound at 8",
                         at8(b["ratio"] <= 2.0, a[1], b)))
        elif name.startswith("BM_WhisperEncoder"):
            encoder_ms[(shapes[a[0]], a[1])] = ms
            frac = b["GFLOP/s"] / b["peak_GFLOP/s"]
            rows.append((family, f"encoder, {shapes[a[0]]}, 30 s window, {threads_label(a[1])}", f"{ms:.1f} ms",
                         f"{b['GFLOP/s']:.0f} of {b['peak_GFLOP/s']:.0f} GFLOP/s = {100 * frac:.0f}%",
                         ">= 50% FP32 peak at 8", at8(frac >= 0.5, a[1], b)))
        elif name.startswith("BM_WhisperDecoderStep"):
            step_ms[(shapes[a[0]], a[1])] = ms
            rows.append((family, f"decoder step, {shapes[a[0]]}, 1500 frames, {threads_label(a[1])}", f"{ms:.2f} ms",
                         f"bound {b['bound_ms']:.2f} ms, ratio {b['ratio']:.2f}", "<= 2x read bound at 8",
                         at8(b["ratio"] <= 2.0, a[1], b)))
        elif name.startswith("BM_WhisperBatchOf4"):
            batch[(a[0], a[1])] = (ms, b["text_bytes"])
    rows += whisper_torch_rows(work, encoder_ms, step_ms)
    for threads in sorted({t for t, _ in batch}):
        if (threads, 0) in batch and (threads, 1) in batch:
            (tb, nb), (ts, ns) = batch[(threads, 0)], batch[(threads, 1)]
            rows.append(("whisper", f"batch of 4 vs 4 single runs, tiny, 5/10/15/20 s, {threads_label(threads)}",
                         f"{tb:.0f} vs {ts:.0f} ms", f"{ts / tb:.2f}x (text {nb:.0f} / {ns:.0f} bytes)", "",
                         verdict(None)))
    skipped = read(os.path.join(work, "whisper", "skipped")).split("\n")
    skipped = [s.strip() for s in skipped if s.strip()]
    for family in ("causal LM", "whisper"):
        if not any(r[0] == family for r in rows):
            rows.append((family, "every case", "no case finished" if skipped else "not run", "", "",
                         "cut short" if skipped else "not run"))
    if skipped:
        notes.append("whisper and causal-LM cases cut short (time cap or budget): " + ", ".join(skipped))
    return rows, notes


def settings(work):
    out = {}
    for line in read(os.path.join(work, "settings")).splitlines():
        key, _, value = line.partition("=")
        out[key.strip()] = value.strip()
    return out


def all_rows(work):
    """Every row of the table and the notes under it."""
    conf = settings(work)
    rows, notes = [], []
    if conf.get("have_silero") == "1":
        rows += silero_rows(work)
    rows += step_rows(work)
    rows += frontend_rows(work)
    whisper, whisper_notes = whisper_rows(work)
    rows += whisper
    notes += whisper_notes
    what = {f.name: f.what for f in FAMILIES}
    for name, _cap, _program, _args in family_plan(conf.get("quick") == "1"):
        status_path = os.path.join(work, "families", name + ".status")
        if not os.path.exists(status_path):
            rows.append((name, what[name], "not run", "", "", "not run"))
            continue
        output = read(os.path.join(work, "families", name + ".out"))
        rows += family_rows(name, what[name], output, read(status_path))
        base = os.path.join(work, "families", name)
        if os.path.exists(base + ".torch.status"):
            rows += torch_rows(name, output, read(base + ".torch"), read(base + ".torch.status"),
                               later_passes(base))
    return rows, notes


HEADER = ("family", "work", "orlay", "against", "goal", "verdict")


def format_table(rows):
    widths = [max(len(str(r[i])) for r in rows + [HEADER]) for i in range(len(HEADER))]
    lines = [" | ".join(str(c).ljust(w) for c, w in zip(HEADER, widths)).rstrip(),
             "-+-".join("-" * w for w in widths)]
    lines += [" | ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip() for r in rows]
    return "\n".join(lines)


def print_table(work, out=sys.stdout):
    rows, notes = all_rows(work)
    conf = settings(work)
    # The BLAS line of whichever torch timing ran (a partial run may have
    # left out the front ends and silero).
    torch_text = "".join(read(p) for p in [os.path.join(work, "frontend_torch.txt"),
                                           os.path.join(work, "silero_torch.txt")]
                         + sorted(glob.glob(os.path.join(work, "families", "*.torch"))))
    blas = re.search(r"BLAS: (.*)", torch_text)
    print(f"processors: {os.cpu_count()}; " + "; ".join(read(os.path.join(work, "load")).strip().splitlines()),
          file=out)
    if conf.get("quick") == "1":
        print("quick run (QL_BENCH_QUICK=1): a smoke run, not goal figures", file=out)
    if conf.get("cap_scale", "1") not in ("1", "1.00"):
        print(f"time caps of silero, the step graph, the front ends and whisper x {conf['cap_scale']}", file=out)
    if conf.get("machine_scale", "1") not in ("1", "1.00"):
        print(f"family caps x {conf['machine_scale']} (this machine's one-thread FMA peak against "
              f"{CAP_PEAK_GFLOPS:.0f} GFLOP/s) and x the load per processor where above 1", file=out)
    print(f"torch BLAS: {blas.group(1) if blas else 'unknown'}", file=out)
    print("orlay: fastest repetition; torch: best run, 1 torch thread and 1 BLAS thread", file=out)
    print(format_table(rows), file=out)
    for note in notes:
        print(note, file=out)
    goals = [r for r in rows if r[5] in ("met", "NOT MET")]
    missed = sum(1 for r in goals if r[5] != "met")
    families = sorted({r[0] for r in rows})
    print(f"{len(goals) - missed} of {len(goals)} goals met; {len(rows)} rows from {len(families)} families",
          file=out)


def main(argv):
    if len(argv) >= 2 and argv[1] == "families":
        for line in plan_lines(len(argv) > 2 and argv[2] == "quick"):
            print(line)
        return 0
    if len(argv) == 3 and argv[1] == "table":
        print_table(argv[2])
        return 0
    if len(argv) >= 3 and argv[1] == "slower":
        for name in slower_than_torch(argv[2], argv[3:]):
            print(name)
        return 0
    if len(argv) == 3 and argv[1] == "machine-scale":
        print(machine_scale(read(argv[2])))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
