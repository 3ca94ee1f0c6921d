"""Times a torch model of the benchmark's funasr_nano shape doing the same
work: the Kaldi filterbank of 10 s (torchaudio, 80 bands) with LFR stacking
7 / 6, the SAN-M encoder (d 512, 4 heads, 30 + 10 tp layers, FSMN kernel
11, feed-forward 2048), the adaptor (2 linear layers, 2 blocks to 1024),
the prefill of the chat prompt with the audio rows, and the same number of
greedy decode steps with a key/value cache (hidden 1024, 8 layers, 16 query
and 8 key/value heads of 128, intermediate 3072, 32k vocabulary), in
float32 on 1 and 4 torch threads. Prints the BLAS torch runs on first.

usage: /usr/bin/python3 torch_reference_time.py [RUNS] [STEPS]
"""
import math
import sys
import time

import torch
import torch.nn.functional as F
import torchaudio.compliance.kaldi as kaldi

runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
STEPS = int(sys.argv[2]) if len(sys.argv) > 2 else 255
torch.manual_seed(0)
(torch.ones(8, 8) @ torch.ones(8, 8)).sum()
blas = sorted({line.split()[-1] for line in open("/proc/self/maps", encoding="ascii", errors="replace")
               if "blas" in line.lower() and line.split()[-1].startswith("/")})
print(f"torch {torch.__version__}, BLAS: {', '.join(blas) or 'none loaded'}")

D, HEADS, BLOCKS, TP, K, FF, MELS, LFR_M, LFR_N = 512, 4, 30, 10, 11, 2048, 80, 7, 6
L, AD_BLOCKS, AD_HEADS = 1024, 2, 8
H, DEC_L, NQ, NKV, HD, INTER, VOCAB = 1024, 8, 16, 8, 128, 3072, 32000
PROMPT_TEXT = 90


def rnd(*shape):
    return torch.randn(*shape) * (1.0 / math.sqrt(shape[-1]))


def sanm(d_in):
    return dict(qkv=rnd(3 * D, d_in), out=rnd(D, D), fsmn=rnd(D, 1, K), f1=rnd(FF, D), f2=rnd(D, FF))


enc = [sanm(MELS * LFR_M)] + [sanm(D) for _ in range(BLOCKS - 1 + TP)]
lin1, lin2 = rnd(2048, D), rnd(L, 2048)
ad = [dict(q=rnd(L, L), k=rnd(L, L), v=rnd(L, L), o=rnd(L, L), f1=rnd(2048, L), f2=rnd(L, 2048))
      for _ in range(AD_BLOCKS)]
emb = rnd(VOCAB, H)
dec = [dict(q=rnd(NQ * HD, H), k=rnd(NKV * HD, H), v=rnd(NKV * HD, H), o=rnd(H, NQ * HD), gate=rnd(INTER, H),
            up=rnd(INTER, H), down=rnd(H, INTER)) for _ in range(DEC_L)]
audio = torch.randn(160000) * 0.1


def features():
    fb = kaldi.fbank(audio[None] * 32768.0, num_mel_bins=MELS, frame_length=25.0, frame_shift=10.0, dither=0.0,
                     window_type="hamming", sample_frequency=16000.0)
    frames = fb.shape[0]
    rows = -(-frames // LFR_N)
    left = (LFR_M - 1) // 2
    idx = torch.tensor([[min(max(o * LFR_N + j - left, 0), frames - 1) for j in range(LFR_M)] for o in range(rows)])
    return fb[idx].reshape(rows, MELS * LFR_M)


def encoder(x):
    hd = D // HEADS
    x = x * math.sqrt(D)
    for i, w in enumerate(enc):
        y = F.layer_norm(x, (x.shape[-1],))
        q, k, v = (y @ w["qkv"].T).split(D, dim=-1)
        mem = F.conv1d(F.pad(v.T[None], ((K - 1) // 2, (K - 1) // 2)), w["fsmn"], groups=D)[0].T + v
        qh, kh, vh = (m.reshape(-1, HEADS, hd).transpose(0, 1) for m in (q, k, v))
        a = F.scaled_dot_product_attention(qh, kh, vh) if hasattr(F, "scaled_dot_product_attention") else \
            torch.softmax(qh @ kh.transpose(1, 2) / math.sqrt(hd), -1) @ vh
        a = a.transpose(0, 1).reshape(-1, D) @ w["out"].T + mem
        x = a if i == 0 else x + a
        x = x + F.relu(F.layer_norm(x, (D,)) @ w["f1"].T) @ w["f2"].T
        if i == BLOCKS - 1:
            x = F.layer_norm(x, (D,))
    return F.layer_norm(x, (D,))


def adaptor(x):
    y = F.relu(x @ lin1.T) @ lin2.T
    dh = L // AD_HEADS
    for w in ad:
        a = F.layer_norm(y, (L,))
        qh, kh, vh = ((a @ w[n].T).reshape(-1, AD_HEADS, dh).transpose(0, 1) for n in ("q", "k", "v"))
        att = torch.softmax(qh @ kh.transpose(1, 2) / math.sqrt(dh), -1) @ vh
        y = y + att.transpose(0, 1).reshape(-1, L) @ w["o"].T
        y = y + F.relu(F.layer_norm(y, (L,)) @ w["f1"].T) @ w["f2"].T
    return y


def rms(x):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + 1e-6)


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
            feats = features()
            t1 = time.perf_counter()
            audio_rows = adaptor(encoder(feats))
            n_audio = (feats.shape[0] - 1) // 8 + 1
            t2 = time.perf_counter()
            ids = torch.randint(0, VOCAB, (PROMPT_TEXT + n_audio,))
            x = emb[ids].clone()
            x[60:60 + n_audio] = audio_rows[:n_audio]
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
    print(f"threads {threads}: fbank {best[0]:.1f} ms, encoder + adaptor {best[1]:.1f} ms, prefill {best[2]:.1f} ms, "
          f"{best[3]:.2f} ms/step")
