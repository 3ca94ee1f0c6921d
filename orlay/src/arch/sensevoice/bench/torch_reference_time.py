"""Times a torch reference doing the sensevoice benchmark's work on 10 s of
16 kHz audio, phase by phase, on 1 and 4 torch threads in float32: Kaldi
filterbank (torchaudio), low-frame-rate stacking (lfr 7 / 6) and CMVN; the
SAN-M encoder of tests/refs/sensevoice_ref.py with the benchmark's geometry
(d_model 512, 4 heads, 30 + 10 layers, d_ff 2048, kernel 11, 560 inputs,
25000 tokens, with the model's biases and norm weights; random weights: only
the time matters); greedy CTC in numpy.
Prints the BLAS it runs on.

  /usr/bin/python3 torch_reference_time.py [runs]
"""
import math
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "../../../../testing/refkit"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../../bench"))
from orlay_refkit import blas_name, need  # noqa: E402
import torch_timing as tt  # noqa: E402

np = need("numpy")
torch = need("torch")
torchaudio = need("torchaudio")
import torchaudio.compliance.kaldi as kaldi  # noqa: E402

F = torch.nn.functional
D, H, BLOCKS, TP, FF, K, MELS, LFR_M, LFR_N, V = 512, 4, 30, 10, 2048, 11, 80, 7, 6, 25000
D_IN = MELS * LFR_M


def rand(*shape, fan_in=1.0):
    return torch.randn(*shape) / math.sqrt(fan_in)


def norm_weights():
    return rand(D), rand(D)


def layer_weights(d_in):
    return {"qkv": rand(3 * D, d_in, fan_in=d_in), "qkv_b": rand(3 * D), "out": rand(D, D, fan_in=D),
            "out_b": rand(D), "fsmn": rand(D, 1, K, fan_in=K), "fc1": rand(FF, D, fan_in=D), "fc1_b": rand(FF),
            "fc2": rand(D, FF, fan_in=FF), "fc2_b": rand(D), "norm1": (rand(d_in), rand(d_in)), "norm2": norm_weights()}


def features(audio, shift, scale):
    fb = kaldi.fbank(audio[None] * 32768.0, num_mel_bins=MELS, frame_length=25.0, frame_shift=10.0, dither=0.0,
                     window_type="hamming", sample_frequency=16000.0)
    frames = fb.shape[0]
    rows = -(-frames // LFR_N)
    left = (LFR_M - 1) // 2
    padded = torch.cat([fb[:1].repeat(left, 1), fb, fb[-1:].repeat(LFR_M, 1)])
    stacked = torch.stack([padded[o * LFR_N:o * LFR_N + LFR_M].reshape(-1) for o in range(rows)])
    return (stacked + shift) * scale


def encode(w, x):
    hd = D // H
    x = torch.cat([w["embed"][[0, 1, 2, 14]], x]) * math.sqrt(D)
    half = D_IN // 2
    p = torch.arange(1, x.shape[0] + 1)[:, None]
    inv = torch.exp(-torch.arange(half) * math.log(10000.0) / (half - 1))
    x = x + torch.cat([torch.sin(p * inv), torch.cos(p * inv)], 1)

    def layer(z, l, first):
        a = F.linear(F.layer_norm(z, (z.shape[-1],), *l["norm1"], eps=1e-12), l["qkv"], l["qkv_b"])
        q, k, v = a[:, :D], a[:, D:2 * D], a[:, 2 * D:]
        memory = F.conv1d(v.T[None], l["fsmn"], padding=K // 2, groups=D)[0].T + v
        qh, kh, vh = (m.reshape(-1, H, hd).transpose(0, 1) for m in (q, k, v))
        att = (torch.softmax(qh @ kh.transpose(1, 2) / math.sqrt(hd), -1) @ vh).transpose(0, 1).reshape(-1, D)
        y = F.linear(att, l["out"], l["out_b"]) + memory
        y = y if first else z + y
        return y + F.linear(F.relu(F.linear(F.layer_norm(y, (D,), *l["norm2"], eps=1e-12), l["fc1"], l["fc1_b"])),
                            l["fc2"], l["fc2_b"])

    x = layer(x, w["layers"][0], True)
    for l in w["layers"][1:BLOCKS]:
        x = layer(x, l, False)
    x = F.layer_norm(x, (D,), *w["after_norm"], eps=1e-12)
    for l in w["layers"][BLOCKS:]:
        x = layer(x, l, False)
    x = F.layer_norm(x, (D,), *w["tp_norm"], eps=1e-12)
    return torch.log_softmax(F.linear(x, w["ctc"], w["ctc_b"]), -1)


def greedy_ctc(logp):
    ids, prev = [], -1
    for k in np.argmax(logp, axis=1):
        if k != 0 and k != prev:
            ids.append(int(k))
        prev = k
    return ids


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    torch.manual_seed(0)
    w = {"embed": rand(16, D_IN), "layers": [layer_weights(D_IN)] + [layer_weights(D) for _ in range(BLOCKS + TP - 1)],
         "ctc": rand(V, D, fan_in=D), "ctc_b": rand(V), "after_norm": norm_weights(), "tp_norm": norm_weights()}
    d = torch.arange(D_IN)
    shift, scale = -0.1 * (d % 13), 1.0 / (1.0 + d % 5)
    t = torch.arange(160000) / 16000.0
    audio = 0.3 * torch.sin(2 * math.pi * 230 * t) * torch.sin(math.pi * t * 3 + 0.2) + 0.1 * torch.sin(2 * math.pi * 1230 * t + 1)
    print(f"torch {torch.__version__}, BLAS: {blas_name()}")
    for threads in tt.thread_counts():
        torch.set_num_threads(threads)
        phases = {"fbank_lfr": [], "encoder": [], "ctc": []}
        with torch.no_grad():
            for _ in range(runs):
                t0 = time.perf_counter()
                x = features(audio, shift, scale)
                t1 = time.perf_counter()
                logp = encode(w, x).numpy()
                t2 = time.perf_counter()
                greedy_ctc(logp)
                t3 = time.perf_counter()
                phases["fbank_lfr"].append((t1 - t0) * 1000)
                phases["encoder"].append((t2 - t1) * 1000)
                phases["ctc"].append((t3 - t2) * 1000)
        line = ", ".join(f"{name} median {sorted(v)[len(v) // 2]:.1f} ms" for name, v in phases.items())
        print(f"{threads} thread(s): {line}")
        tt.run_figures("Run10s", threads, phases, {"fbank_lfr": "fbank_lfr_ms", "encoder": "encoder_ms", "ctc": "ctc_ms"})


if __name__ == "__main__":
    main()
