"""Times a torch model of the benchmark's granite_speech_nar shape doing the
same work in float32: log-mel of 10 s of audio (torchaudio, 80 bands) stacked
in pairs to 160 values, the conformer encoder (hidden 512, 8 heads, 12
blocks, block attention over 200 frames with Shaw relative positions,
depthwise kernel 15 over 1024 channels, the character CTC head and
self-conditioning after block 6, blocks 6 and 12 captured, the BPE head of
4096 classes), the pooled CTC draft, the projector (2 cross-attention layers
of 1024, 16 heads, windows of 15 frames, downsample 5) and one bidirectional
decoder pass (hidden 1024, 8 layers, 16 query and 8 key/value heads of 64,
intermediate 3072, 32k vocabulary) over the audio tokens and an interleaved
draft, on 1 and 4 torch threads. Prints the BLAS torch runs on first.

usage: /usr/bin/python3 torch_reference_time.py [RUNS]
"""
import math
import sys
import time

import torch
import torch.nn.functional as F
import torchaudio

runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
torch.manual_seed(0)
(torch.ones(8, 8) @ torch.ones(8, 8)).sum()
blas = sorted({line.split()[-1] for line in open("/proc/self/maps", encoding="ascii", errors="replace")
               if "blas" in line.lower() and line.split()[-1].startswith("/")})
print(f"torch {torch.__version__}, BLAS: {', '.join(blas) or 'none loaded'}")

EH, EL, EHEADS, CTX, MAXPOS, K, CONV, FF, CLASSES, BPE, POOL = 512, 12, 8, 200, 512, 15, 1024, 2048, 348, 4096, 4
P, PL, PHEADS, PI, WIN, R = 1024, 2, 16, 4096, 15, 5
H, DL, NQ, NKV, HD, INTER, VOCAB = 1024, 8, 16, 8, 64, 3072, 32000


def rnd(*shape):
    return torch.randn(*shape) * (1.0 / math.sqrt(shape[-1]))


enc = [dict(f1u=rnd(FF, EH), f1d=rnd(EH, FF), q=rnd(EH, EH), kv=rnd(2 * EH, EH), o=rnd(EH, EH),
            rel=rnd(2 * MAXPOS + 1, EH // EHEADS), pw1=rnd(2 * CONV, EH), dw=rnd(CONV, 1, K), pw2=rnd(EH, CONV),
            f2u=rnd(FF, EH), f2d=rnd(EH, FF)) for _ in range(EL)]
inp, ctc, byp, bpe = rnd(EH, 160), rnd(CLASSES, EH), rnd(EH, CLASSES), rnd(BPE, EH)
lproj, query, wpos = rnd(P, 2 * EH), rnd(WIN // R, P), rnd(WIN, P)
prj = [dict(q=rnd(P, P), k=rnd(P, P), v=rnd(P, P), o=rnd(P, P), fc1=rnd(PI, P), fc2=rnd(P, PI)) for _ in range(PL)]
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
    blank = None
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
        if j + 1 == EL // 2:
            p = torch.softmax(x @ ctc.T, -1)
            blank = p[:, 0]
            x = x + p @ byp.T
            captured.append(x)
    captured.append(x)
    return torch.cat(captured, -1), 1 - blank, x @ bpe.T


def draft(importance, logits):
    out, prev = [], None
    for k in range(0, logits.shape[0], POOL):
        w = importance[k:k + POOL]
        label = int(torch.argmax((w[:, None] / w.sum() * logits[k:k + POOL]).sum(0)))
        if label != 0 and label != prev:
            out.append(label - 1)
        prev = label
    return out


def mha(q, k, v, heads):
    n, tq, d = q.shape
    hd = d // heads
    split = lambda z: z.reshape(n, z.shape[1], heads, hd).transpose(1, 2)
    s = split(q) @ split(k).transpose(-1, -2) / math.sqrt(hd)
    return (torch.softmax(s, -1) @ split(v)).transpose(1, 2).reshape(n, tq, d)


def projector(e):
    T = e.shape[0]
    nw = -(-T // WIN)
    y = F.gelu(torch.cat([ln(e[:, :EH]), ln(e[:, EH:])], -1) @ lproj.T, approximate="tanh")
    y = torch.cat([y, y.new_zeros(nw * WIN - T, P)]).reshape(nw, WIN, P)
    src = y + wpos
    x = y.reshape(nw, WIN // R, R, P).mean(2) + query
    for b in prj:
        a = ln(x)
        x = x + mha(a @ b["q"].T, src @ b["k"].T, src @ b["v"].T, PHEADS) @ b["o"].T
        x = x + F.silu(ln(x) @ b["fc1"].T) @ b["fc2"].T
    return ln(x.reshape(-1, P)) @ plin.T


def rope(x, pos):
    half = HD // 2
    inv = 1e4 ** (-(torch.arange(0, half, dtype=torch.float32) * 2.0 / HD))
    ang = pos[:, None].float() * inv[None, :]
    cos, sin = ang.cos()[:, None, :], ang.sin()[:, None, :]
    a, b = x[..., :half], x[..., half:]
    return torch.cat((a * cos - b * sin, b * cos + a * sin), dim=-1)


def rms(x):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + 1e-5)


def decoder(x, n_text):
    T = x.shape[0]
    pos = torch.arange(T)
    for b in dec:
        n = rms(x)
        q = rope((n @ b["q"].T).reshape(T, NQ, HD), pos).transpose(0, 1)
        k = rope((n @ b["k"].T).reshape(T, NKV, HD), pos).repeat_interleave(NQ // NKV, 1).transpose(0, 1)
        v = (n @ b["v"].T).reshape(T, NKV, HD).repeat_interleave(NQ // NKV, 1).transpose(0, 1)
        a = torch.softmax(q @ k.transpose(-1, -2) * 0.015625, -1) @ v
        x = x + 0.2 * (a.transpose(0, 1).reshape(T, NQ * HD) @ b["o"].T)
        n = rms(x)
        x = x + 0.2 * ((F.silu(n @ b["gate"].T) * (n @ b["up"].T)) @ b["down"].T)
    return (rms(x[-n_text:]) @ emb.T) / 8.0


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
            cat, importance, logits = encoder(rows @ inp.T)
            t2 = time.perf_counter()
            ids = draft(importance, logits)
            t3 = time.perf_counter()
            a = projector(cat)[:cat.shape[0] // R]
            t4 = time.perf_counter()
            text = [0]
            for d in ids:
                text += [d, 0]
            text += [0] * max(0, 8 - len(text))
            x = torch.cat([a, emb[torch.tensor(text)]]) * 12.0
            decoder(x, len(text)).argmax(-1)
            t5 = time.perf_counter()
            if r == 0:
                continue
            v = [(t1 - t0) * 1e3, (t2 - t1) * 1e3, (t3 - t2) * 1e3, (t4 - t3) * 1e3, (t5 - t4) * 1e3]
            best = [min(b, x) for b, x in zip(best, v)]
    print(f"threads {threads}: mel {best[0]:.1f} ms, encoder {best[1]:.1f} ms, draft {best[2]:.2f} ms, "
          f"projector {best[3]:.1f} ms, decoder {best[4]:.1f} ms ({len(ids)} draft ids, {x.shape[0]} positions)")
