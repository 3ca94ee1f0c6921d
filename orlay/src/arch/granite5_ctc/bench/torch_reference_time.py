"""Times the torch reference of the granite5_ctc encoder (the model of
tests/refs/granite5_ctc_ref.py, float32) and greedy CTC on 10 s of audio with
the benchmark's geometry: hidden 512, 8 heads of 64, 12 blocks halving after
blocks 4 and 8, context 200, kernel 15, 320 inputs, 2048 classes. Random
weights: only the time matters. The front end is numpy: log-mel energies of
the rfft of windowed frames, deltas and stacking.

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
F = torch.nn.functional

D, H, HD, L, FF, K, C, MAXPOS, MELS, V = 512, 8, 64, 12, 2048, 15, 200, 512, 80, 2048
SUB, COND = (4, 8), 6
N_FFT, WIN, HOP = 512, 400, 160


def rand(*shape, fan_in=1.0):
    return torch.randn(*shape) / math.sqrt(fan_in)


def build():
    w = {"in": rand(D, 4 * MELS, fan_in=4 * MELS), "proj": rand(V, D, fan_in=D), "bypass": rand(D, V, fan_in=V),
         "in.b": rand(D), "proj.b": rand(V), "bypass.b": rand(D), "blocks": []}
    for _ in range(L):
        b = {n: rand(*s, fan_in=s[-1]) for n, s in {
            "f1a": (FF, D), "f1b": (D, FF), "f2a": (FF, D), "f2b": (D, FF), "q": (H * HD, D), "kv": (2 * H * HD, D),
            "o": (D, H * HD), "rel": (2 * MAXPOS + 1, HD), "pw1": (4 * D, D), "dw": (2 * D, 1, K),
            "pw2": (D, 2 * D)}.items()}
        # The model's biases, layer-norm weights and batch-norm statistics.
        for n, size in {"f1a.b": FF, "f1b.b": D, "f2a.b": FF, "f2b.b": D, "o.b": D, "pw1.b": 4 * D, "pw2.b": D,
                        "bn.w": 2 * D, "bn.b": 2 * D, "bn.mean": 2 * D}.items():
            b[n] = rand(size)
        b["bn.var"] = torch.rand(2 * D) + 0.5
        for n in ("ff1", "attn", "conv", "ff2", "out"):
            b[n + ".w"], b[n + ".b"] = rand(D) + 1.0, rand(D)
        w["blocks"].append(b)
    return w


def ln(x, b, name):
    return F.layer_norm(x, (D,), b[name + ".w"], b[name + ".b"])


def front_end(audio, bank, window):
    pad = np.pad(audio, N_FFT // 2, mode="reflect")
    frames = len(audio) // HOP
    frames -= frames % 2
    idx = np.arange(frames)[:, None] * HOP + np.arange(N_FFT)[None, :]
    buf = np.zeros((frames, N_FFT))
    off = (N_FFT - WIN) // 2
    buf[:, off:off + WIN] = pad[idx[:, off:off + WIN]] * window
    mel = np.log10(np.maximum(bank @ (np.abs(np.fft.rfft(buf, axis=1)) ** 2).T, 1e-10))
    mel = (np.maximum(mel, mel.max() - 8.0) + 4.0) / 4.0
    padded = np.concatenate([mel[:, :1], mel, mel[:, -1:]], axis=1)
    delta = (padded[:, 2:] - padded[:, :-2]) * 0.5
    rows = np.concatenate([mel, delta]).T  # (frames, 2 * mels)
    return torch.as_tensor(rows.reshape(frames // 2, -1), dtype=torch.float32)


def attention(x, b):
    T = x.shape[0]
    n = ln(x, b, "attn")
    blocks = -(-T // C)
    n = torch.cat([n, torch.zeros(blocks * C - T, D)])
    q = (n @ b["q"].T).reshape(blocks, C, H, HD).transpose(1, 2)
    kv = n @ b["kv"].T
    k = kv[:, :H * HD].reshape(blocks, C, H, HD).transpose(1, 2)
    v = kv[:, H * HD:].reshape(blocks, C, H, HD).transpose(1, 2)
    i, j = torch.arange(C)[:, None], torch.arange(C)[None, :]
    E = b["rel"][MAXPOS + i - j]
    s = (q @ k.transpose(-1, -2) + torch.einsum("bhid,ijd->bhij", q, E)) / math.sqrt(HD)
    s = s.masked_fill(~(torch.arange(blocks * C).reshape(blocks, 1, 1, C) < T), -math.inf)
    out = (torch.softmax(s, -1) @ v).transpose(1, 2).reshape(blocks * C, H * HD)[:T]
    return F.linear(out, b["o"], b["o.b"])


def encode(w, feats):
    x = F.linear(feats, w["in"], w["in.b"])
    for jb, b in enumerate(w["blocks"]):
        x = x + 0.5 * F.linear(F.silu(F.linear(ln(x, b, "ff1"), b["f1a"], b["f1a.b"])), b["f1b"], b["f1b.b"])
        r = x + attention(x, b)
        g = F.linear(ln(r, b, "conv"), b["pw1"], b["pw1.b"])
        g = g[:, :2 * D] * torch.sigmoid(g[:, 2 * D:])
        stride = 2 if jb in SUB else 1
        g = F.conv1d(g.T[None], b["dw"], stride=stride, padding=K // 2, groups=2 * D)
        g = F.batch_norm(g, b["bn.mean"], b["bn.var"], b["bn.w"], b["bn.b"])[0].T
        y = F.linear(F.silu(g), b["pw2"], b["pw2.b"])
        if stride == 2:
            n2 = r.shape[0] // 2
            r = 0.5 * (r[0:2 * n2:2] + r[1:2 * n2:2])
            y = y[:n2]
        x = r + y
        x = x + 0.5 * F.linear(F.silu(F.linear(ln(x, b, "ff2"), b["f2a"], b["f2a.b"])), b["f2b"], b["f2b.b"])
        x = ln(x, b, "out")
        if jb + 1 == COND:
            x = x + F.linear(torch.softmax(F.linear(x, w["proj"], w["proj.b"]), -1), w["bypass"], w["bypass.b"])
    return F.linear(x, w["proj"], w["proj.b"])


def greedy(logits):
    out, prev = [], -1
    for row in logits.numpy():
        k = int(np.argmax(row))
        if k != prev and k != 0:
            out.append((k, float(1.0 / np.exp(row - row[k]).sum())))
        prev = k
    return out


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    torch.manual_seed(0)
    w = build()
    rng = np.random.default_rng(0)
    audio = rng.standard_normal(160000) * 0.1
    bank = np.abs(rng.standard_normal((MELS, N_FFT // 2 + 1))) * 0.01
    window = np.hanning(WIN + 1)[:-1]
    print(f"torch {torch.__version__}, BLAS: {blas_name()}")
    for threads in tt.thread_counts():
        torch.set_num_threads(threads)
        phases = {"front end": [], "encoder": [], "decode": []}
        with torch.no_grad():
            for _ in range(runs):
                t0 = time.perf_counter()
                feats = front_end(audio, bank, window)
                t1 = time.perf_counter()
                logits = encode(w, feats)
                t2 = time.perf_counter()
                greedy(logits)
                t3 = time.perf_counter()
                for name, dt in zip(phases, (t1 - t0, t2 - t1, t3 - t2)):
                    phases[name].append(dt * 1000)
        line = ", ".join(f"{name} median {sorted(v)[len(v) // 2]:.0f} ms" for name, v in phases.items())
        print(f"{threads} thread(s): {line}")
        tt.run_figures("Run10s", threads, phases,
                       {"front end": "frontend_ms", "encoder": "encoder_ms", "decode": "decode_ms"})


if __name__ == "__main__":
    main()
