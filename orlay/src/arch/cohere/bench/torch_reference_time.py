"""Times the phases of a cohere run in torch (float32, random weights of the
benchmark's shapes; only the time matters) on 10 s of audio: the log-mel
front end, the encoder (subsampling by 8 with 256 channels, 12 conformer
layers of d_model 512, 8 heads, d_ff 2048, kernel 9, relative-position
attention), the cross-attention keys and values of the 4 decoder layers, the
ten-token prompt pass and one decode step with a key/value cache (hidden 512,
8 heads, 16k vocabulary), on 1 and 4 torch threads.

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

D, H, L, FF, K, MELS, C = 512, 8, 12, 2048, 9, 128, 256
HD, DL, DH, INNER, V = 512, 4, 8, 2048, 16384
SAMPLES, NFFT, WIN, HOP = 160000, 512, 400, 160


def rand(*shape, fan_in=1.0):
    return torch.randn(*shape) / math.sqrt(fan_in)


def build():
    w = {"fb": torch.rand(MELS, NFFT // 2 + 1) * 0.01, "win": torch.hann_window(WIN),
         "c0": rand(C, 1, 3, 3, fan_in=9), "dw": [rand(C, 1, 3, 3, fan_in=9) for _ in range(2)],
         "pw": [rand(C, C, 1, 1, fan_in=C) for _ in range(2)], "out": rand(D, C * 16, fan_in=C * 16), "layers": [],
         "proj": rand(HD, D, fan_in=D), "emb": rand(V, HD), "pos": rand(1024, HD), "dec": []}
    for _ in range(L):
        w["layers"].append({n: rand(*s, fan_in=s[-1]) for n, s in {
            "f1a": (FF, D), "f1b": (D, FF), "f2a": (FF, D), "f2b": (D, FF), "q": (D, D), "k": (D, D), "v": (D, D),
            "o": (D, D), "p": (D, D), "u": (H, D // H), "vb": (H, D // H), "pw1": (2 * D, D), "dw": (D, 1, K),
            "pw2": (D, D)}.items()})
    for _ in range(DL):
        w["dec"].append({n: rand(*s, fan_in=s[-1]) for n, s in {
            "sq": (HD, HD), "sk": (HD, HD), "sv": (HD, HD), "so": (HD, HD), "cq": (HD, HD), "ck": (HD, HD),
            "cv": (HD, HD), "co": (HD, HD), "fi": (INNER, HD), "fo": (HD, INNER)}.items()})
    return w


def front_end(w, audio):
    spec = torch.stft(audio, NFFT, HOP, WIN, w["win"], center=True, pad_mode="constant", return_complex=True)
    mel = torch.log(w["fb"] @ spec.abs() ** 2 + 2 ** -24)
    return (mel - mel.mean(1, keepdim=True)) / (mel.std(1, keepdim=True) + 1e-5)


def positions(T):
    dist = torch.arange(T - 1, -T, -1, dtype=torch.float32)
    freq = torch.exp(-(2.0 * torch.arange(D // 2)) * math.log(10000.0) / D)
    p = torch.zeros(2 * T - 1, D)
    p[:, 0::2] = torch.sin(dist[:, None] * freq)
    p[:, 1::2] = torch.cos(dist[:, None] * freq)
    return p


def encode(w, mel):
    x = F.relu(F.conv2d(mel.T[None, None], w["c0"], stride=2, padding=1))
    for dw, pw in zip(w["dw"], w["pw"]):
        x = F.relu(F.conv2d(F.conv2d(x, dw, stride=2, padding=1, groups=C), pw))
    T = x.shape[2]
    x = x[0].permute(1, 0, 2).reshape(T, -1) @ w["out"].T
    pos = positions(T)
    dk = D // H
    idx = (T - 1 - torch.arange(T))[:, None] + torch.arange(T)[None, :]
    ln = lambda z: F.layer_norm(z, (D,))  # noqa: E731
    for l in w["layers"]:
        x = x + 0.5 * (F.silu(ln(x) @ l["f1a"].T) @ l["f1b"].T)
        a = ln(x)
        q = (a @ l["q"].T).reshape(T, H, dk).transpose(0, 1)
        k = (a @ l["k"].T).reshape(T, H, dk).transpose(0, 1)
        v = (a @ l["v"].T).reshape(T, H, dk).transpose(0, 1)
        p = (pos @ l["p"].T).reshape(-1, H, dk).transpose(0, 1)
        ac = (q + l["u"][:, None]) @ k.transpose(1, 2)
        bd = torch.gather((q + l["vb"][:, None]) @ p.transpose(1, 2), 2, idx.expand(H, T, T))
        att = torch.softmax((ac + bd) / math.sqrt(dk), -1) @ v
        x = x + att.transpose(0, 1).reshape(T, D) @ l["o"].T
        g = ln(x) @ l["pw1"].T
        g = g[:, :D] * torch.sigmoid(g[:, D:])
        g = F.conv1d(g.T[None], l["dw"], padding=K // 2, groups=D)[0].T
        x = x + F.silu(g) @ l["pw2"].T
        x = x + 0.5 * (F.silu(ln(x) @ l["f2a"].T) @ l["f2b"].T)
        x = ln(x)
    return x @ w["proj"].T


def attend(q, k, v):
    n = q.shape[0]
    q, k, v = (z.reshape(-1, DH, HD // DH).transpose(0, 1) for z in (q, k, v))
    s = q @ k.transpose(1, 2) / math.sqrt(HD // DH)
    if n > 1:
        s = s + torch.triu(torch.full((n, k.shape[1]), float("-inf")), diagonal=1 + k.shape[1] - n)
    return (torch.softmax(s, -1) @ v).transpose(0, 1).reshape(n, HD)


def decoder(w, ids, start, cache, cross):
    ln = lambda z: F.layer_norm(z, (HD,))  # noqa: E731
    x = ln(w["emb"][ids] + w["pos"][start:start + len(ids)])
    for l, c, (ck, cv) in zip(w["dec"], cache, cross):
        h = ln(x)
        c["k"] = torch.cat([c["k"], h @ l["sk"].T])
        c["v"] = torch.cat([c["v"], h @ l["sv"].T])
        x = x + attend(h @ l["sq"].T, c["k"], c["v"]) @ l["so"].T
        h = ln(x)
        x = x + attend(h @ l["cq"].T, ck, cv)[:, :] @ l["co"].T
        x = x + F.relu(ln(x) @ l["fi"].T) @ l["fo"].T
    return int(torch.argmax(ln(x)[-1] @ w["emb"].T))


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    torch.manual_seed(0)
    w = build()
    audio = torch.randn(SAMPLES) * 0.1
    print(f"torch {torch.__version__}, BLAS: {blas_name()}")
    for threads in tt.thread_counts():
        torch.set_num_threads(threads)
        phases = {"front end": [], "encoder": [], "cross K/V": [], "prompt pass": [], "decode step": []}
        with torch.no_grad():
            for _ in range(runs):
                t = time.perf_counter()
                mel = front_end(w, audio)
                phases["front end"].append(time.perf_counter() - t)
                t = time.perf_counter()
                enc = encode(w, mel)
                phases["encoder"].append(time.perf_counter() - t)
                t = time.perf_counter()
                cross = [(enc @ l["ck"].T, enc @ l["cv"].T) for l in w["dec"]]
                phases["cross K/V"].append(time.perf_counter() - t)
                cache = [{"k": torch.zeros(0, HD), "v": torch.zeros(0, HD)} for _ in range(DL)]
                t = time.perf_counter()
                tok = decoder(w, list(range(10)), 0, cache, cross)
                phases["prompt pass"].append(time.perf_counter() - t)
                for _ in range(50):  # the step timed sits at position 60
                    tok = decoder(w, [tok], cache[0]["k"].shape[0], cache, cross)
                t = time.perf_counter()
                decoder(w, [tok], cache[0]["k"].shape[0], cache, cross)
                phases["decode step"].append(time.perf_counter() - t)
        report(threads, runs, phases)


# The benchmark's case of each phase.
CASES = {"front end": "FrontEnd", "encoder": "Encoder", "cross K/V": "CrossKv", "prompt pass": "PromptPass",
         "decode step": "DecodeStep"}


def report(threads, runs, phases):
    """The medians of each phase's seconds, and the best beside the
    benchmark's case of it."""
    line = ", ".join(f"{k} {sorted(v)[len(v) // 2] * 1000:.1f} ms" for k, v in phases.items())
    print(f"{threads} thread(s), medians of {runs}: {line}")
    for k, v in phases.items():
        tt.figure(f"{CASES[k]}, {tt.threads_label(threads)}", "time", min(v) * 1000)


if __name__ == "__main__":
    main()
