"""Times the torch reference of the gigaam front end, encoder and RNN-T
decoder (the model of tests/refs/gigaam_ref.py, float32) on 10 s of audio with the
benchmark's geometry: d_model 512, 8 heads, 12 layers, d_ff 2048, kernel 5,
64 mels, predictor and joint 320. Random weights: only the time matters.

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

torch = need("torch")
F = torch.nn.functional

D, H, L, FF, K, MELS, HID, CLASSES = 512, 8, 12, 2048, 5, 64, 320, 257
SAMPLES = 160000
T = 998  # 10 s of 16 kHz at hop 160, window 400


def log_mel(audio):
    """The run's front end: log-mel of 25 ms windows every 10 ms, no
    centring (torchaudio)."""
    spec = need("torchaudio").transforms.MelSpectrogram(sample_rate=16000, n_fft=400, hop_length=160, n_mels=MELS,
                                                        center=False)
    return (spec(audio) + 1e-9).log()


def rand(*shape, fan_in=1.0):
    return torch.randn(*shape) / math.sqrt(fan_in)


def build():
    w = {"c0": rand(D, MELS, 3, fan_in=3 * MELS), "c2": rand(D, D, 3, fan_in=3 * D), "layers": []}
    for _ in range(L):
        w["layers"].append({n: rand(*s, fan_in=s[-1]) for n, s in {
            "f1a": (FF, D), "f1b": (D, FF), "f2a": (FF, D), "f2b": (D, FF), "q": (D, D), "k": (D, D), "v": (D, D),
            "o": (D, D), "pw1": (2 * D, D), "dw": (D, 1, K), "pw2": (D, D)}.items()})
    return w


def rotate(x):
    hd = D // H
    half = hd // 2
    xh = x.reshape(-1, H, hd)
    ang = torch.arange(x.shape[0])[:, None] * 5000.0 ** (-2.0 * torch.arange(half) / hd)
    cos, sin = torch.cos(ang)[:, None], torch.sin(ang)[:, None]
    return torch.cat([xh[..., :half] * cos - xh[..., half:] * sin, xh[..., half:] * cos + xh[..., :half] * sin], -1).reshape(-1, D)


def encode(w, mel):
    x = F.relu(F.conv1d(mel[None], w["c0"], stride=2, padding=1))
    x = F.relu(F.conv1d(x, w["c2"], stride=2, padding=1))[0].T
    hd = D // H
    for l in w["layers"]:
        ln = lambda z: F.layer_norm(z, (D,))  # noqa: E731
        x = x + 0.5 * (F.silu(ln(x) @ l["f1a"].T) @ l["f1b"].T)
        a = ln(x)
        r = rotate(a)
        q = (r @ l["q"].T).reshape(-1, H, hd).transpose(0, 1)
        k = (r @ l["k"].T).reshape(-1, H, hd).transpose(0, 1)
        v = (a @ l["v"].T).reshape(-1, H, hd).transpose(0, 1)
        x = x + (torch.softmax(q @ k.transpose(1, 2) / math.sqrt(hd), -1) @ v).transpose(0, 1).reshape(-1, D) @ l["o"].T
        g = ln(x) @ l["pw1"].T
        g = g[:, :D] * torch.sigmoid(g[:, D:])
        g = F.conv1d(g.T[None], l["dw"], padding=K // 2, groups=D)[0].T
        x = x + F.silu(ln(g)) @ l["pw2"].T
        x = x + 0.5 * (F.silu(ln(x) @ l["f2a"].T) @ l["f2b"].T)
        x = ln(x)
    return x


def decode(enc, cell, embed, je, jp, jo):
    e = enc @ je.T
    h = c = torch.zeros(1, HID)
    last = None
    for f in range(e.shape[0]):
        for _ in range(10):
            x = torch.zeros(1, HID) if last is None else embed[last][None]
            h2, c2 = cell(x, (h, c))
            k = int(torch.argmax(F.relu(e[f] + h2[0] @ jp.T) @ jo.T))
            if k == CLASSES - 1:
                break
            last, h, c = k, h2, c2


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    torch.manual_seed(0)
    w = build()
    cell = torch.nn.LSTMCell(HID, HID)
    embed, je, jp, jo = rand(CLASSES, HID), rand(HID, D, fan_in=D), rand(HID, HID, fan_in=HID), rand(CLASSES, HID, fan_in=HID)
    audio = torch.randn(SAMPLES) * 0.1
    print(f"torch {torch.__version__}, BLAS: {blas_name()}")
    for threads in tt.thread_counts():
        torch.set_num_threads(threads)
        times = []
        with torch.no_grad():
            for _ in range(runs):
                t0 = time.perf_counter()
                mel = log_mel(audio)
                assert mel.shape == (MELS, T)
                decode(encode(w, mel), cell, embed, je, jp, jo)
                times.append(time.perf_counter() - t0)
        times.sort()
        print(f"{threads} thread(s): best {times[0] * 1000:.0f} ms, median {times[len(times) // 2] * 1000:.0f} ms")
        tt.figure(f"Run10s, {tt.threads_label(threads)}", "time", times[0] * 1000)


if __name__ == "__main__":
    main()
