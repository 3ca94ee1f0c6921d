"""Checks of torch_timing, the torch timing scripts' shared module: the
decoder's cached steps give the logits of a full causal pass, the granite
block attends within its blocks only, and best_of drops the warm-up.

usage: /usr/bin/python3 torch_timing_test.py   (exit 77 without torch)
"""
import contextlib
import io
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import goal_table  # noqa: E402
import torch_timing as tt  # noqa: E402

torch = tt.torch


class CausalLmTest(unittest.TestCase):
    SHAPES = [dict(),  # qk-norm, tied
              dict(qk_norm=False, tied=False),
              dict(qk_norm=False, theta=1e4, eps=1e-5, residual=0.2, attention_scale=0.015625, logit_scale=0.125,
                   embed_scale=12.0)]

    def test_cached_steps_match_a_full_causal_pass(self):
        for extra in self.SHAPES:
            with self.subTest(**extra), torch.no_grad():
                torch.manual_seed(3)
                lm = tt.CausalLm(hidden=32, layers=2, q_heads=4, kv_heads=2, head_dim=8, inter=48, vocab=50, **extra)
                x = torch.randn(9, 32)
                full = lm.forward(x, 0, None, last=9)
                caches = [None] * 2
                prefix = lm.forward(x[:5], 0, caches, last=5)
                torch.testing.assert_close(prefix, full[:5], rtol=1e-4, atol=1e-5)
                for p in range(5, 9):
                    step = lm.forward(x[p:p + 1], p, caches)
                    torch.testing.assert_close(step, full[p:p + 1], rtol=1e-4, atol=1e-5)
                self.assertEqual(caches[0][0].shape[0], 9)
                # Two rows at once over a cache see the same as one by one.
                caches = [None] * 2
                lm.forward(x[:5], 0, caches)
                torch.testing.assert_close(lm.forward(x[5:7], 5, caches, last=2), full[5:7], rtol=1e-4, atol=1e-5)

    def test_bidirectional_pass_sees_later_rows(self):
        with torch.no_grad():
            torch.manual_seed(4)
            lm = tt.CausalLm(hidden=16, layers=1, q_heads=2, kv_heads=1, head_dim=8, inter=24, vocab=20)
            x = torch.randn(4, 16)
            y = x.clone()
            y[3] += torch.randn(16)
            torch.testing.assert_close(lm.forward(x, last=4)[:3], lm.forward(y, last=4)[:3])
            self.assertFalse(torch.allclose(lm.forward(x, causal=False, last=4)[0],
                                            lm.forward(y, causal=False, last=4)[0]))

    def test_decode_gives_prefill_and_step_times(self):
        torch.manual_seed(5)
        lm = tt.CausalLm(hidden=16, layers=1, q_heads=2, kv_heads=1, head_dim=8, inter=24, vocab=20)
        rows = torch.randn(3, 16)
        x = lm.prompt(rows, 2, 4)
        self.assertEqual(x.shape, (7, 16))
        torch.testing.assert_close(x[2:5], rows)
        with torch.no_grad():
            prefill, step = lm.decode(x, 3)
        self.assertGreater(prefill, 0)
        self.assertGreater(step, 0)


class GraniteBlockTest(unittest.TestCase):
    def test_attention_stays_within_its_block(self):
        torch.manual_seed(6)
        b = tt.granite_block_weights(16, 2, 8, 24, 3, 32)
        x = torch.randn(16, 16)
        y = x.clone()
        y[15] += torch.randn(16)  # the last frame of the second block of 8
        with torch.no_grad():
            out_x = tt.granite_conformer_block(x, b, 2, 8, 8)
            out_y = tt.granite_conformer_block(y, b, 2, 8, 8)
        self.assertEqual(out_x.shape, (16, 16))
        # The first block but its last frame (which the convolution of kernel 3
        # reaches from the second) does not see it.
        torch.testing.assert_close(out_x[:7], out_y[:7])
        self.assertFalse(torch.allclose(out_x[8:15], out_y[8:15]))


class BestOfTest(unittest.TestCase):
    def test_least_of_each_figure_after_the_warm_up(self):
        figures = iter([(0.5, 0.5), (3.0, 7.0), (2.0, 9.0), (4.0, 6.0)])
        self.assertEqual(tt.best_of(3, lambda: next(figures)), [2.0, 6.0])

    def test_no_timed_run_leaves_infinity(self):
        self.assertEqual(tt.best_of(0, lambda: (1.0, 2.0)), [float("inf")] * 2)

    def test_timed_gives_result_and_milliseconds(self):
        out, ms = tt.timed(lambda a, b: a + b, 2, 3)
        self.assertEqual(out, 5)
        self.assertGreaterEqual(ms, 0.0)


class FigureTest(unittest.TestCase):
    def test_the_goal_table_sets_each_figure_beside_orlays(self):
        orlay = "type threads enc_ms ms/step\nf16 1 100.0 2.00\nf16 4 50.0 1.00\n"
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            tt.figure("F16, 4 threads", "ms/step", 4.0)
            tt.run_figures("F16", 1, {"encoder": [300.0, 200.0], "decode": [1.0, 3.0]},
                           {"encoder": "enc_ms", "decode": "ms/step"})
        rows = goal_table.torch_rows("fam", orlay, out.getvalue(), "0 1 60")
        self.assertEqual([(r[1], r[2], r[3]) for r in rows], [
            ("torch beside F16, 4 threads: ms/step", "1.00 ms", "torch 4.00 ms (ratio 0.25)"),
            ("torch beside F16, 1 thread: enc_ms", "100 ms", "torch 200 ms (ratio 0.50)"),
            ("torch beside F16, 1 thread: ms/step", "2.00 ms", "torch 1.00 ms (ratio 2.00)"),
            # A run's whole time: the best sum of one run, not the sum of bests.
            ("torch beside F16, 1 thread: time", "no figure", "torch 203 ms")])

    def test_thread_counts(self):
        for value, want in ((None, [1, 4]), ("1", [1]), ("1,8", [1, 8])):
            with self.subTest(value=value):
                saved = os.environ.pop("QL_TORCH_THREADS", None)
                try:
                    if value is not None:
                        os.environ["QL_TORCH_THREADS"] = value
                    self.assertEqual(tt.thread_counts(), want)
                finally:
                    os.environ.pop("QL_TORCH_THREADS", None)
                    if saved is not None:
                        os.environ["QL_TORCH_THREADS"] = saved


if __name__ == "__main__":
    unittest.main()
