"""Times the torch reference of tests/refs/moonshine_streaming_ref.py in
float32 on random weights of the benchmark model's shapes (encoder d 320,
8 x 40 heads, 6 layers with windows (16, 4), decoder d 320 over 6 layers,
frame_len 80, 32k vocabulary): the encoder and adapter over 10 s, over the
window one 240 ms stream step re-encodes, the cross keys and values of the
step's 12 new frames, and one cached decoder step (moonshine's timing step)
over 1500 frames at position 32, on 1 and 4 torch threads. Prints the BLAS.

  torch_reference_time.py [REPEATS]
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "refs"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "moonshine", "tests", "refs"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "moonshine", "bench"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "testing", "refkit"))

from orlay_refkit import blas_name, need  # noqa: E402

torch = need("torch")
import moonshine_ref  # noqa: E402
import moonshine_streaming_ref as ref  # noqa: E402
import torch_reference_time as shine  # noqa: E402

moonshine_ref.DT = ref.DT = torch.float32
D, H, HD, L, FFN, V, FL, P = 320, 8, 40, 6, 1280, 32000, 80, 2048
shine.D, shine.H, shine.L, shine.FFN = D, H, L, FFN
CASE = {"frame_len": FL, "cmvn_eps": 1e-6, "enc_layers": L, "enc_heads": H, "enc_head_dim": HD,
        "windows": [16, 4] * L, "has_proj": False}
DEC = {"d_model": D, "dec_heads": H, "dec_layers": L, "dec_ffn": FFN, "partial_rotary_factor": 0.8,
       "rope_theta": 10000.0, "pad_head_dim": 0, "start": 1, "enc_heads": H, "kernels": [1, 1, 1],
       "strides": [1, 1, 1], "enc_layers": 0}
# One 240 ms step at the end of a stream: 12 new frames, the left context
# (6 x 15), the margin (4) and the look-ahead (6 x 3), 320 samples each.
STEP_FRAMES = 12
WINDOW_SAMPLES = (STEP_FRAMES + 6 * 15 + 4 + 6 * 3) * 4 * FL


def weights():
    r = shine.uniform(1)
    w = {"enc.embedder.comp.log_k": r(1) * 0 + 0.7, "enc.embedder.linear.weight": r(D, FL),
         "enc.embedder.conv1.weight": r(2 * D, D, 5, scale=0.02), "enc.embedder.conv1.bias": r(2 * D),
         "enc.embedder.conv2.weight": r(D, 2 * D, 5, scale=0.02), "enc.embedder.conv2.bias": r(D),
         "enc.final_norm.weight": r(D) + 1, "adapter.pos_emb.weight": r(P, D, scale=0.5),
         "dec.token_embd.weight": r(V, D, scale=1.0), "dec.final_norm.weight": r(D) + 1}
    return shine.add_blocks(w, r)


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    print(f"torch {torch.__version__}, BLAS: {blas_name()}")
    w = weights()
    cached = {name: torch.as_tensor(a, dtype=torch.float32) for name, a in w.items()}
    enc = ref.Encoder(CASE, w)
    enc.W = lambda name: cached[name]
    dec = moonshine_ref.Model(DEC, w)
    dec.W = lambda name: cached[name]
    audio10 = torch.sin(torch.arange(160000, dtype=torch.float32) * 0.05) * 0.3
    window = audio10[:WINDOW_SAMPLES]
    with torch.no_grad():
        for threads in shine.tt.thread_counts():
            torch.set_num_threads(threads)
            frames = enc.run(audio10)["adapter.out"]
            memory = frames.repeat(3, 1)  # 1500 frames of 30 s
            cross = shine.cross_kv(dec, memory)
            cache = [(torch.zeros(64, H, HD), torch.zeros(64, H, HD)) for _ in range(L)]
            for p in range(32):
                shine.step(dec, 1, p, cache, cross)
            e = shine.best_and_median(lambda: enc.run(audio10), repeats)
            s = shine.best_and_median(lambda: enc.run(window), max(repeats, 5))
            c = shine.best_and_median(lambda: shine.cross_kv(dec, frames[:STEP_FRAMES]), max(repeats, 5))
            d = shine.best_and_median(lambda: shine.step(dec, 1, 32, cache, cross), max(repeats, 5))
            print(f"{threads} thread(s): encoder+adapter 10 s {e[0]:.1f} / {e[1]:.1f} ms, step window "
                  f"({WINDOW_SAMPLES} samples) {s[0]:.1f} / {s[1]:.1f} ms, cross K/V of {STEP_FRAMES} frames "
                  f"{c[0]:.2f} / {c[1]:.2f} ms, decoder step over {memory.shape[0]} frames {d[0]:.2f} / {d[1]:.2f} ms "
                  f"(best / median)")
            # Parts of the benchmark's cases, which time whole feeds and runs:
            # no figure of orlay's to set them beside.
            label = f"parts, {shine.tt.threads_label(threads)}"
            for name, figures in (("encoder_10s", e), ("step_window", s), ("cross_kv", c), ("decoder_step", d)):
                shine.tt.figure(label, name, figures[0])


if __name__ == "__main__":
    main()
