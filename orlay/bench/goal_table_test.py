"""goal_table.py on sample benchmark output: parsing, rows and verdicts, and
the whole table from a work folder as run_goal_benchmarks.sh leaves it. No
benchmark runs."""
import io
import json
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import goal_table as gt  # noqa: E402

GBENCH = """\
***WARNING*** Library was built as DEBUG. Timings may be affected.
--------------------------------------------------------------------------------------------
Benchmark                                  Time             CPU   Iterations UserCounters...
--------------------------------------------------------------------------------------------
BM_Granite5Ctc_Run10s/1/real_time       1802 ms         1802 ms            1 decode_ms=0.15 encoder_ms=1.793k frontend_ms=2.037
BM_Granite5Ctc_Run10s/4/real_time        950 ms          940 ms            1 decode_ms=300m encoder_ms=940 frontend_ms=2
BM_Parakeet_PredictorStep/1/real_time    41.5 us         41.4 us        16877
BM_Broken/1/real_time                    ERROR OCCURRED: 'cannot load'
"""

QWEN = """\
type   threads    mel_ms    enc_ms   prefill     ms/step  steps
f16    1             3.0    1555.0     710.4       20.65    255
q8_0   1             1.9    2245.9     764.1       12.40    255
"""

VRT = """\
offline, 10 s clip, F16
threads drafts    mel_ms    enc_ms prefill_ms     ms/pass  passes
1       0            3.7    3760.4      455.4       31.56     135

stream, 60 s fed 250 ms at a time, a step per feed, F16 (ms per step)
threads      mel     stem  encoder  decoder    total
1           0.12     2.47   115.42   116.44   234.45
"""


class Parsing(unittest.TestCase):
    def test_human_numbers(self):
        for text, want in (("42", 42.0), ("1.793k", 1793.0), ("300m", 0.3), ("2.5M", 2.5e6), ("7u", 7e-6),
                           ("-1.5", -1.5), ("1e3", 1000.0), ("abc", None), ("", None), ("1.2x", None)):
            with self.subTest(text=text):
                got = gt.human_number(text)
                if want is None:
                    self.assertIsNone(got)
                else:
                    self.assertAlmostEqual(got, want, delta=abs(want) * 1e-9)

    def test_gbench_console(self):
        runs = gt.parse_gbench_console(GBENCH)
        self.assertEqual([r["name"] for r in runs],
                         ["BM_Granite5Ctc_Run10s/1", "BM_Granite5Ctc_Run10s/4", "BM_Parakeet_PredictorStep/1"])
        self.assertEqual(runs[0]["args"], [1])
        self.assertEqual(runs[0]["ms"], 1802.0)
        self.assertEqual(runs[0]["counters"], {"decode_ms": 0.15, "encoder_ms": 1793.0, "frontend_ms": 2.037})
        self.assertAlmostEqual(runs[1]["counters"]["decode_ms"], 0.3)
        self.assertAlmostEqual(runs[2]["ms"], 0.0415)
        self.assertEqual(runs[2]["counters"], {})

    def test_text_tables(self):
        for text, want in (
                (QWEN, [("", {"type": "f16", "threads": "1", "mel_ms": "3.0", "enc_ms": "1555.0", "prefill": "710.4",
                              "ms/step": "20.65", "steps": "255"}),
                        ("", {"type": "q8_0", "threads": "1", "mel_ms": "1.9", "enc_ms": "2245.9",
                              "prefill": "764.1", "ms/step": "12.40", "steps": "255"})]),
                (VRT, [("offline, 10 s clip, F16",
                        {"threads": "1", "drafts": "0", "mel_ms": "3.7", "enc_ms": "3760.4", "prefill_ms": "455.4",
                         "ms/pass": "31.56", "passes": "135"}),
                       ("stream, 60 s fed 250 ms at a time, a step per feed, F16 (ms per step)",
                        {"threads": "1", "mel": "0.12", "stem": "2.47", "encoder": "115.42", "decoder": "116.44",
                         "total": "234.45"})]),
                ("cannot load /tmp/x.gguf\n", []),
                (QWEN.splitlines()[0] + "\nf16 1 3.0\n", []),  # a row cut off mid-line is no row
        ):
            with self.subTest(text=text[:20]):
                self.assertEqual(gt.parse_text_tables(text), want)


TORCH = """\
torch 1.13.0a0, BLAS: libopenblasp-r0.3.21.so
1 thread(s): front end median 583 ms
torch: Run10s, 1 thread: encoder_ms 2000.0 ms
torch: Run10s, 1 thread: time 3604.0000 ms
torch: PredictorStep, 1 thread: time 0.0830 ms
torch: Run10s, 4 threads: encoder_ms 900.0 ms
"""


class TorchRows(unittest.TestCase):
    def test_beside_orlay(self):
        cases = (
            # orlay output, torch output, torch status, expected (work, orlay, against start, verdict) per row
            (GBENCH, TORCH, "0 30 60",
             [("torch beside Run10s, 1 thread: encoder_ms", "1793 ms", "torch 2000 ms (ratio 0.90)", "figure"),
              ("torch beside Run10s, 1 thread: time", "1802 ms", "torch 3604 ms (ratio 0.50)", "figure"),
              ("torch beside PredictorStep, 1 thread: time", "0.0415 ms", "torch 0.083 ms (ratio 0.50)", "figure"),
              ("torch beside Run10s, 4 threads: encoder_ms", "940 ms", "torch 900 ms (ratio 1.04)", "figure")]),
            # The printed tables: a case's label, its columns by name; the F16
            # row, not the Q8_0 one; the offline row with its drafts apart
            # from the stream's row.
            (QWEN, "torch: F16, 1 thread: enc_ms 3110.0 ms\ntorch: F16, 1 thread: ms/step 41.3 ms\n", "0 9 90",
             [("torch beside F16, 1 thread: enc_ms", "1555 ms", "torch 3110 ms (ratio 0.50)", "figure"),
              ("torch beside F16, 1 thread: ms/step", "20.6 ms", "torch 41.3 ms (ratio 0.50)", "figure")]),
            (VRT, "torch: 1 thread, 0 drafts: ms/pass 63.12 ms\ntorch: 1 thread: total 468.9 ms\n", "0 9 90",
             [("torch beside 1 thread, 0 drafts: ms/pass", "31.6 ms", "torch 63.1 ms (ratio 0.50)", "figure"),
              ("torch beside 1 thread: total", "234 ms", "torch 469 ms (ratio 0.50)", "figure")]),
            # A torch figure orlay did not give, a torch run cut short after a
            # figure, and runs that gave none.
            (QWEN, "torch: F16, 4 threads: enc_ms 10.0 ms\n", "124 90 90",
             [("torch beside F16, 4 threads: enc_ms", "no figure", "torch 10.0 ms", "figure"),
              ("torch timing", "cut short at its cap of 90 s", "", "cut short")]),
            ("", TORCH, "0 30 60", [("torch beside Run10s, 1 thread: encoder_ms", "no figure", "torch 2000", "figure"),
                                   ("torch beside Run10s, 1 thread: time", "no figure", "torch 3604", "figure"),
                                   ("torch beside PredictorStep", "no figure", "torch 0.083", "figure"),
                                   ("torch beside Run10s, 4 threads", "no figure", "torch 900", "figure")]),
            (GBENCH, "", "124 60 60", [("torch timing", "cut short at its cap of 60 s: no case finished", "",
                                        "cut short")]),
            (GBENCH, "Traceback\n", "1 2 60", [("torch timing", "failed (exit 1 after 2 s)", "", "failed")]),
            (GBENCH, "torch 1.13\n", "0 2 60", [("torch timing", "no figures in its output", "", "failed")]),
        )
        for orlay, torch, status, want in cases:
            with self.subTest(torch=torch[:40], status=status):
                rows = gt.torch_rows("fam", orlay, torch, status)
                self.assertEqual(len(rows), len(want), rows)
                for row, (work, figure, against, verdict) in zip(rows, want):
                    self.assertEqual(row[0], "fam")
                    self.assertTrue(row[1].startswith(work), row)
                    self.assertTrue(row[2].startswith(figure), row)
                    self.assertTrue(row[3].startswith(against), row)
                    self.assertEqual(row[5], verdict)

    def test_a_second_pass_keeps_each_sides_faster_figure(self):
        again_qwen = QWEN.replace("1555.0", "1400.0").replace("20.65", "25.00")
        torch_first = "torch: F16, 1 thread: enc_ms 1500.0 ms\ntorch: F16, 1 thread: ms/step 20.0 ms\n"
        torch_again = "torch: F16, 1 thread: enc_ms 1450.0 ms\ntorch: F16, 1 thread: ms/step 19.0 ms\n"
        rows = gt.torch_rows("fam", QWEN, torch_first, "0 9 90", [(again_qwen, "0 8 90", torch_again, "0 9 90")])
        # enc_ms: orlay 1555 then 1400, torch 1500 then 1450; ms/step: orlay
        # 20.65 then 25.0, torch 20.0 then 19.0.
        self.assertEqual([(r[2], r[3]) for r in rows],
                         [("1400 ms", "torch 1450 ms (ratio 0.97; first pass 1.04)"),
                          ("20.6 ms", "torch 19.0 ms (ratio 1.09; first pass 1.03)")])
        # A second pass cut short or failing is named; its figures that came
        # still count.
        rows = gt.torch_rows("fam", QWEN, torch_first, "0 9 90", [("", "124 90 90", torch_again, "1 3 90")])
        self.assertEqual(rows[0][3], "torch 1450 ms (ratio 1.07; first pass 1.04)")
        self.assertEqual([(r[1], r[5]) for r in rows[2:]],
                         [("second pass", "cut short"), ("second torch timing", "failed")])
        # A third pass counts as the second does, each side its fastest of
        # three; its failures are named after it.
        third_qwen = QWEN.replace("1555.0", "1500.0").replace("20.65", "19.50")
        torch_third = "torch: F16, 1 thread: enc_ms 1300.0 ms\n"
        rows = gt.torch_rows("fam", QWEN, torch_first, "0 9 90",
                             [(again_qwen, "0 8 90", torch_again, "0 9 90"), (third_qwen, "0 8 90", torch_third, "0 5 90")])
        self.assertEqual([(r[2], r[3]) for r in rows],
                         [("1400 ms", "torch 1300 ms (ratio 1.08; first pass 1.04)"),
                          ("19.5 ms", "torch 19.0 ms (ratio 1.03; first pass 1.03)")])
        rows = gt.torch_rows("fam", QWEN, torch_first, "0 9 90",
                             [(again_qwen, "0 8 90", torch_again, "0 9 90"), ("", "124 90 90", "", "0 5 90")])
        self.assertEqual([(r[1], r[5]) for r in rows[2:]],
                         [("third pass", "cut short"), ("third torch timing", "failed")])

    def test_the_families_slower_than_torch_in_some_figure(self):
        with tempfile.TemporaryDirectory() as work:
            os.makedirs(os.path.join(work, "families"))
            files = {"qwen3_asr": (QWEN, "torch: F16, 1 thread: enc_ms 1550.0 ms\n"),  # 1.003
                     "moss": (QWEN, "torch: F16, 1 thread: enc_ms 1555.0 ms\n"),  # 1.0: not slower
                     "granite5_ctc": (GBENCH, TORCH)}  # 0.90 ... 1.04 on 4 threads
            for name, (out, torch) in files.items():
                for ext, text in ((".out", out), (".status", "0 1 9"), (".torch", torch),
                                  (".torch.status", "0 1 9")):
                    with open(os.path.join(work, "families", name + ext), "w", encoding="utf-8") as f:
                        f.write(text)
            # A family without a torch timing is not timed again.
            with open(os.path.join(work, "families", "sensevoice.out"), "w", encoding="utf-8") as f:
                f.write(QWEN)
            self.assertEqual(sorted(gt.slower_than_torch(work)), ["granite5_ctc", "qwen3_asr"])
            with open(os.path.join(work, "families", "qwen3_asr.again.status"), "w", encoding="utf-8") as f:
                f.write("0 1 9")
            with open(os.path.join(work, "families", "qwen3_asr.again.out"), "w", encoding="utf-8") as f:
                f.write(QWEN.replace("1555.0", "1600.0"))
            with open(os.path.join(work, "families", "qwen3_asr.again.torch"), "w", encoding="utf-8") as f:
                f.write("torch: F16, 1 thread: enc_ms 1000.0 ms\n")
            with open(os.path.join(work, "families", "qwen3_asr.again.torch.status"), "w", encoding="utf-8") as f:
                f.write("0 1 9")
            rows, _notes = gt.all_rows(work)
            beside = [r for r in rows if r[0] == "qwen3_asr" and r[1].startswith("torch beside")]
            self.assertEqual([r[3] for r in beside], ["torch 1000 ms (ratio 1.55; first pass 1.00)"])
            self.assertEqual([r for r in rows if r[0] == "qwen3_asr" and "second" in r[1]], [])
            # After two passes each side keeps its faster one: qwen3_asr is
            # still slower (1555 against 1000); granite5_ctc had no second pass.
            self.assertEqual(sorted(gt.slower_than_torch(work, ["again"])), ["granite5_ctc", "qwen3_asr"])
            # Torch's slower second pass (1700) does not hide its first (1550).
            with open(os.path.join(work, "families", "qwen3_asr.again.torch"), "w", encoding="utf-8") as f:
                f.write("torch: F16, 1 thread: enc_ms 1700.0 ms\n")
            self.assertEqual(sorted(gt.slower_than_torch(work, ["again"])), ["granite5_ctc", "qwen3_asr"])
            # Orlay's faster second pass (1500) beside torch's faster first (1550).
            with open(os.path.join(work, "families", "qwen3_asr.again.out"), "w", encoding="utf-8") as f:
                f.write(QWEN.replace("1555.0", "1500.0"))
            self.assertEqual(gt.slower_than_torch(work, ["again"]), ["granite5_ctc"])
            self.assertEqual(sorted(gt.slower_than_torch(work)), ["granite5_ctc", "qwen3_asr"])
            # A third pass is read after the second, and only after one.
            for ext, text in ((".out", QWEN.replace("1555.0", "1200.0")), (".status", "0 1 9"),
                              (".torch", "torch: F16, 1 thread: enc_ms 1300.0 ms\n"), (".torch.status", "0 1 9")):
                with open(os.path.join(work, "families", "qwen3_asr.third" + ext), "w", encoding="utf-8") as f:
                    f.write(text)
            rows, _notes = gt.all_rows(work)
            beside = [r for r in rows if r[0] == "qwen3_asr" and r[1].startswith("torch beside")]
            self.assertEqual([(r[2], r[3]) for r in beside],
                             [("1200 ms", "torch 1300 ms (ratio 0.92; first pass 1.00)")])
            self.assertEqual(len(gt.later_passes(os.path.join(work, "families", "granite5_ctc"))), 0)

    def test_repetitions_give_their_fastest_and_no_aggregate(self):
        text = """\
BM_Moonshine_CrossKv/1/real_time          31.0 ms         30.0 ms            1 T_enc=415
BM_Moonshine_CrossKv/1/real_time          19.5 ms         19.0 ms            1 T_enc=414
BM_Moonshine_CrossKv/1/real_time          24.0 ms         23.0 ms            1 T_enc=415
BM_Moonshine_CrossKv/1/real_time_mean     24.8 ms         24.0 ms            3 T_enc=415
BM_Moonshine_CrossKv/1/real_time_median   24.0 ms         23.0 ms            3 T_enc=415
BM_Moonshine_CrossKv/1/real_time_stddev   5.80 ms         5.50 ms            3 T_enc=0.577
BM_Moonshine_CrossKv/1/real_time_cv      23.40 %         22.90 %             3 T_enc=0.14%
BM_Moonshine_DecodeStep/1/real_time       17.1 ms         17.0 ms            1
"""
        self.assertEqual([r["name"] for r in gt.parse_gbench_console(text)],
                         ["BM_Moonshine_CrossKv/1"] * 3 + ["BM_Moonshine_DecodeStep/1"])
        figures = gt.family_figures(text)
        self.assertEqual(figures[("CrossKv, 1 thread", "time")], 19.5)
        self.assertEqual(figures[("CrossKv, 1 thread", "T_enc")], 414.0)  # the fastest run's counters
        rows = gt.family_rows("moonshine", "w", text, "0 9 90")
        self.assertEqual([r[2] for r in rows], ["19.5 ms (T_enc 414)", "17.1 ms"])

    def test_figures_of_the_first_row_of_a_case(self):
        text = QWEN + "\nlater table\ntype threads enc_ms\nf16 1 9999.0\n"
        self.assertEqual(gt.family_figures(text)[("F16, 1 thread", "enc_ms")], 1555.0)
        self.assertEqual(gt.family_figures(text)[("Q8_0, 1 thread", "ms/step")], 12.4)
        self.assertNotIn(("F16, 1 thread", "steps_x"), gt.family_figures(text))

    def test_every_family_has_a_torch_timing_the_runner_can_start(self):
        root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../..")
        for quick in (False, True):
            lines = gt.plan_lines(quick)
            self.assertEqual(len(lines), len(gt.FAMILIES))
            for line, family in zip(lines, gt.FAMILIES):
                with self.subTest(family=family.name, quick=quick):
                    name, cap, program, env, torch_cap, script, torch_args, *args = line.split("\t")
                    self.assertEqual((name, program), (family.name, family.program))
                    self.assertEqual(args, list((family.quick or family.full) if quick else family.full))
                    self.assertTrue(os.path.isfile(os.path.join(root, script)), script)
                    self.assertTrue(0 < int(torch_cap) <= (gt.QUICK_CAP if quick else 450))
                    self.assertNotIn("", torch_args.split(" "))
                    self.assertTrue(env == "-" or all("=" in e for e in env.split(",")), env)
        # The benchmark leaves its model where the torch timing reads it.
        kept = (("ecapa_tdnn", "ECAPA_BENCH_KEEP="), ("moonshine_streaming", "MOONSHINE_STREAMING_BENCH_KEEP="),
                ("parakeet", "PARAKEET_BENCH_KEEP="))
        for family, env in kept:
            fields = next(line for line in gt.plan_lines(False) if line.startswith(family + "\t")).split("\t")
            self.assertEqual(fields[3], env + fields[6].split()[0])


class FamilyRows(unittest.TestCase):
    def test_rows_and_verdicts(self):
        cases = (
            # output, status, expected (label start, figure start, verdict) per row
            (GBENCH, "0 12 90", [("Run10s, 1 thread", "1802 ms (decode_ms 0.15, encoder_ms 1793", "figure"),
                                 ("Run10s, 4 threads", "950 ms", "figure"),
                                 ("PredictorStep, 1 thread", "0.0415 ms", "figure")]),
            (QWEN, "124 30 30", [("F16, 1 thread", "mel_ms 3.0, enc_ms 1555.0", "figure"),
                                 ("Q8_0, 1 thread", "mel_ms 1.9", "figure"),
                                 ("w", "cut short at its cap of 30 s", "cut short")]),
            (VRT, "0 40 150", [("1 thread, 0 drafts (offline", "mel_ms 3.7", "figure"),
                               ("1 thread (stream", "mel 0.12", "figure")]),
            ("", "124 30 30", [("w", "cut short at its cap of 30 s: no case finished", "cut short")]),
            ("cannot load\n", "1 3 90", [("w", "failed (exit 1 after 3 s)", "failed")]),
            ("nothing to parse\n", "0 5 90", [("w", "no figures in its output", "failed")]),
        )
        for output, status, want in cases:
            with self.subTest(status=status, output=output[:20]):
                rows = gt.family_rows("fam", "w", output, status)
                self.assertEqual(len(rows), len(want), rows)
                for row, (label, figure, verdict) in zip(rows, want):
                    self.assertEqual(row[0], "fam")
                    self.assertTrue(row[1].startswith(label), row)
                    self.assertTrue(row[2].startswith(figure), row)
                    self.assertEqual(row[5], verdict)

    def test_every_family_is_planned_with_its_cap(self):
        full, quick = gt.family_plan(False), gt.family_plan(True)
        self.assertEqual([p[0] for p in full], [f.name for f in gt.FAMILIES])
        self.assertEqual(len({p[0] for p in full}), len(full))
        for (name, cap, program, args), (_, quick_cap, _, quick_args) in zip(full, quick):
            with self.subTest(name=name):
                self.assertTrue(program.endswith("_bench"), program)
                self.assertEqual(quick_cap, min(cap, gt.QUICK_CAP))
                self.assertTrue(args and quick_args)

    def test_caps_stretch_on_a_machine_slower_than_theirs(self):
        def peak_json(*cases):
            return json.dumps({"benchmarks": [{"name": n, "FMA GFLOP/s": p} for n, p in cases]})
        cases = [
            (peak_json(("BM_MachinePeak/1/iterations:1/real_time", gt.CAP_PEAK_GFLOPS / 2.5)), "2.50"),
            # the 8-thread case is not the one read
            (peak_json(("BM_MachinePeak/8/iterations:1/real_time", 1.0),
                       ("BM_MachinePeak/1/iterations:1/real_time", gt.CAP_PEAK_GFLOPS / 2)), "2.00"),
            (peak_json(("BM_MachinePeak/1/iterations:1/real_time", 4 * gt.CAP_PEAK_GFLOPS)), "1.00"),
            (peak_json(("BM_MachinePeak/1/iterations:1/real_time", 0)), "1"),
            (peak_json(("BM_MachinePeak/8/iterations:1/real_time", 10.0)), "1"),
            ("", "1"),
            ("{not json", "1"),
            ('{"benchmarks": 3}', "1"),
        ]
        for text, scale in cases:
            with self.subTest(text=text):
                self.assertEqual(gt.machine_scale(text), scale)


def gbench_file(path, runs):
    """A Google Benchmark JSON file of (name, real_time, unit, extra) runs."""
    benchmarks = []
    for name, real_time, unit, extra in runs:
        b = {"name": name, "run_name": name, "run_type": "iteration", "real_time": real_time, "time_unit": unit}
        b.update(extra)
        benchmarks.append(b)
    with open(path, "w", encoding="utf-8") as f:
        json.dump({"benchmarks": benchmarks}, f)


class LoadedStepRows(unittest.TestCase):
    def test_fastest_of_each_count_across_repetitions_decides(self):
        name = "BM_StepSessionPoolLoaded/{}/8/real_time"
        loaded = {"competitors": 8, "many_share": 0.25}
        # (runs per file name, verdict, 8-thread figure); the fastest run of
        # each count over every repetition's file is compared.
        cases = [
            ({"1_1": [(1, 300.0)], "8_1": [(8, 900.0)], "1_2": [(1, 200.0)], "8_2": [(8, 205.0)]}, "met", "205"),
            ({"1_1": [(1, 200.0)], "8_1": [(8, 260.0)], "8_2": [(8, 211.0)]}, "NOT MET", "211"),
            ({"8_1": [(8, 100.0)]}, "no figure", "100"),
        ]
        for files, expected, figure in cases:
            with tempfile.TemporaryDirectory() as work:
                for suffix, runs in files.items():
                    gbench_file(os.path.join(work, f"step_loaded_{suffix}.json"),
                                [(name.format(n), ms, "ms", loaded) for n, ms in runs])
                rows = gt.loaded_step_rows(work)
                self.assertEqual(len(rows), 1, files)
                self.assertEqual(rows[0][5], expected, files)
                self.assertTrue(rows[0][2].startswith(f"8 threads {figure} us/step (25% "), rows[0][2])
                self.assertIn("beside 8 busy processes", rows[0][1])

    def test_failed_runs_and_no_files_give_no_row(self):
        with tempfile.TemporaryDirectory() as work:
            self.assertEqual(gt.loaded_step_rows(work), [])
            gbench_file(os.path.join(work, "step_loaded_8_1.json"),
                        [("BM_StepSessionPoolLoaded/8/8/real_time", 1.0, "ms", {"error_occurred": True})])
            self.assertEqual(gt.loaded_step_rows(work), [])


class WholeTable(unittest.TestCase):
    def test_work_folder_to_table(self):
        with tempfile.TemporaryDirectory() as work:
            os.makedirs(os.path.join(work, "whisper"))
            os.makedirs(os.path.join(work, "families"))
            with open(os.path.join(work, "load"), "w", encoding="utf-8") as f:
                f.write("load average before: 1.0 2.0 3.0\nload average after: 4.0 5.0 6.0\n")
            with open(os.path.join(work, "settings"), "w", encoding="utf-8") as f:
                f.write("have_silero=1\nquick=1\ncap_scale=2.50\n")
            gbench_file(os.path.join(work, "silero.json"),
                        [("BM_SileroOneChunkPerCall", 10.0, "us", {}),
                         ("BM_SileroBatchOf256/1/real_time", 2.0, "ms", {}),
                         ("BM_SileroBatchOf256/8/real_time", 3.0, "ms", {})])
            with open(os.path.join(work, "silero_torch.txt"), "w", encoding="utf-8") as f:
                f.write("torch 1.13, 1 thread, BLAS: libopenblas\nsilero TorchScript: 0.1000 ms per 512-sample chunk\n")
            # One case per file, in the order they ran (case10 after case2).
            for n, name, ms, ratio, used in ((1, "BM_DecodeStep/1/1/real_time", 90.0, 4.5, 1),
                                             (2, "BM_DecodeStep/1/8/real_time", 30.0, 1.5, 8),
                                             (10, "BM_DecodeStep/8/8/real_time", 50.0, 2.5, 8),
                                             (11, "BM_WhisperDecoderStep/1/8/real_time", 9.0, 3.0, 2)):
                gbench_file(os.path.join(work, "whisper", f"case{n}.json"),
                            [(name, ms, "ms", {"bound_ms": 20.0, "ratio": ratio, "threads_used": used})])
            for n, name, ms in ((12, "BM_WhisperEncoder/0/1/real_time", 700.0),
                                (13, "BM_WhisperDecoderStep/0/1/real_time", 3.0)):
                gbench_file(os.path.join(work, "whisper", f"case{n}.json"),
                            [(name, ms, "ms", {"GFLOP/s": 50.0, "peak_GFLOP/s": 100.0, "bound_ms": 2.0,
                                               "ratio": 1.5, "threads_used": 1})])
            with open(os.path.join(work, "whisper", "torch.txt"), "w", encoding="utf-8") as f:
                f.write("torch 1.13.0; BLAS\ntiny threads=1: encoder 2000.0 ms, decoder step 8000 us\n"
                        "tiny threads=8: encoder 500.0 ms, decoder step 9000 us\n"
                        "base threads=1: encoder 600.0 ms, decoder step 9000 us\n")
            with open(os.path.join(work, "whisper", "skipped"), "w", encoding="utf-8") as f:
                f.write("BM_WhisperEncoder/1/8/\n")
            with open(os.path.join(work, "families", "qwen3_asr.out"), "w", encoding="utf-8") as f:
                f.write(QWEN)
            with open(os.path.join(work, "families", "qwen3_asr.status"), "w", encoding="utf-8") as f:
                f.write("0 20 30\n")
            with open(os.path.join(work, "families", "qwen3_asr.torch"), "w", encoding="utf-8") as f:
                f.write("torch: F16, 1 thread: prefill 1420.8 ms\n")
            with open(os.path.join(work, "families", "qwen3_asr.torch.status"), "w", encoding="utf-8") as f:
                f.write("0 40 30\n")

            rows, notes = gt.all_rows(work)
            by_work = {(r[0], r[1]): r for r in rows}
            self.assertEqual(by_work[("silero", "1 chunk per call, 1 thread")][5], "met")  # 10 us <= 0.2 x 100 us
            self.assertEqual(by_work[("silero", "256-frame batch")][5], "NOT MET")  # 8 threads slower than 1
            self.assertEqual(by_work[("causal LM", "0.6B F16 step, 1000 cached, 8 threads")][5], "met")
            self.assertEqual(by_work[("causal LM", "0.6B Q8_0 step, 1000 cached, 8 threads")][5], "NOT MET")
            self.assertEqual(by_work[("causal LM", "0.6B F16 step, 1000 cached, 1 thread")][5], "figure")
            # Fewer processors free than 8: not an 8-thread figure, no verdict.
            self.assertEqual(by_work[("whisper", "decoder step, base, 1500 frames, 8 threads")][5], "on 2 threads")
            self.assertEqual([r[1] for r in rows if r[0] == "causal LM"],
                             ["0.6B F16 step, 1000 cached, 1 thread", "0.6B F16 step, 1000 cached, 8 threads",
                              "0.6B Q8_0 step, 1000 cached, 8 threads"])
            self.assertTrue(any("BM_WhisperEncoder/1/8/" in n for n in notes))
            # Torch at one thread beside orlay's one-thread rows; base's
            # encoder never ran, so it has no row.
            beside = by_work[("whisper", "encoder, tiny, 30 s window, 1 thread, beside torch")]
            self.assertEqual((beside[3], beside[5]), ("torch 2000.0 ms (ratio 0.35)", "met"))
            step = by_work[("whisper", "decoder step, tiny, 1500 frames, 1 thread, beside torch")]
            self.assertEqual((step[3], step[5]), ("torch 8.00 ms (ratio 0.38)", "figure"))
            self.assertEqual([r[1] for r in rows if r[1].endswith("beside torch")],
                             ["encoder, tiny, 30 s window, 1 thread, beside torch",
                              "decoder step, tiny, 1500 frames, 1 thread, beside torch"])
            families = {r[0] for r in rows}
            for f in gt.FAMILIES:
                self.assertIn(f.name, families)
            self.assertEqual(by_work[("canary", "10 s, mid-sized F16 model")][5], "not run")
            self.assertEqual([r[5] for r in rows if r[0] == "qwen3_asr"], ["figure", "figure", "figure"])
            self.assertEqual(by_work[("qwen3_asr", "torch beside F16, 1 thread: prefill")][3],
                             "torch 1421 ms (ratio 0.50)")
            # A family run without --torch has no torch row.
            self.assertFalse(any(r[1].startswith("torch") for r in rows if r[0] != "qwen3_asr"))

            out = io.StringIO()
            gt.print_table(work, out)
            text = out.getvalue()
            self.assertIn("load average before: 1.0 2.0 3.0; load average after: 4.0 5.0 6.0", text)
            self.assertIn("quick run", text)
            # A busy machine stretched the caps; the table says by how much.
            self.assertIn("the front ends and whisper x 2.50\n", text)
            self.assertIn("torch BLAS: libopenblas", text)
            lines = text.splitlines()
            header = next(i for i, line in enumerate(lines) if line.startswith("family"))
            self.assertEqual(len(lines[header].split(" | ")), len(gt.HEADER))
            for line in lines[header + 2:header + 2 + len(rows)]:
                self.assertEqual(len(line.split(" | ")), len(gt.HEADER), line)
            self.assertIn("3 of 5 goals met", text)
            # No front-end files: their goals show no figure rather than a verdict.
            self.assertTrue(all(r[5] == "no figure" for r in rows if r[0] == "front ends" and r[4]))


    def test_blas_of_a_family_torch_timing_when_no_other_ran(self):
        with tempfile.TemporaryDirectory() as work:
            os.makedirs(os.path.join(work, "families"))
            with open(os.path.join(work, "families", "moonshine.torch"), "w", encoding="utf-8") as f:
                f.write("torch 1.13, BLAS: libopenblasp-r0.3.21.so\ntorch: Encoder10s, 1 thread: time 1.0 ms\n")
            out = io.StringIO()
            gt.print_table(work, out)
            self.assertIn("torch BLAS: libopenblasp-r0.3.21.so\n", out.getvalue())
            self.assertNotIn("time caps", out.getvalue())


if __name__ == "__main__":
    unittest.main()
