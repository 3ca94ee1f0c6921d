"""Times a torch model of the benchmark's voxtral shape doing the same work:
log-mel of one 30 s window (torchaudio, 128 bands), the whisper-style
encoder (d 768, 12 layers, 12 heads), the projector stacking 4 frames
(linear, GELU, linear), the prefill of the 380-token prompt and the same
number of greedy decode steps with a key/value cache (hidden 1024, 8 layers,
16 query and 8 key/value heads of 128, intermediate 3072, 32k vocabulary,
untied head), in float32 on 1 and 4 torch threads. Prints the BLAS torch
runs on first.

usage: /usr/bin/python3 torch_reference_time.py [RUNS] [STEPS]
"""
import math
import sys
import time

import torch
import torch.nn.functional as F
import torchaudio

runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
STEPS = int(sys.argv[2]) if len(sys.argv) > 2 else 448
torch.manual_seed(0)
(torch.ones(8, 8) @ torch.ones(8, 8)).sum()
blas = sorted({line.split()[-1] for line in open("/proc/self/maps", encoding="ascii", errors="replace")
               if "blas" in line.lower() and line.split()[-1].startswith("/")})
print(f"torch {torch.__version__}, BLAS: {', '.join(blas) or 'none loaded'}")

D, ENC_L, ENC_H, FFN, MELS, MERGE = 768, 12, 12, 3072, 128, 4
H, DEC_L, NQ, NKV, HD, INTER, VOCAB = 1024, 8, 16, 8, 128, 3072, 32000
CHUNK, N_AUDIO, PROMPT_TEXT = 480000, 375, 5


def rnd(*shape):
    return torch.randn(*shape) * (1.0 / math.sqrt(shape[-1]))


conv0, conv1 = rnd(D, MELS, 3), rnd(D, D, 3)
pos_emb = rnd(1500, D)
enc = [dict(q=rnd(D, D), k=rnd(D, D), v=rnd(D, D), o=rnd(D, D), f1=rnd(FFN, D), f2=rnd(D, FFN)) for _ in range(ENC_L)]
fc1, fc2 = rnd(H, D * MERGE), rnd(H, H)
emb, head = rnd(VOCAB, H), rnd(VOCAB, H)
dec = [dict(q=rnd(NQ * HD, H), k=rnd(NKV * HD, H), v=rnd(NKV * HD, H), o=rnd(H, NQ * HD), gate=rnd(INTER, H),
            up=rnd(INTER, H), down=rnd(H, INTER)) for _ in range(DEC_L)]
mel_spec = torchaudio.transforms.MelSpectrogram(sample_rate=16000, n_fft=400, hop_length=160, n_mels=MELS)
audio = torch.zeros(CHUNK)
audio[:] = torch.randn(CHUNK) * 0.1


def rms(x):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + 1e-6)


def rope(x, pos):
    half = HD // 2
    inv = 1e6 ** (-(torch.arange(0, half, dtype=torch.float32) * 2.0 / HD))
    ang = pos[:, None].float() * inv[None, :]
    cos, sin = ang.cos()[:, None, :], ang.sin()[:, None, :]
    a, b = x[..., :half], x[..., half:]
    return torch.cat((a * cos - b * sin, b * cos + a * sin), dim=-1)


def encoder(mel):
    x = F.gelu(F.conv1d(mel[None, :, :3000], conv0, padding=1))
    x = F.gelu(F.conv1d(x, conv1, stride=2, padding=1))[0].T
    t = x.shape[0]
    x = x + pos_emb[:t]
    for L in enc:
        y = F.layer_norm(x, (D,))
        q, k, v = ((y @ L[n_].T).view(t, ENC_H, -1).transpose(0, 1) for n_ in ("q", "k", "v"))
        a = torch.softmax(q @ k.transpose(1, 2) / math.sqrt(D // ENC_H), -1) @ v
        x = x + a.transpose(0, 1).reshape(t, D) @ L["o"].T
        y = F.layer_norm(x, (D,))
        x = x + F.gelu(y @ L["f1"].T) @ L["f2"].T
    x = F.layer_norm(x, (D,)).reshape(N_AUDIO, MERGE * D)
    return F.gelu(x @ fc1.T) @ fc2.T


def layer(L, x, pos, cache):
    t = x.shape[0]
    y = rms(x)
    q = rope((y @ L["q"].T).view(t, NQ, HD), pos)
    k = rope((y @ L["k"].T).view(t, NKV, HD), pos)
    v = (y @ L["v"].T).view(t, NKV, HD)
    if cache is not None:
        k, v = torch.cat((cache[0], k)), torch.cat((cache[1], v))
    kr, vr = k.repeat_interleave(NQ // NKV, 1), v.repeat_interleave(NQ // NKV, 1)
    s = torch.einsum("thd,shd->hts", q, kr) / math.sqrt(HD)
    if t > 1:
        s = s.masked_fill(torch.triu(torch.ones(t, k.shape[0], dtype=torch.bool), 1), float("-inf"))
    x = x + torch.einsum("hts,shd->thd", s.softmax(-1), vr).reshape(t, NQ * HD) @ L["o"].T
    y = rms(x)
    return x + (F.silu(y @ L["gate"].T) * (y @ L["up"].T)) @ L["down"].T, (k, v)


def decode(audio_emb):
    t = audio_emb.shape[0] + PROMPT_TEXT
    x = emb[torch.randint(0, VOCAB, (t,))]
    x[3:3 + audio_emb.shape[0]] = audio_emb
    caches = []
    t0 = time.perf_counter()
    pos = torch.arange(t)
    for L in dec:
        x, c = layer(L, x, pos, None)
        caches.append(c)
    nxt = int((rms(x[-1]) @ head.T).argmax())
    prefill = time.perf_counter() - t0
    t0 = time.perf_counter()
    for step in range(STEPS - 1):
        x = emb[nxt][None, :]
        pos = torch.tensor([t + step])
        for i, L in enumerate(dec):
            x, caches[i] = layer(L, x, pos, caches[i])
        nxt = int((rms(x[-1]) @ head.T).argmax())
    return prefill, (time.perf_counter() - t0) / (STEPS - 1)


print(f"{'threads':<8}{'mel_ms':>9}{'enc_ms':>9}{'prefill':>9}{'ms/step':>11}")
with torch.no_grad():
    for threads in (1, 4):
        torch.set_num_threads(threads)
        best = [math.inf] * 4
        for r in range(runs + 1):
            t0 = time.perf_counter()
            mel = (mel_spec(audio) + 1e-10).log()
            m = time.perf_counter() - t0
            t0 = time.perf_counter()
            a = encoder(mel)
            e = time.perf_counter() - t0
            p, s = decode(a)
            if r > 0:
                best = [min(b, v * 1e3) for b, v in zip(best, (m, e, p, s))]
        print(f"{threads:<8}{best[0]:>9.1f}{best[1]:>9.1f}{best[2]:>9.1f}{best[3]:>11.2f}")
