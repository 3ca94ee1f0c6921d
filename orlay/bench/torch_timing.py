"""What the families' torch timing scripts share: the line naming torch and
its BLAS, random weights, best-of-runs timing, the whisper-style audio
encoder, the block-attention conformer block of the granite encoders, and
the causal-LM decoder (grouped-query attention with rotary positions and a
key/value cache, SwiGLU) the audio-language families decode with. Float32,
random weights: only the time matters.

A script beside a family's benchmark imports it by path:

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../../bench"))
    import torch_timing as tt  # noqa: E402
"""
import functools
import math
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../testing/refkit"))
from orlay_refkit import blas_name, need  # noqa: E402

torch = need("torch")
F = torch.nn.functional


def start(seed=0):
    """Seeds torch and prints its version and the BLAS it multiplies with
    (after a first product, which maps the library)."""
    torch.manual_seed(seed)
    (torch.ones(8, 8) @ torch.ones(8, 8)).sum()
    print(f"torch {torch.__version__}, BLAS: {blas_name()}")


def rnd(*shape):
    """Random weights scaled by the fan-in (the last dimension)."""
    return torch.randn(*shape) * (1.0 / math.sqrt(shape[-1]))


def timed(fn, *args):
    """(fn(*args), milliseconds it took)."""
    t0 = time.perf_counter()
    out = fn(*args)
    return out, (time.perf_counter() - t0) * 1e3


def best_of(runs, run):
    """The least of each figure run() returns, over `runs` calls after one
    warm-up call (infinity where runs is 0)."""
    best = [math.inf] * len(run())
    for _ in range(runs):
        best = [min(b, f) for b, f in zip(best, run())]
    return best


def best_and_median(fn, repeats):
    """The best and the median milliseconds of `repeats` calls of fn()."""
    times = sorted(timed(fn)[1] for _ in range(repeats))
    return times[0], times[len(times) // 2]


def thread_counts():
    """The torch thread counts to time: QL_TORCH_THREADS (comma-separated;
    the goal run asks for 1) or 1 and 4."""
    return [int(n) for n in os.environ.get("QL_TORCH_THREADS", "1,4").split(",") if n.strip()]


def threads_label(threads):
    return f"{threads} thread{'s' if threads != 1 else ''}"


def figure(case, name, ms):
    """The line the goal table sets beside orlay's figure `name` of the same
    case: `case` is the label of orlay's row ("Encoder, 1 thread", "F16, 1
    thread"), `name` a column or counter of that row, or "time" for a Google
    Benchmark case's own time."""
    print(f"torch: {case}: {name} {ms:.4f} ms")


def run_figures(case, threads, phases, names):
    """Each phase's best (`phases`: name -> milliseconds of each run) beside
    the benchmark's counter `names[phase]` of `case` on `threads`, and the
    best sum of a run beside the case's own time."""
    label = f"{case}, {threads_label(threads)}"
    for phase, times in phases.items():
        figure(label, names[phase], min(times))
    figure(label, "time", min(map(sum, zip(*phases.values()))))


def per_thread_count(runs, run, report):
    """On each of thread_counts() torch threads, without gradients:
    report(threads, the least figures of run() over `runs` runs after a
    warm-up)."""
    with torch.no_grad():
        for threads in thread_counts():
            torch.set_num_threads(threads)
            report(threads, best_of(runs, run))


def print_lm_phases(runs, run, columns=("mel_ms", "enc_ms", "prefill", "ms/step")):
    """The table of an audio-language run: run() gives the milliseconds of
    the log-mel, the encoder, the prefill and one decode step, each also a
    figure beside the F16 row's `columns` of the family's own table."""
    print(f"{'threads':<8}{columns[0]:>9}{columns[1]:>11}{columns[2]:>9}{columns[3]:>11}")

    def report(threads, best):
        print(f"{threads:<8}{best[0]:>9.1f}{best[1]:>11.1f}{best[2]:>9.1f}{best[3]:>11.2f}")
        for name, ms in zip(columns, best):
            figure(f"F16, {threads_label(threads)}", name, ms)

    per_thread_count(runs, run, report)


def whisper_log_mel(mels):
    """Natural-log mel power of 25 ms windows every 10 ms at 16 kHz
    (torchaudio)."""
    spec = need("torchaudio").transforms.MelSpectrogram(sample_rate=16000, n_fft=400, hop_length=160, n_mels=mels)
    return lambda audio: (spec(audio) + 1e-10).log()


class PreNormEncoder:
    """Transformer blocks of the whisper kind: layer norm, multi-head
    attention, layer norm, GELU feed-forward, each with its residual; the
    output layer-normed."""

    def __init__(self, d, layers, heads, ffn):
        self.d, self.heads = d, heads
        self.blocks = [dict(q=rnd(d, d), k=rnd(d, d), v=rnd(d, d), o=rnd(d, d), f1=rnd(ffn, d), f2=rnd(d, ffn))
                       for _ in range(layers)]

    def __call__(self, x):
        t, d = x.shape[0], self.d
        for b in self.blocks:
            y = F.layer_norm(x, (d,))
            q, k, v = ((y @ b[n].T).view(t, self.heads, -1).transpose(0, 1) for n in ("q", "k", "v"))
            a = torch.softmax(q @ k.transpose(1, 2) / math.sqrt(d // self.heads), -1) @ v
            x = x + a.transpose(0, 1).reshape(t, d) @ b["o"].T
            y = F.layer_norm(x, (d,))
            x = x + F.gelu(y @ b["f1"].T) @ b["f2"].T
        return F.layer_norm(x, (d,))


class WhisperEncoder(PreNormEncoder):
    """Whisper's encoder: two GELU convolutions (the second of stride 2) over
    the first 3000 mel frames, learned positions, then the blocks."""

    def __init__(self, d, layers, heads, ffn, mels):
        super().__init__(d, layers, heads, ffn)
        self.conv0, self.conv1, self.positions = rnd(d, mels, 3), rnd(d, d, 3), rnd(1500, d)

    def __call__(self, mel):
        x = F.gelu(F.conv1d(mel[None, :, :3000], self.conv0, padding=1))
        x = F.gelu(F.conv1d(x, self.conv1, stride=2, padding=1))[0].T
        return super().__call__(x + self.positions[:x.shape[0]])


def granite_block_weights(hidden, heads, max_pos, conv, kernel, ffn):
    """The weights of one block of granite_conformer_block, with the model's
    biases, layer-norm weights and batch-norm statistics."""
    b = dict(f1u=rnd(ffn, hidden), f1d=rnd(hidden, ffn), q=rnd(hidden, hidden), kv=rnd(2 * hidden, hidden),
             o=rnd(hidden, hidden), rel=rnd(2 * max_pos + 1, hidden // heads), pw1=rnd(2 * conv, hidden),
             dw=rnd(conv, 1, kernel), pw2=rnd(hidden, conv), f2u=rnd(ffn, hidden), f2d=rnd(hidden, ffn))
    for name, size in dict(f1u=ffn, f1d=hidden, o=hidden, pw1=2 * conv, pw2=hidden, f2u=ffn, f2d=hidden).items():
        b[name + ".b"] = rnd(size)
    for name in ("ff1", "attn", "conv", "ff2", "out"):
        b[name + ".lw"], b[name + ".lb"] = rnd(hidden) + 1.0, rnd(hidden)
    b["bn.w"], b["bn.b"], b["bn.mean"], b["bn.var"] = rnd(conv) + 1.0, rnd(conv), rnd(conv), torch.rand(conv) + 0.5
    return b


def granite_conformer_block(x, b, heads, context, max_pos):
    """One conformer block of the granite encoders: half feed-forward,
    attention within blocks of `context` frames with Shaw relative positions,
    the GLU convolution module, half feed-forward, layer norm."""
    T, hidden = x.shape
    hd = hidden // heads
    conv = b["dw"].shape[0]
    ln = lambda z, name: F.layer_norm(z, (hidden,), b[name + ".lw"], b[name + ".lb"])  # noqa: E731
    lin = lambda z, name: F.linear(z, b[name], b[name + ".b"])  # noqa: E731
    x = x + 0.5 * lin(F.silu(lin(ln(x, "ff1"), "f1u")), "f1d")
    n = ln(x, "attn")
    nb = -(-T // context)
    n = torch.cat([n, n.new_zeros(nb * context - T, hidden)])
    q = (n @ b["q"].T).reshape(nb, context, heads, hd).transpose(1, 2)
    kv = n @ b["kv"].T
    k = kv[:, :hidden].reshape(nb, context, heads, hd).transpose(1, 2)
    v = kv[:, hidden:].reshape(nb, context, heads, hd).transpose(1, 2)
    i = torch.arange(context)[:, None]
    j = torch.arange(context)[None, :]
    E = b["rel"][max_pos + i - j]
    s = (q @ k.transpose(-1, -2) + torch.einsum("bhid,ijd->bhij", q, E)) / math.sqrt(hd)
    s = s.masked_fill(~(torch.arange(nb * context).reshape(nb, 1, 1, context) < T), -math.inf)
    a = (torch.softmax(s, -1) @ v).transpose(1, 2).reshape(nb * context, hidden)[:T]
    x = x + lin(a, "o")
    h = lin(ln(x, "conv"), "pw1")
    h = h[:, :conv] * torch.sigmoid(h[:, conv:])
    h = F.conv1d(h.T[None], b["dw"], padding=b["dw"].shape[-1] // 2, groups=conv)
    h = F.batch_norm(h, b["bn.mean"], b["bn.var"], b["bn.w"], b["bn.b"])[0].T
    x = x + lin(F.silu(h), "pw2")
    x = x + 0.5 * lin(F.silu(lin(ln(x, "ff2"), "f2u")), "f2d")
    return ln(x, "out")


def multi_head(q, k, v, heads):
    """Attention of batched rows: q [n, tq, d] over k, v [n, tk, d] in
    `heads` heads."""
    n, tq, d = q.shape
    hd = d // heads
    split = lambda z: z.reshape(n, z.shape[1], heads, hd).transpose(1, 2)  # noqa: E731
    s = split(q) @ split(k).transpose(-1, -2) / math.sqrt(hd)
    return (torch.softmax(s, -1) @ split(v)).transpose(1, 2).reshape(n, tq, d)


def granite_features(audio):
    """The granite encoders' input: log-mel (torchaudio, 80 bands, 512-point
    FFT of 25 ms windows every 10 ms) with frames stacked in pairs."""
    mel = torch.log(_granite_mel_spec()(audio) + 1e-6)
    frames = mel.shape[1] - mel.shape[1] % 2
    return mel[:, :frames].T.reshape(frames // 2, 160)


@functools.lru_cache(maxsize=None)
def _granite_mel_spec():
    return need("torchaudio").transforms.MelSpectrogram(sample_rate=16000, n_fft=512, win_length=400, hop_length=160,
                                                        n_mels=80)


class CausalLm:
    """A decoder of pre-norm blocks: RMS norm, grouped-query attention with
    rotary positions (the halves rotated) over a key/value cache, RMS norm,
    SwiGLU; greedy over `vocab` rows. `qk_norm` RMS-normalises each head's
    queries and keys; `tied` reads the logits off the embedding; granite's
    multipliers: `residual` on each block's branches, `attention_scale` (1 /
    sqrt(head_dim) when None), `logit_scale`, `embed_scale` on the embedded
    tokens."""

    def __init__(self, hidden=1024, layers=8, q_heads=16, kv_heads=8, head_dim=128, inter=3072, vocab=32000,
                 qk_norm=True, tied=True, theta=1e6, eps=1e-6, residual=1.0, attention_scale=None, logit_scale=1.0,
                 embed_scale=1.0):
        self.q_heads, self.kv_heads, self.head_dim = q_heads, kv_heads, head_dim
        self.qk_norm, self.theta, self.eps = qk_norm, theta, eps
        self.residual, self.logit_scale, self.embed_scale = residual, logit_scale, embed_scale
        self.attention_scale = attention_scale if attention_scale is not None else 1 / math.sqrt(head_dim)
        self.emb = rnd(vocab, hidden)
        self.head = self.emb if tied else rnd(vocab, hidden)
        self.blocks = [dict(q=rnd(q_heads * head_dim, hidden), k=rnd(kv_heads * head_dim, hidden),
                            v=rnd(kv_heads * head_dim, hidden), o=rnd(hidden, q_heads * head_dim),
                            gate=rnd(inter, hidden), up=rnd(inter, hidden), down=rnd(hidden, inter))
                       for _ in range(layers)]

    def rms(self, x):
        return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + self.eps)

    def rope(self, x, pos):
        half = self.head_dim // 2
        inv = self.theta ** (-(torch.arange(0, half, dtype=torch.float32) * 2.0 / self.head_dim))
        ang = pos[:, None].float() * inv[None, :]
        cos, sin = ang.cos()[:, None, :], ang.sin()[:, None, :]
        a, b = x[..., :half], x[..., half:]
        return torch.cat((a * cos - b * sin, b * cos + a * sin), dim=-1)

    def forward(self, x, start=0, caches=None, causal=True, last=1):
        """The logits of the last `last` rows of x, the rows at positions
        start...; with `caches` (a (keys, values) or None per block) the
        rows attend to the cached ones too, which they extend."""
        t, hd = x.shape[0], self.head_dim
        pos = torch.arange(start, start + t)
        for i, w in enumerate(self.blocks):
            y = self.rms(x)
            q = (y @ w["q"].T).view(t, self.q_heads, hd)
            k = (y @ w["k"].T).view(t, self.kv_heads, hd)
            v = (y @ w["v"].T).view(t, self.kv_heads, hd)
            if self.qk_norm:
                q, k = self.rms(q), self.rms(k)
            q, k = self.rope(q, pos), self.rope(k, pos)
            if caches is not None:
                if caches[i] is not None:
                    k, v = torch.cat((caches[i][0], k)), torch.cat((caches[i][1], v))
                caches[i] = (k, v)
            group = self.q_heads // self.kv_heads
            kr, vr = k.repeat_interleave(group, 1), v.repeat_interleave(group, 1)
            s = torch.einsum("thd,shd->hts", q, kr) * self.attention_scale
            n = k.shape[0]
            if causal and t > 1:
                s = s.masked_fill(torch.triu(torch.ones(t, n, dtype=torch.bool), n - t + 1), float("-inf"))
            a = torch.einsum("hts,shd->thd", s.softmax(-1), vr).reshape(t, self.q_heads * hd)
            x = x + self.residual * (a @ w["o"].T)
            y = self.rms(x)
            x = x + self.residual * ((F.silu(y @ w["gate"].T) * (y @ w["up"].T)) @ w["down"].T)
        return (self.rms(x[-last:]) @ self.head.T) * self.logit_scale

    def prompt(self, audio_rows, at, text):
        """A prompt of `text` random tokens with the audio rows from `at`."""
        x = self.emb[torch.randint(0, self.emb.shape[0], (text + audio_rows.shape[0],))].clone()
        x[at:at + audio_rows.shape[0]] = audio_rows
        return x

    def decode(self, x, steps):
        """The prefill of the prompt rows x and `steps` greedy steps after
        it: (prefill milliseconds, milliseconds per step)."""
        caches = [None] * len(self.blocks)
        t0 = time.perf_counter()
        token = int(self.forward(x, 0, caches).argmax())
        t1 = time.perf_counter()
        for p in range(x.shape[0], x.shape[0] + steps):
            token = int(self.forward(self.emb[token][None] * self.embed_scale, p, caches).argmax())
        t2 = time.perf_counter()
        return (t1 - t0) * 1e3, (t2 - t1) * 1e3 / max(steps, 1)
