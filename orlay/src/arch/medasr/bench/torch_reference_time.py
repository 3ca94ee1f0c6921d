"""Times the references of tests/refs/medasr_ref.py (numpy front end, torch
encoder switched to float32, greedy CTC) on 10 s of audio with the
benchmark's geometry: hidden 512, 8 heads, 12 layers, intermediate 2048,
kernel 32, 128 mels, two stride-2 convolutions, 512 classes. Random
weights: only the time matters. Prints the BLAS torch runs on.

  /usr/bin/python3 torch_reference_time.py [runs]
"""
import math
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../../../../testing/refkit"))
sys.path.insert(0, os.path.join(HERE, "../tests/refs"))
sys.path.insert(0, os.path.join(HERE, "../../../../bench"))
import medasr_ref  # noqa: E402
import torch_timing as tt  # noqa: E402
from orlay_refkit import blas_name, need  # noqa: E402

np = need("numpy")
torch = need("torch")

D, H, L, FF, K, MELS, V, SUB_K = 512, 8, 12, 2048, 32, 128, 512, 3
N_FFT, WIN, HOP = 512, 400, 160


def keys():
    e = "stt.medasr.encoder."
    return {e + "hidden": D, e + "n_heads": H, e + "n_layers": L, e + "conv_kernel": K, e + "sub_stride": 2,
            e + "layer_norm_eps": 1e-6, e + "rope_theta": 10000.0, e + "ff_residual_w0": 1.0,
            e + "ff_residual_w1": 0.5, e + "conv_residual_w0": 1.0, e + "conv_residual_w1": 1.0,
            "stt.frontend.n_fft": N_FFT, "stt.frontend.win_length": WIN, "stt.frontend.hop_length": HOP,
            "stt.frontend.num_mels": MELS, "stt.frontend.log_clamp_min": 1e-5, "stt.medasr.ctc.blank_id": 0}


def weights(rng):
    def rand(*shape, fan_in=1.0):
        return (rng.standard_normal(shape) / math.sqrt(fan_in)).astype(np.float32)

    w = {"frontend.window": np.hanning(WIN).astype(np.float32),
         "frontend.mel_filterbank": np.abs(rand(N_FFT // 2 + 1, MELS)) * 0.01,
         "enc.subsampling.dense_0.weight": rand(D, MELS, fan_in=MELS), "enc.subsampling.dense_0.bias": rand(D),
         "enc.subsampling.conv_0.weight": rand(D, D, SUB_K, fan_in=SUB_K * D), "enc.subsampling.conv_0.bias": rand(D),
         "enc.subsampling.conv_1.weight": rand(D, D, SUB_K, fan_in=SUB_K * D), "enc.subsampling.conv_1.bias": rand(D),
         "enc.subsampling.dense_1.weight": rand(D, D, fan_in=D), "enc.subsampling.dense_1.bias": rand(D),
         "enc.out_norm.weight": np.ones(D, np.float32), "ctc.proj.weight": rand(V, D, 1, fan_in=D),
         "ctc.proj.bias": rand(V)}
    for i in range(L):
        p = f"enc.blocks.{i}."
        for name, shape in {"ff1_up": (FF, D), "ff1_down": (D, FF), "ff2_up": (FF, D), "ff2_down": (D, FF),
                            "attn_q": (D, D), "attn_k": (D, D), "attn_v": (D, D), "attn_o": (D, D),
                            "conv_pointwise1": (2 * D, D, 1), "conv_depthwise": (D, 1, K),
                            "conv_pointwise2": (D, D, 1)}.items():
            w[p + name + ".weight"] = rand(*shape, fan_in=shape[1] * shape[-1])
        for name in ("norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_post", "conv_bn"):
            w[p + name + ".weight"] = np.ones(D, np.float32)
        w[p + "conv_bn.bias"] = rand(D)
        w[p + "conv_bn.running_mean"] = rand(D)
        w[p + "conv_bn.running_var"] = np.abs(rand(D)) + 0.5
    return w


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    medasr_ref.DT = torch.float32
    rng = np.random.default_rng(0)
    k, w = keys(), weights(rng)
    audio = rng.standard_normal(160000) * 0.3
    print(f"torch {torch.__version__}, numpy {np.__version__}, BLAS: {blas_name()}")
    for threads in tt.thread_counts():
        torch.set_num_threads(threads)
        phases = {"front end": [], "encoder": [], "decode": [], "total": []}
        with torch.no_grad():
            for _ in range(runs):
                t0 = time.perf_counter()
                mel = medasr_ref.front_end(k, w, audio)
                t1 = time.perf_counter()
                logits = medasr_ref.encoder(k, w, mel.astype(np.float32), {})
                t2 = time.perf_counter()
                medasr_ref.greedy(logits.numpy(), 0)
                t3 = time.perf_counter()
                for name, v in (("front end", t1 - t0), ("encoder", t2 - t1), ("decode", t3 - t2), ("total", t3 - t0)):
                    phases[name].append(v * 1000)
        line = ", ".join(f"{n} median {sorted(v)[len(v) // 2]:.0f} ms" for n, v in phases.items())
        print(f"{threads} thread(s): {line}")
        del phases["total"]
        tt.run_figures("Run10s", threads, phases,
                       {"front end": "frontend_ms", "encoder": "encoder_ms", "decode": "decode_ms"})


if __name__ == "__main__":
    main()
