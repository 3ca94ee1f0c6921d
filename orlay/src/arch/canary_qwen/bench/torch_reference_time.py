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
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../../bench"))
import torch_timing as tt  # noqa: E402

torch, F, rnd = tt.torch, tt.F, tt.rnd
runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
STEPS = int(sys.argv[2]) if len(sys.argv) > 2 else 255
tt.start()

D, HEADS, LAYERS, K, FF, MELS, C = 512, 8, 12, 9, 2048, 128, 256
H = 1024
PROMPT_TEXT = 45

pre = dict(c0=rnd(C, 1, 3, 3), c2=rnd(C, 1, 3, 3), c3=rnd(C, C, 1, 1), c5=rnd(C, 1, 3, 3), c6=rnd(C, C, 1, 1),
           out=rnd(D, C * 16))
enc = [dict(f1a=rnd(FF, D), f1b=rnd(D, FF), q=rnd(D, D), k=rnd(D, D), v=rnd(D, D), o=rnd(D, D), pos=rnd(D, D),
            u=torch.randn(HEADS, D // HEADS) * 0.1, vb=torch.randn(HEADS, D // HEADS) * 0.1, pw1=rnd(2 * D, D),
            dw=rnd(D, 1, K), pw2=rnd(D, D), f2a=rnd(FF, D), f2b=rnd(D, FF)) for _ in range(LAYERS)]
proj = rnd(H, D)
lm = tt.CausalLm(head_dim=64)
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


def run():
    mel, mel_ms = tt.timed(features)
    rows, enc_ms = tt.timed(encoder, mel)
    return (mel_ms, enc_ms) + lm.decode(lm.prompt(rows, 32, PROMPT_TEXT), STEPS)


tt.print_lm_phases(runs, run)
