"""Times a torch model of the benchmark's canary_qwen shape doing the same
work: the log-mel of 10 s (128 bands, 512-point FFT, hop 160), the
subsampling by 8 (256 channels), 12 conformer layers (d 512, 8 heads,
relative positions, kernel 9, feed-forward 2048), the projector to 1024, the
prefill of the chat prompt with the audio rows, and the same number of greedy
decode steps with a key/value cache (hidden 1024, 8 layers, 16 query and 8
key/value heads of 64, intermediate 3072, 32k vocabulary), in float32 on 1
and 4 torch threads. Prints the BLAS torch runs on first.

usage: /usr/bin/python3 torch_reference_time.py [RUNS] [STEPS]
"""
import math
import sys
import time

import torch
import torch.nn.functional as F

runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
STEPS = int(sys.argv[2]) if len(sys.argv) > 2 else 255
torch.manual_seed(0)
(torch.ones(8, 8) @ torch.ones(8, 8)).sum()
blas = sorted({line.split()[-1] for line in open("/proc/self/maps", encoding="ascii", errors="replace")
               if "blas" in line.lower() and line.split()[-1].startswith("/")})
print(f"torch {torch.__version__}, BLAS: {', '.join(blas) or 'none loaded'}")

D, HEADS, LAYERS, K, FF, MELS, C = 512, 8, 12, 9, 2048, 128, 256
H, DEC_L, NQ, NKV, HD, INTER, VOCAB = 1024, 8, 16, 8, 64, 3072, 32000
PROMPT_TEXT = 45


def rnd(*shape):
    return torch.randn(*shape) * (1.0 / math.sqrt(shape[-1]))


pre = dict(c0=rnd(C, 1, 3, 3), c2=rnd(C, 1, 3, 3), c3=rnd(C, C, 1, 1), c5=rnd(C, 1, 3, 3), c6=rnd(C, C, 1, 1),
           out=rnd(D, C * 16))
enc = [dict(f1a=rnd(FF, D), f1b=rnd(D, FF), q=rnd(D, D), k=rnd(D, D), v=rnd(D, D), o=rnd(D, D), pos=rnd(D, D),
            u=torch.randn(HEADS, D // HEADS) * 0.1, vb=torch.randn(HEADS, D // HEADS) * 0.1, pw1=rnd(2 * D, D),
            dw=rnd(D, 1, K), pw2=rnd(D, D), f2a=rnd(FF, D), f2b=rnd(D, FF)) for _ in range(LAYERS)]
proj = rnd(H, D)
emb = rnd(VOCAB, H)
dec = [dict(q=rnd(H, H), k=rnd(NKV * HD, H), v=rnd(NKV * HD, H), o=rnd(H, H), gate=rnd(INTER, H), up=rnd(INTER, H),
            down=rnd(H, INTER)) for _ in range(DEC_L)]
window = torch.hann_window(400, periodic=False)
bank = torch.rand(MELS, 257) * 0.01
pcm = torch.randn(160000) * 0.1


def features():
    x = torch.cat((pcm[:1], pcm[1:] - 0.97 * pcm[:-1]))
    spec = torch.stft(x, 512, 160, 400, window, center=True, pad_mode="constant", return_complex=True).abs() ** 2
    m = torch.log(bank @ spec + 2 ** -24)
    return (m - m.mean(1, keepdim=True)) / (m.std(1, keepdim=True) + 1e-5)


def ln(x):
    return F.layer_norm(x, x.shape[-1:])


def rel_shift(s):
    h, t, p = s.shape
    s = F.pad(s, (1, 0)).view(h, p + 1, t)[:, 1:].view(h, t, p)
    return s[:, :, : p // 2 + 1]


def encoder(mel):
    x = mel.T[None, None]
    x = F.relu(F.conv2d(x, pre["c0"], stride=2, padding=1))
    for dw, pw in (("c2", "c3"), ("c5", "c6")):
        x = F.relu(F.conv2d(F.conv2d(x, pre[dw], stride=2, padding=1, groups=C), pre[pw]))
    t = x.shape[2]
    x = x.permute(0, 2, 1, 3).reshape(t, -1) @ pre["out"].T
    p = torch.arange(t - 1, -t, -1, dtype=torch.float32)
    inv = torch.exp(-math.log(10000.0) / D * torch.arange(0, D, 2, dtype=torch.float32))
    table = torch.stack((torch.sin(p[:, None] * inv), torch.cos(p[:, None] * inv)), -1).reshape(2 * t - 1, D)
    dk = D // HEADS
    for w in enc:
        x = x + 0.5 * F.silu(ln(x) @ w["f1a"].T) @ w["f1b"].T
        a = ln(x)
        q, k, v = ((a @ w[n].T).view(t, HEADS, dk).transpose(0, 1) for n in ("q", "k", "v"))
        pe = (table @ w["pos"].T).view(-1, HEADS, dk).transpose(0, 1)
        s = (q + w["u"][:, None]) @ k.transpose(1, 2) + rel_shift((q + w["vb"][:, None]) @ pe.transpose(1, 2))[:, :, :t]
        x = x + ((s / math.sqrt(dk)).softmax(-1) @ v).transpose(0, 1).reshape(t, D) @ w["o"].T
        c = F.glu(ln(x) @ w["pw1"].T, -1).T[None]
        c = F.silu(F.conv1d(c, w["dw"], padding=K // 2, groups=D)[0].T * 1.0)
        x = x + c @ w["pw2"].T
        x = x + 0.5 * F.silu(ln(x) @ w["f2a"].T) @ w["f2b"].T
        x = ln(x)
    return x @ proj.T


def rms(z):
    return z * torch.rsqrt(z.pow(2).mean(-1, keepdim=True) + 1e-6)


def rope(x, pos):
    half = HD // 2
    inv = 1e6 ** (-(torch.arange(0, half, dtype=torch.float32) * 2.0 / HD))
    ang = pos[:, None].float() * inv[None, :]
    cos, sin = ang.cos()[:, None, :], ang.sin()[:, None, :]
    a, b = x[..., :half], x[..., half:]
    return torch.cat((a * cos - b * sin, b * cos + a * sin), dim=-1)


def layers(x, pos, cache):
    n = x.shape[0]
    for i, w in enumerate(dec):
        y = rms(x)
        q = rope(rms((y @ w["q"].T).view(n, NQ, HD)), pos)
        k = rope(rms((y @ w["k"].T).view(n, NKV, HD)), pos)
        v = (y @ w["v"].T).view(n, NKV, HD)
        if cache[i] is not None:
            k, v = torch.cat((cache[i][0], k)), torch.cat((cache[i][1], v))
        cache[i] = (k, v)
        kk, vv = k.repeat_interleave(NQ // NKV, 1), v.repeat_interleave(NQ // NKV, 1)
        s = torch.einsum("thd,shd->hts", q, kk) / math.sqrt(HD)
        if n > 1:
            s = s.masked_fill(torch.triu(torch.ones(n, n, dtype=torch.bool), 1), float("-inf"))
        x = x + torch.einsum("hts,shd->thd", s.softmax(-1), vv).reshape(n, NQ * HD) @ w["o"].T
        y = rms(x)
        x = x + (F.silu(y @ w["gate"].T) * (y @ w["up"].T)) @ w["down"].T
    return rms(x[-1]) @ emb.T


for threads in (1, 4):
    torch.set_num_threads(threads)
    best = [math.inf] * 4
    for r in range(runs + 1):
        with torch.no_grad():
            t0 = time.perf_counter()
            mel = features()
            t1 = time.perf_counter()
            audio_rows = encoder(mel)
            n_audio = audio_rows.shape[0]
            t2 = time.perf_counter()
            ids = torch.randint(0, VOCAB, (PROMPT_TEXT + n_audio,))
            x = emb[ids].clone()
            x[32:32 + n_audio] = audio_rows
            cache = [None] * DEC_L
            tok = int(layers(x, torch.arange(x.shape[0]), cache).argmax())
            t3 = time.perf_counter()
            p = x.shape[0]
            for _ in range(STEPS):
                tok = int(layers(emb[tok][None], torch.tensor([p]), cache).argmax())
                p += 1
            t4 = time.perf_counter()
        if r > 0:
            v = [(t1 - t0) * 1e3, (t2 - t1) * 1e3, (t3 - t2) * 1e3, (t4 - t3) * 1e3 / STEPS]
            best = [min(a, b) for a, b in zip(best, v)]
    print(f"threads {threads}: mel {best[0]:.1f} ms, encoder + projector {best[1]:.1f} ms, prefill {best[2]:.1f} ms, "
          f"{best[3]:.2f} ms/step")
