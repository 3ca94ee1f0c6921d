"""Times the torch reference of tests/refs/moonshine_streaming_ref.py in
float32 on the model file the benchmark writes
(MOONSHINE_STREAMING_BENCH_KEEP=PATH) doing its cases' work, on 1 and 4
torch threads (QL_TORCH_THREADS):

- StreamStep240ms: the feed of the last 240 ms of a 30 s stream: the
  encoder and adapter over the window the feed re-encodes (the 12 new
  frames with their left context, margin and look-ahead), the cross keys
  and values of the new frames, their commit beside the 1470 frames before
  and the greedy decoding pass over all 1482 from the start token;
- Offline10s: the encoder and adapter over 10 s, the cross keys and values
  of its 500 frames and the greedy decoding pass.

The decoding passes take as many steps as the benchmark's did (its step
counts in PATH.steps); without that file, until the end token or the
benchmark's budget. Figures: encoder_ms (encoder
and adapter), decode_ms (the rest) and their sum as the case's time, beside
the benchmark's counters of the same names.

usage: torch_reference_time.py MODEL.gguf [RUNS]
"""
import math
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "refs"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "moonshine", "tests", "refs"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "moonshine", "bench"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "bench"))

import torch_timing as tt  # noqa: E402
from orlay_refkit import read_gguf  # noqa: E402

torch = tt.torch
import moonshine_ref  # noqa: E402
import moonshine_streaming_ref as ref  # noqa: E402
import torch_reference_time as shine  # noqa: E402

moonshine_ref.DT = ref.DT = torch.float32
KEY = "stt.moonshine_streaming."
HEAD = "dec.lm_head.weight"
# The stream case: 30 s, the last 240 ms fed alone; the 18 look-ahead frames
# stay uncommitted, so 1470 frames are committed before the feed and 1482
# after it; the window reaches back over the left context (90) and margin (4).
STREAM_SAMPLES, STEP_SAMPLES, OFFLINE_SAMPLES = 480000, 3840, 160000


def test_audio(n, seed):
    """The benchmark's speech-like input (moonshine_test::test_audio)."""
    t = torch.arange(n, dtype=torch.float64) / 16000.0
    return (0.3 * torch.sin(2 * math.pi * (180 + 50 * seed) * t) * torch.sin(math.pi * t * 2.5)
            + 0.1 * torch.sin(2 * math.pi * 1210 * t + seed)).float()


def cases(keys):
    """The encoder's and the decoder's settings from the file's keys."""
    e, d = KEY + "encoder.", KEY + "decoder."
    enc = {"frame_len": keys[e + "frame_len"], "cmvn_eps": 1e-6, "enc_layers": keys[e + "n_layers"],
           "enc_heads": keys[e + "n_heads"], "enc_head_dim": keys[e + "head_dim"],
           "windows": list(keys[e + "sliding_windows"]), "has_proj": bool(keys.get(KEY + "adapter_has_proj", False))}
    dec = {"d_model": keys[d + "d_model"], "dec_heads": keys[d + "n_heads"], "dec_layers": keys[d + "n_layers"],
           "dec_ffn": keys[d + "ffn_dim"], "partial_rotary_factor": 0.8, "rope_theta": 10000.0,
           "pad_head_dim": keys.get(KEY + "pad_head_dim_to_multiple_of", 0),
           "start": keys[KEY + "decoder_start_token_id"], "max_positions": keys[d + "max_position_embeddings"],
           "eos": keys[KEY + "eos_token_id"]}
    return enc, dec


def token_budget(dec, frame_len, frames):
    """The most tokens a pass over `frames` decodes (the engine's budget)."""
    return min(4 * frame_len * frames * 13 // 32000 + 24, dec["max_positions"])


def read_steps(path):
    """Case label -> decoder steps the benchmark took; empty without the file."""
    counts = {}
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                label, _, n = line.rstrip("\n").rpartition("\t")
                if label:
                    counts[label] = int(n)
    except OSError:
        pass
    return counts


def steps_of(counts, case, threads):
    """The benchmark's steps of `case` on `threads` (any thread count when
    that one was not run); None when it left none."""
    label = f"{case}, {tt.threads_label(threads)}"
    found = counts.get(label, next((n for k, n in counts.items() if k.startswith(case + ", ")), None))
    return found if found else None


def decode(dec, cross, case, steps, budget):
    """The greedy pass from the start token: `steps` steps, or (None) until
    the end token or the budget. Returns the steps taken."""
    hd = case["d_model"] // case["dec_heads"]
    cache = [(torch.zeros(budget + 1, case["dec_heads"], hd), torch.zeros(budget + 1, case["dec_heads"], hd))
             for _ in range(case["dec_layers"])]
    token, n = case["start"], 0
    limit = min(steps, budget + 1) if steps is not None else budget + 1
    while n < limit:
        token = shine.step(dec, token, n, cache, cross, HEAD)
        n += 1
        if steps is None and token == case["eos"]:
            break
    return n


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    path = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    tt.start()
    keys, tensors, _ = read_gguf(path)
    enc_case, dec_case = cases(keys)
    # Weights once as float32 tensors, as an engine keeps them.
    cached = {name: torch.as_tensor(a, dtype=torch.float32) for name, a in tensors.items()}
    enc = ref.Encoder(enc_case, tensors)
    enc.W = cached.__getitem__
    dec = ref.Decoder(dec_case, tensors)
    dec.W = cached.__getitem__
    shine.D, shine.H, shine.L, shine.FFN = (dec_case["d_model"], dec_case["dec_heads"], dec_case["dec_layers"],
                                            dec_case["dec_ffn"])
    counts = read_steps(path + ".steps")
    fl = enc_case["frame_len"]
    spf = 4 * fl  # samples per encoder frame
    left = sum(max(0, w - 1) for w in enc_case["windows"][0::2])
    right = sum(max(0, w - 1) for w in enc_case["windows"][1::2])
    margin = 4
    done = (STREAM_SAMPLES - STEP_SAMPLES) // spf - right  # committed before the feed
    target = STREAM_SAMPLES // spf - right
    first = done - left - margin
    stream = test_audio(STREAM_SAMPLES, 1)
    window = stream[first * spf:(target + right) * spf]
    offline = test_audio(OFFLINE_SAMPLES, 2)

    with torch.no_grad():
        before = enc.run(stream[:done * spf])["adapter.out"]
        for threads in tt.thread_counts():
            torch.set_num_threads(threads)
            prior = shine.cross_kv(dec, before)
            stream_steps = steps_of(counts, "StreamStep240ms", threads)
            offline_steps = steps_of(counts, "Offline10s", threads)
            taken = {}

            def stream_step():
                new, enc_ms = tt.timed(lambda: enc.run(window)["adapter.out"][done - first:target - first])

                def rest():
                    fresh = shine.cross_kv(dec, new)
                    cross = [(torch.cat([pk, k]), torch.cat([pv, v])) for (pk, pv), (k, v) in zip(prior, fresh)]
                    taken["stream"] = decode(dec, cross, dec_case, stream_steps,
                                             token_budget(dec_case, fl, target))
                return [enc_ms, tt.timed(rest)[1]]

            def offline_run():
                frames, enc_ms = tt.timed(lambda: enc.run(offline)["adapter.out"])

                def rest():
                    taken["offline"] = decode(dec, shine.cross_kv(dec, frames), dec_case, offline_steps,
                                              token_budget(dec_case, fl, frames.shape[0]))
                return [enc_ms, tt.timed(rest)[1]]

            for case, run in (("StreamStep240ms", stream_step), ("Offline10s", offline_run)):
                best = tt.best_of(runs, run)
                steps = taken["stream" if case == "StreamStep240ms" else "offline"]
                print(f"{case}, {threads} thread(s): encoder and adapter {best[0]:.1f} ms, cross K/V and "
                      f"{steps} decoder steps {best[1]:.1f} ms (best of {runs})")
                tt.run_figures(case, threads, {"encoder": [best[0]], "decode": [best[1]]},
                               {"encoder": "encoder_ms", "decode": "decode_ms"})
    return 0


if __name__ == "__main__":
    sys.exit(main())
