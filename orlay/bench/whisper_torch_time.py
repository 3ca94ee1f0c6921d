"""Times whisper's encoder over one 30 s window and one cached decoder step in
torch (float32), at the whisper-tiny and whisper-base shapes with random
weights, on 1 and 8 threads: the reference figures beside orlay_whisper_bench.

usage: /usr/bin/python3 whisper_torch_time.py
Prints torch's version and BLAS, then one line per shape and thread count.
"""
import time

import torch
import torch.nn.functional as F

SHAPES = {"tiny": (384, 6, 4), "base": (512, 8, 6)}
N_VOCAB = 51865


def attention(q, k, v, heads):
    t, d = q.shape
    hd = d // heads
    q = q.view(t, heads, hd).transpose(0, 1)
    k = k.view(-1, heads, hd).transpose(0, 1)
    v = v.view(-1, heads, hd).transpose(0, 1)
    w = torch.softmax((q @ k.transpose(1, 2)) / hd ** 0.5, dim=-1)
    return (w @ v).transpose(0, 1).reshape(t, d)


class Block:
    def __init__(self, d, cross):
        r = lambda *s: torch.randn(*s) * 0.02  # noqa: E731
        self.w = {n: r(d, d) for n in ("q", "k", "v", "o")}
        if cross:
            self.c = {n: r(d, d) for n in ("q", "k", "v", "o")}
        self.fc1, self.fc2 = r(4 * d, d), r(d, 4 * d)

    def ffn(self, x):
        return F.gelu(F.layer_norm(x, x.shape[-1:]) @ self.fc1.T) @ self.fc2.T


def encoder(blocks, conv1, conv2, mel, heads):
    x = F.gelu(F.conv1d(mel, conv1, padding=1))
    x = F.gelu(F.conv1d(x, conv2, stride=2, padding=1))[0].T
    for b in blocks:
        h = F.layer_norm(x, x.shape[-1:])
        x = x + attention(h @ b.w["q"].T, h @ b.w["k"].T, h @ b.w["v"].T, heads) @ b.w["o"].T
        x = x + b.ffn(x)
    return F.layer_norm(x, x.shape[-1:])


def step(blocks, emb, x, self_kv, cross_kv, heads):
    for b, (sk, sv), (ck, cv) in zip(blocks, self_kv, cross_kv):
        h = F.layer_norm(x, x.shape[-1:])
        k = torch.cat([sk, h @ b.w["k"].T])
        v = torch.cat([sv, h @ b.w["v"].T])
        x = x + attention(h @ b.w["q"].T, k, v, heads) @ b.w["o"].T
        h = F.layer_norm(x, x.shape[-1:])
        x = x + attention(h @ b.c["q"].T, ck, cv, heads) @ b.c["o"].T
        x = x + b.ffn(x)
    return F.layer_norm(x, x.shape[-1:]) @ emb.T


def timed(fn, repeat):
    fn()
    start = time.perf_counter()
    for _ in range(repeat):
        fn()
    return (time.perf_counter() - start) / repeat


def main():
    blas = [line for line in torch.__config__.show().splitlines() if "BLAS" in line]
    print(f"torch {torch.__version__}; {blas[0].strip() if blas else 'BLAS unknown'}")
    torch.manual_seed(0)
    with torch.no_grad():
        for name, (d, heads, layers) in SHAPES.items():
            enc = [Block(d, False) for _ in range(layers)]
            dec = [Block(d, True) for _ in range(layers)]
            conv1, conv2 = torch.randn(d, 80, 3) * 0.02, torch.randn(d, d, 3) * 0.02
            emb = torch.randn(N_VOCAB, d) * 0.02
            mel = torch.randn(1, 80, 3000)
            self_kv = [(torch.randn(32, d), torch.randn(32, d)) for _ in range(layers)]
            cross_kv = [(torch.randn(1500, d), torch.randn(1500, d)) for _ in range(layers)]
            x = torch.randn(1, d)
            for threads in (1, 8):
                torch.set_num_threads(threads)
                e = timed(lambda: encoder(enc, conv1, conv2, mel, heads), 3)
                s = timed(lambda: step(dec, emb, x, self_kv, cross_kv, heads), 50)
                print(f"{name} threads={threads}: encoder {e * 1e3:.1f} ms, decoder step {s * 1e6:.0f} us")


if __name__ == "__main__":
    main()
