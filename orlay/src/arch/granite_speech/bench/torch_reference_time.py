"""Times a torch model of the benchmark's granite_speech shape doing the same
work: log-mel of 10 s of audio (torchaudio, 80 bands) stacked in pairs to 160
values, the conformer encoder (hidden 512, 8 heads, 10 blocks, block
attention over 200 frames with Shaw relative positions, depthwise kernel 15
over 1024 channels, block 5 captured, self-conditioning after block 5), the
Q-Former (2 layers of 1024, 16 heads, windows of 15 frames, 3 queries each),
the prefill of the prompt and the same number of greedy decode steps with a
key/value cache (hidden 1024, 8 layers, 16 query and 8 key/value heads of 64,
intermediate 3072, 32k vocabulary), in float32 on 1 and 4 torch threads.
Prints the BLAS torch runs on first.

usage: /usr/bin/python3 torch_reference_time.py [RUNS] [STEPS]
"""
import math
import sys
import time

import torch
import torch.nn.functional as F
import torchaudio

runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
STEPS = int(sys.argv[2]) if len(sys.argv) > 2 else 255
torch.manual_seed(0)
(torch.ones(8, 8) @ torch.ones(8, 8)).sum()
blas = sorted({line.split()[-1] for line in open("/proc/self/maps", encoding="ascii", errors="replace")
               if "blas" in line.lower() and line.split()[-1].startswith("/")})
print(f"torch {torch.__version__}, BLAS: {', '.join(blas) or 'none loaded'}")

EH, EL, EHEADS, CTX, MAXPOS, K, CONV, FF, CLASSES = 512, 10, 8, 200, 512, 15, 1024, 2048, 348
P, PL, PHEADS, PI, WIN, Q = 1024, 2, 16, 4096, 15, 3
H, DL, NQ, NKV, HD, INTER, VOCAB = 1024, 8, 16, 8, 64, 3072, 32000
PROMPT_TEXT = 120


def rnd(*shape):
    return torch.randn(*shape) * (1.0 / math.sqrt(shape[-1]))


enc = [dict(f1u=rnd(FF, EH), f1d=rnd(EH, FF), q=rnd(EH, EH), kv=rnd(2 * EH, EH), o=rnd(EH, EH),
            rel=rnd(2 * MAXPOS + 1, EH // EHEADS), pw1=rnd(2 * CONV, EH), dw=rnd(CONV, 1, K), pw2=rnd(EH, CONV),
            f2u=rnd(FF, EH), f2d=rnd(EH, FF)) for _ in range(EL)]
inp, ctc, byp = rnd(EH, 160), rnd(CLASSES, EH), rnd(EH, CLASSES)
query = rnd(Q, P)
prj = [dict(sq=rnd(P, P), sk=rnd(P, P), sv=rnd(P, P), so=rnd(P, P), cq=rnd(P, P), ck=rnd(P, 2 * EH),
            cv=rnd(P, 2 * EH), co=rnd(P, P), up=rnd(PI, P), down=rnd(P, PI)) for _ in range(PL)]
plin = rnd(H, P)
emb = rnd(VOCAB, H)
dec = [dict(q=rnd(NQ * HD, H), k=rnd(NKV * HD, H), v=rnd(NKV * HD, H), o=rnd(H, NQ * HD), gate=rnd(INTER, H),
            up=rnd(INTER, H), down=rnd(H, INTER)) for _ in range(DL)]
mel_spec = torchaudio.transforms.MelSpectrogram(sample_rate=16000, n_fft=512, win_length=400, hop_length=160,
                                                n_mels=80)
audio = torch.randn(160000) * 0.1


def ln(x):
    return F.layer_norm(x, (x.shape[-1],))


def encoder(x):
    T = x.shape[0]
    hd = EH // EHEADS
    captured = []
    for j, b in enumerate(enc):
        x = x + 0.5 * F.silu(ln(x) @ b["f1u"].T) @ b["f1d"].T
        n = ln(x)
        nb = -(-T // CTX)
        n = torch.cat([n, n.new_zeros(nb * CTX - T, EH)])
        q = (n @ b["q"].T).reshape(nb, CTX, EHEADS, hd).transpose(1, 2)
        kv = n @ b["kv"].T
        k = kv[:, :EH].reshape(nb, CTX, EHEADS, hd).transpose(1, 2)
        v = kv[:, EH:].reshape(nb, CTX, EHEADS, hd).transpose(1, 2)
        i = torch.arange(CTX)[:, None]
        jj = torch.arange(CTX)[None, :]
        E = b["rel"][MAXPOS + i - jj]
        s = (q @ k.transpose(-1, -2) + torch.einsum("bhid,ijd->bhij", q, E)) / math.sqrt(hd)
        a = (torch.softmax(s, -1) @ v).transpose(1, 2).reshape(nb * CTX, EH)[:T]
        x = x + a @ b["o"].T
        h = ln(x) @ b["pw1"].T
        h = h[:, :CONV] * torch.sigmoid(h[:, CONV:])
        h = F.conv1d(h.T[None], b["dw"], padding=K // 2, groups=CONV)[0].T
        x = x + F.silu(h) @ b["pw2"].T
        x = x + 0.5 * F.silu(ln(x) @ b["f2u"].T) @ b["f2d"].T
        x = ln(x)
        if j + 1 == 5:
            captured.append(x)
            x = x + torch.softmax(x @ ctc.T, -1) @ byp.T
    return torch.cat(captured + [x], -1)


def sdpa(q, k, v, causal=False, scale=None):
    s = (q @ k.transpose(-1, -2)) * (scale if scale is not None else 1 / math.sqrt(q.shape[-1]))
    if causal:
        s = s.masked_fill(torch.triu(torch.ones(s.shape[-2], s.shape[-1], dtype=torch.bool), 1), -math.inf)
    return torch.softmax(s, -1) @ v


def mha(q, k, v, heads):
    n, tq, d = q.shape
    hd = d // heads
    split = lambda z: z.reshape(n, z.shape[1], heads, hd).transpose(1, 2)
    return sdpa(split(q), split(k), split(v)).transpose(1, 2).reshape(n, tq, d)


def projector(e):
    T = e.shape[0]
    nw = -(-T // WIN)
    fr = torch.cat([e, e.new_zeros(nw * WIN - T, e.shape[1])]).reshape(nw, WIN, -1)
    q = ln(query)[None].repeat(nw, 1, 1)
    for b in prj:
        h = ln(q + mha(q @ b["sq"].T, q @ b["sk"].T, q @ b["sv"].T, PHEADS) @ b["so"].T)
        c = ln(h + mha(h @ b["cq"].T, fr @ b["ck"].T, fr @ b["cv"].T, PHEADS) @ b["co"].T)
        q = ln(c + F.gelu(c @ b["up"].T) @ b["down"].T)
    return q.reshape(nw * Q, P) @ plin.T


def rope(x, pos):
    half = HD // 2
    inv = 1e4 ** (-(torch.arange(0, half, dtype=torch.float32) * 2.0 / HD))
    ang = pos[:, None].float() * inv[None, :]
    cos, sin = ang.cos()[:, None, :], ang.sin()[:, None, :]
    a, b = x[..., :half], x[..., half:]
    return torch.cat((a * cos - b * sin, b * cos + a * sin), dim=-1)


def rms(x):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + 1e-5)


def decode(x, cache, start):
    T = x.shape[0]
    pos = torch.arange(start, start + T)
    for l, b in enumerate(dec):
        n = rms(x)
        q = rope((n @ b["q"].T).reshape(T, NQ, HD), pos)
        k = rope((n @ b["k"].T).reshape(T, NKV, HD), pos)
        v = (n @ b["v"].T).reshape(T, NKV, HD)
        if start == 0:
            cache[l] = (k, v)
        else:
            cache[l] = (torch.cat([cache[l][0], k]), torch.cat([cache[l][1], v]))
        kk, vv = (t.repeat_interleave(NQ // NKV, 1).transpose(0, 1) for t in cache[l])
        a = sdpa(q.transpose(0, 1), kk, vv, causal=start == 0, scale=0.015625)
        x = x + 0.2 * (a.transpose(0, 1).reshape(T, NQ * HD) @ b["o"].T)
        n = rms(x)
        x = x + 0.2 * ((F.silu(n @ b["gate"].T) * (n @ b["up"].T)) @ b["down"].T)
    return (rms(x[-1:]) @ emb.T) / 8.0


for threads in (1, 4):
    torch.set_num_threads(threads)
    best = [math.inf] * 5
    with torch.no_grad():
        for r in range(runs + 1):
            t0 = time.perf_counter()
            mel = torch.log(mel_spec(audio) + 1e-6)
            frames = mel.shape[1] - mel.shape[1] % 2
            rows = mel[:, :frames].T.reshape(frames // 2, 160)
            t1 = time.perf_counter()
            e = encoder(rows @ inp.T)
            t2 = time.perf_counter()
            a = projector(e)
            t3 = time.perf_counter()
            x = torch.cat([emb[:PROMPT_TEXT // 2], a, emb[:PROMPT_TEXT // 2]]) * 12.0
            cache = [None] * DL
            tok = int(torch.argmax(decode(x, cache, 0)))
            t4 = time.perf_counter()
            p = x.shape[0]
            for s in range(STEPS):
                tok = int(torch.argmax(decode(emb[tok:tok + 1] * 12.0, cache, p + s)))
            t5 = time.perf_counter()
            if r == 0:
                continue
            v = [(t1 - t0) * 1e3, (t2 - t1) * 1e3, (t3 - t2) * 1e3, (t4 - t3) * 1e3, (t5 - t4) * 1e3 / STEPS]
            best = [min(b, x) for b, x in zip(best, v)]
    print(f"threads {threads}: mel {best[0]:.1f} ms, encoder {best[1]:.1f} ms, projector {best[2]:.1f} ms, "
          f"prefill {best[3]:.1f} ms, {best[4]:.2f} ms per step ({STEPS} steps)")
