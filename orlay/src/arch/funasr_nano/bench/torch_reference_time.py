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
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../../bench"))
import torch_timing as tt  # noqa: E402

import torchaudio.compliance.kaldi as kaldi  # noqa: E402

torch, F, rnd = tt.torch, tt.F, tt.rnd
runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
STEPS = int(sys.argv[2]) if len(sys.argv) > 2 else 255
tt.start()

D, HEADS, BLOCKS, TP, K, FF, MELS, LFR_M, LFR_N = 512, 4, 30, 10, 11, 2048, 80, 7, 6
L, AD_BLOCKS, AD_HEADS = 1024, 2, 8
PROMPT_TEXT = 90


def sanm(d_in):
    return dict(qkv=rnd(3 * D, d_in), out=rnd(D, D), fsmn=rnd(D, 1, K), f1=rnd(FF, D), f2=rnd(D, FF))


enc = [sanm(MELS * LFR_M)] + [sanm(D) for _ in range(BLOCKS - 1 + TP)]
lin1, lin2 = rnd(2048, D), rnd(L, 2048)
ad = [dict(q=rnd(L, L), k=rnd(L, L), v=rnd(L, L), o=rnd(L, L), f1=rnd(2048, L), f2=rnd(L, 2048))
      for _ in range(AD_BLOCKS)]
lm = tt.CausalLm()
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


def run():
    feats, fbank_ms = tt.timed(features)
    rows, enc_ms = tt.timed(lambda: adaptor(encoder(feats)))
    n_audio = (feats.shape[0] - 1) // 8 + 1
    return (fbank_ms, enc_ms) + lm.decode(lm.prompt(rows[:n_audio], 60, PROMPT_TEXT), STEPS)


tt.print_lm_phases(runs, run, ("fbank_ms", "enc_ms", "prefill", "ms/step"))
