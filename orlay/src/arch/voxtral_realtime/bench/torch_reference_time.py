"""The benchmark's work in torch (float32), for comparison: a 10 s offline
run (log-mel, causal stem and sliding-window encoder over the padded clip,
projector, prefill of the 63-token prompt, greedy decode steps with a
key/value cache) and a 60 s stream in 250 ms steps (log-mel of the new
audio, stem and encoder over the new frames against cached keys and values
of the window, one decoder step per new audio token), on 1 and 4 torch
threads, with the BLAS it runs on.

usage: OPENBLAS_NUM_THREADS=N torch_reference_time.py [RUNS] [N]
(OpenBLAS keeps its own thread count: give it the same N as torch.)
"""
import math
import os
import sys
import time

import torch
import torchaudio

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../../testing/refkit"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../../bench"))
from orlay_refkit import blas_report  # noqa: E402
import torch_timing as tt  # noqa: E402

F = torch.nn.functional
D, ENC_LAYERS, ENC_HEADS, ENC_FFN, MELS, WINDOW, DS = 640, 12, 10, 2560, 128, 750, 4
H, DEC_LAYERS, NQ, NKV, HD, INTER, VOCAB = 1024, 8, 16, 8, 128, 3072, 32000
HOP, S = 160, 1280


def rand(*shape):
    return torch.randn(*shape) / math.sqrt(shape[-1])


class Weights:
    def __init__(self):
        self.conv0 = rand(D, MELS, 3)
        self.conv1 = rand(D, D, 3)
        self.enc = [{k: rand(*s) for k, s in {"q": (D, D), "k": (D, D), "v": (D, D), "o": (D, D), "gate": (ENC_FFN, D),
                                               "up": (ENC_FFN, D), "down": (D, ENC_FFN)}.items()}
                    for _ in range(ENC_LAYERS)]
        self.p1, self.p2 = rand(H, D * DS), rand(H, H)
        self.emb = rand(VOCAB, H)
        self.dec = [{k: rand(*s) for k, s in {"q": (NQ * HD, H), "k": (NKV * HD, H), "v": (NKV * HD, H),
                                               "o": (H, NQ * HD), "gate": (INTER, H), "up": (INTER, H),
                                               "down": (H, INTER)}.items()} for _ in range(DEC_LAYERS)]


def rms(x):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + 1e-5)


def mel(pcm):
    power = torchaudio.transforms.MelSpectrogram(16000, n_fft=400, hop_length=HOP, n_mels=MELS)(pcm)
    return power.clamp(min=1e-10).log10()


def encoder_frames(w, x, k_cache, v_cache):
    """x [T, D] new stem frames; caches per layer of earlier keys/values (kept to the window)."""
    t = x.shape[0]
    hd = D // ENC_HEADS
    for i, b in enumerate(w.enc):
        h = rms(x)
        q = (h @ b["q"].T).view(t, ENC_HEADS, hd).transpose(0, 1)
        k = (h @ b["k"].T).view(t, ENC_HEADS, hd).transpose(0, 1)
        v = (h @ b["v"].T).view(t, ENC_HEADS, hd).transpose(0, 1)
        k_all = torch.cat([k_cache[i], k], 1)[:, -(WINDOW + t):]
        v_all = torch.cat([v_cache[i], v], 1)[:, -(WINDOW + t):]
        k_cache[i], v_cache[i] = k_all[:, -WINDOW:], v_all[:, -WINDOW:]
        n = k_all.shape[1]
        qi = torch.arange(t)[:, None] + (n - t)
        ki = torch.arange(n)[None, :]
        mask = (qi - ki < 0) | (qi - ki >= WINDOW)
        s = (q @ k_all.transpose(1, 2) / math.sqrt(hd)).masked_fill(mask, float("-inf"))
        x = x + (s.softmax(-1) @ v_all).transpose(0, 1).reshape(t, D) @ b["o"].T
        f = rms(x)
        x = x + (F.silu(f @ b["gate"].T) * (f @ b["up"].T)) @ b["down"].T
    x = rms(x)
    tokens = x.shape[0] // DS
    return F.gelu(x[: tokens * DS].reshape(tokens, DS * D) @ w.p1.T) @ w.p2.T


def stem(w, m):
    x = F.gelu(F.conv1d(F.pad(m.unsqueeze(0), (2, 0)), w.conv0))
    return F.gelu(F.conv1d(F.pad(x, (1, 0)), w.conv1, stride=2))[0].T


def decoder(w, x, kc, vc):
    """x [T, H] inputs at the next T positions; kc, vc per layer."""
    t = x.shape[0]
    for i, b in enumerate(w.dec):
        h = rms(x)
        q = (h @ b["q"].T).view(t, NQ, HD).transpose(0, 1)
        k = (h @ b["k"].T).view(t, NKV, HD).transpose(0, 1).repeat_interleave(NQ // NKV, 0)
        v = (h @ b["v"].T).view(t, NKV, HD).transpose(0, 1).repeat_interleave(NQ // NKV, 0)
        kc[i] = torch.cat([kc[i], k], 1)
        vc[i] = torch.cat([vc[i], v], 1)
        s = q @ kc[i].transpose(1, 2) / math.sqrt(HD)
        if t > 1:
            s = s.masked_fill(torch.triu(torch.ones(t, t, dtype=torch.bool), 1), float("-inf"))
        x = x + (s.softmax(-1) @ vc[i]).transpose(0, 1).reshape(t, NQ * HD) @ b["o"].T
        f = rms(x)
        x = x + (F.silu(f @ b["gate"].T) * (f @ b["up"].T)) @ b["down"].T
    return rms(x[-1]) @ w.emb.T


def empty(layers, heads, hd):
    return [torch.zeros(heads, 0, hd) for _ in range(layers)]


def offline(w, pcm):
    times = {}
    t0 = time.perf_counter()
    padded = torch.cat([torch.zeros(32 * S), pcm, torch.zeros((-pcm.numel()) % S + 41 * S)])
    m = mel(padded)
    t1 = time.perf_counter()
    audio = encoder_frames(w, stem(w, m), empty(ENC_LAYERS, ENC_HEADS, D // ENC_HEADS),
                           empty(ENC_LAYERS, ENC_HEADS, D // ENC_HEADS))
    t2 = time.perf_counter()
    kc, vc = empty(DEC_LAYERS, NQ, HD), empty(DEC_LAYERS, NQ, HD)
    ids = torch.full((63,), 32)
    nxt = int(decoder(w, w.emb[ids] + audio[:63], kc, vc).argmax())
    t3 = time.perf_counter()
    steps = 0
    for pos in range(63, audio.shape[0]):
        nxt = int(decoder(w, (w.emb[nxt] + audio[pos]).unsqueeze(0), kc, vc).argmax())
        steps += 1
    t4 = time.perf_counter()
    times.update(mel=t1 - t0, enc=t2 - t1, prefill=t3 - t2, step=(t4 - t3) / max(1, steps))
    return times, steps


def stream(w, pcm):
    kc_e, vc_e = empty(ENC_LAYERS, ENC_HEADS, D // ENC_HEADS), empty(ENC_LAYERS, ENC_HEADS, D // ENC_HEADS)
    kc, vc = empty(DEC_LAYERS, NQ, HD), empty(DEC_LAYERS, NQ, HD)
    total = {"mel": 0.0, "enc": 0.0, "dec": 0.0}
    pending = []
    steps = 0
    nxt = 32
    pos = 0
    for at in range(0, pcm.numel(), 4000):
        t0 = time.perf_counter()
        m = mel(pcm[max(0, at - 4 * HOP): at + 4000])[:, 4 if at else 0:]
        m = m[:, : (m.shape[1] // (2 * DS)) * 2 * DS]
        t1 = time.perf_counter()
        if m.shape[1] > 0:
            pending.extend(encoder_frames(w, stem(w, m), kc_e, vc_e))
        t2 = time.perf_counter()
        while pending:
            nxt = int(decoder(w, (w.emb[nxt] + pending.pop(0)).unsqueeze(0), kc, vc).argmax())
            pos += 1
            if kc[0].shape[1] > 2048:
                kc = [k[:, -2048:] for k in kc]
                vc = [v[:, -2048:] for v in vc]
        t3 = time.perf_counter()
        total["mel"] += t1 - t0
        total["enc"] += t2 - t1
        total["dec"] += t3 - t2
        steps += 1
    return {k: v / steps for k, v in total.items()}


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 1
    torch.manual_seed(0)
    print(f"reference: {blas_report()}")
    w = Weights()
    with torch.no_grad():
        clip = torch.randn(160000) * 0.1
        long = torch.randn(960000) * 0.1
        for threads in ([int(sys.argv[2])] if len(sys.argv) > 2 else tt.thread_counts()):
            torch.set_num_threads(threads)
            best = None
            for _ in range(runs):
                times, steps = offline(w, clip)
                best = times if best is None else {k: min(best[k], times[k]) for k in times}
            print(f"offline threads {threads}: mel {best['mel'] * 1e3:.1f} ms, encoder {best['enc'] * 1e3:.1f} ms, "
                  f"prefill {best['prefill'] * 1e3:.1f} ms, {best['step'] * 1e3:.2f} ms/step ({steps} steps)")
            s = stream(w, long)
            print(f"stream threads {threads}: per 250 ms step mel {s['mel'] * 1e3:.2f} ms, stem+encoder "
                  f"{s['enc'] * 1e3:.2f} ms, decoder {s['dec'] * 1e3:.2f} ms")
            label = tt.threads_label(threads)
            for name, key in (("mel_ms", "mel"), ("enc_ms", "enc"), ("prefill_ms", "prefill"), ("ms/pass", "step")):
                tt.figure(label + ", 0 drafts", name, best[key] * 1e3)
            for name, key in (("mel", "mel"), ("decoder", "dec")):
                tt.figure(label, name, s[key] * 1e3)
            tt.figure(label, "total", sum(s.values()) * 1e3)
            sys.stdout.flush()


if __name__ == "__main__":
    main()
