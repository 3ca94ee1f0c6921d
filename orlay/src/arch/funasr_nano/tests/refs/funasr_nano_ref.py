"""Independent reference of a funasr_nano file in float64, written from the
family's description, for the tap-by-tap check of the engine through the
reference kit.

Usage: funasr_nano_ref.py MODEL.gguf DIR STAGE PCM.f32 STEPS KV_PATH

Reads the model's keys and tensors, the utterance's samples (PCM.f32, raw
little-endian floats) and the prompt the engine built (DIR/STAGEprompt.i32:
prefix_len, n_audio, then the ids). Checks, with tolerances from the
weights' types:
- the filterbank: Kaldi log mel energies (frames of win_length inside the
  signal every hop_length, DC removed, pre-emphasis 0.97, Hamming window,
  FFT of the next power of two, mel triangles linear in Hz between edges
  equally spaced on 1127 ln(1 + f/700) from 20 Hz to Nyquist, samples
  times 32768), stacked lfr_m at a time every lfr_n frames with the first
  frame repeated on the left and the last on the right;
- the SAN-M encoder on those features: x sqrt(d_model) plus sinusoids of
  positions from 1; the first layer without a residual around its
  attention; LayerNorm 1e-12; fused QKV; an FSMN memory (depthwise
  convolution of V over time, symmetric padding, plus V) added to the
  attention output; ReLU feed-forward; after-norm, tp layers, tp-norm;
- the adaptor: linear1, ReLU, linear2, blocks of LayerNorm (the file's
  epsilon), biased multi-head attention, ReLU feed-forward;
- the decoder: token embeddings with the first n_audio adaptor rows in
  place of the placeholders; layers of RMSNorm, Q/K/V, per-head RMSNorm of
  Q and K, NeoX rotation, grouped-query causal attention, SwiGLU; final
  RMSNorm and the tied head.
Then each misreading in VARIANTS must land far outside the tolerances.
Writes greedy ids for STEPS steps with the top-two margin as
STAGEref.greedy.txt lines "id margin". Exit 0: all within tolerance and
every variant far; 1: otherwise; 77: numpy or torch missing.
"""
import math
import os
import sys

from causal_lm_layers import check_gen8, decoder_layers, greedy, rms_norm, write_greedy
from orlay_refkit import PATHS, Comparator, blas_report, dtype_path, load_tap, need, read_gguf

np, torch = need("numpy", "torch")
F = torch.nn.functional
DT = torch.float64

# Misreadings of the model a port could make; each must fail the comparison.
VARIANTS = {
    "FSMN padding one frame to the left": {"fsmn_shift": 1},
    "positions counted from 0": {"first_position": 0},
    "input scaled by sqrt(d_input)": {"scale_by_input": True},
    "adaptor attention without the value bias": {"value_bias": False},
    "the last adaptor columns injected": {"audio_from_end": True},
    "adjacent rotary pairing": {"rope": "adjacent"},
}


def t(a):
    return torch.as_tensor(np.asarray(a), dtype=DT)


def fbank(kv, pcm):
    rate = kv["stt.frontend.sample_rate"]
    n = kv["stt.frontend.win_length"]
    shift = kv["stt.frontend.hop_length"]
    mels = kv["stt.frontend.num_mels"]
    lfr_m, lfr_n = kv["stt.frontend.lfr_m"], kv["stt.frontend.lfr_n"]
    fft = 1
    while fft < n:
        fft *= 2
    x = pcm.astype(np.float64) * 32768.0
    frames = (len(x) - n) // shift + 1

    def mel(f):
        return 1127.0 * np.log(1.0 + f / 700.0)

    low, high = mel(20.0), mel(rate * 0.5)
    step = (high - low) / (mels + 1)
    edges = 700.0 * (np.exp((low + np.arange(mels + 2) * step) / 1127.0) - 1.0)
    freqs = np.arange(fft // 2 + 1) * rate / fft
    bank = np.zeros((mels, fft // 2 + 1))
    for i in range(mels):
        left, centre, right = edges[i], edges[i + 1], edges[i + 2]
        w = np.where(freqs <= centre, (freqs - left) / (centre - left), (right - freqs) / (right - centre))
        bank[i] = np.where((freqs > left) & (freqs < right), np.maximum(w, 0.0), 0.0)
    window = 0.54 - 0.46 * np.cos(2.0 * np.pi / (n - 1) * np.arange(n))
    energies = np.zeros((frames, mels))
    for f in range(frames):
        y = x[f * shift:f * shift + n].copy()
        y -= y.mean()
        y[1:] = y[1:] - 0.97 * y[:-1]
        y[0] *= 1.0 - 0.97
        spec = np.fft.rfft(y * window, n=fft)
        energies[f] = np.log(np.maximum(np.finfo(np.float32).eps, bank @ (spec.real ** 2 + spec.imag ** 2)))
    left_pad = (lfr_m - 1) // 2
    rows = -(-frames // lfr_n)
    stacked = np.zeros((rows, mels * lfr_m))
    for o in range(rows):
        s = o * lfr_n
        for j in range(lfr_m):
            src = 0 if s + j < left_pad else min(s - left_pad + j, frames - 1)
            stacked[o, j * mels:(j + 1) * mels] = energies[src]
    return stacked


def positions(count, width, first):
    half = width // 2
    p = torch.arange(first, first + count, dtype=DT)[:, None]
    inv = torch.exp(-torch.arange(half, dtype=DT) * math.log(10000.0) / (half - 1))
    return torch.cat([torch.sin(p * inv), torch.cos(p * inv)], dim=1)


class Model:
    def __init__(self, kv, weights, feats, prompt, fsmn_shift=0, first_position=1, scale_by_input=False,
                 value_bias=True, audio_from_end=False, rope="neox"):
        self.kv = kv
        self.W = {k: t(v) for k, v in weights.items()}
        self.feats = t(feats)
        self.prefix_len, self.n_audio, self.ids = prompt[0], prompt[1], prompt[2:]
        self.fsmn_shift, self.first_position, self.scale_by_input = fsmn_shift, first_position, scale_by_input
        self.value_bias, self.audio_from_end, self.rope_kind = value_bias, audio_from_end, rope
        self.taps = {}

    def key(self, name):
        return self.kv["stt.funasr_nano." + name]

    def lin(self, z, name):
        return z @ self.W[name + ".weight"].T + self.W[name + ".bias"]

    def encoder(self):
        W, taps = self.W, self.taps
        d = self.key("encoder.d_model")
        heads = self.key("encoder.n_heads")
        k_size = self.key("encoder.kernel_size")
        d_in = self.key("encoder.d_input")
        hd = d // heads
        x = self.feats * math.sqrt(d_in if self.scale_by_input else d)
        x = x + positions(x.shape[0], d_in, self.first_position)
        taps["enc.embed.out"] = x

        def ln(z, name):
            return F.layer_norm(z, (z.shape[-1],), W[name + ".weight"], W[name + ".bias"], 1e-12)

        def attention(z, p):
            qkv = self.lin(z, p + ".attn.qkv")
            q, k, v = qkv[:, :d], qkv[:, d:2 * d], qkv[:, 2 * d:]
            kernel = W[p + ".attn.fsmn.weight"].reshape(d, 1, k_size)
            left, right = (k_size - 1) // 2 + self.fsmn_shift, (k_size - 1) // 2 - self.fsmn_shift
            memory = F.conv1d(F.pad(v.T[None], (left, right)), kernel, groups=d)[0].T + v
            qh, kh, vh = (m.reshape(-1, heads, hd).transpose(0, 1) for m in (q, k, v))
            att = torch.softmax(qh @ kh.transpose(1, 2) / math.sqrt(hd), dim=-1) @ vh
            return self.lin(att.transpose(0, 1).reshape(-1, d), p + ".attn.out") + memory

        def layer(z, p, first=False):
            a = attention(ln(z, p + ".norm_attn"), p)
            y = a if first else z + a
            return y + self.lin(F.relu(self.lin(ln(y, p + ".norm_ffn"), p + ".ffn.fc1")), p + ".ffn.fc2")

        x = layer(x, "enc.encoders0.0", first=True)
        taps["enc.encoders0.0.out"] = x
        stacks = (("enc.encoders", self.key("encoder.n_blocks") - 1, "enc.after_norm"),
                  ("enc.tp_encoders", self.key("encoder.tp_blocks"), "enc.tp_norm"))
        for prefix, count, norm in stacks:
            tapped = {0, count // 2 if count // 2 else 0, count - 1}
            for i in range(count):
                x = layer(x, f"{prefix}.{i}")
                if i in tapped:
                    taps[f"{prefix}.{i}.out"] = x
            x = ln(x, norm)
            taps[norm + ".out"] = x
        return x

    def adaptor(self, x):
        W, taps = self.W, self.taps
        eps = self.key("adaptor.layer_norm_eps")
        heads, dh = self.key("adaptor.n_heads"), self.key("adaptor.d_head")
        y = self.lin(x, "adaptor.linear1")
        taps["adaptor.linear1.out"] = y
        y = self.lin(F.relu(y), "adaptor.linear2")
        taps["adaptor.linear2.out"] = y
        width = y.shape[-1]
        for b in range(self.key("adaptor.n_blocks")):
            p = f"adaptor.blocks.{b}"
            a = F.layer_norm(y, (width,), W[p + ".norm_attn.weight"], W[p + ".norm_attn.bias"], eps)
            q = self.lin(a, p + ".attn.q")
            k = self.lin(a, p + ".attn.k")
            v = a @ W[p + ".attn.v.weight"].T + (W[p + ".attn.v.bias"] if self.value_bias else 0.0)
            qh, kh, vh = (m.reshape(-1, heads, dh).transpose(0, 1) for m in (q, k, v))
            att = torch.softmax(qh @ kh.transpose(1, 2) / math.sqrt(dh), dim=-1) @ vh
            y = y + self.lin(att.transpose(0, 1).reshape(-1, width), p + ".attn.out")
            f = F.layer_norm(y, (width,), W[p + ".norm_ffn.weight"], W[p + ".norm_ffn.bias"], eps)
            y = y + self.lin(F.relu(self.lin(f, p + ".ffn.fc1")), p + ".ffn.fc2")
            if b == 0:
                taps["adaptor.blocks.0.out"] = y
        taps["adaptor.out"] = y
        self.audio = y[-self.n_audio:] if self.audio_from_end else y[:self.n_audio]

    def decoder(self, ids, taps):
        W = self.W
        emb = W["dec.token_embd.weight"]
        x = emb[torch.tensor(ids)].clone()
        if taps:
            self.taps["dec.token_emb"] = x.clone()
        x[self.prefix_len:self.prefix_len + self.n_audio] = self.audio
        if taps:
            self.taps["dec.inputs_embeds.with_audio"] = x.clone()
        layers = self.key("decoder.n_layers")

        def tap(layer, x):
            if taps and (layer == 0 or layer == layers - 1):
                self.taps[f"dec.block.{layer}.out"] = x

        eps = self.key("decoder.rms_norm_eps")
        x = decoder_layers(W, x, "dec.layers.", layers, self.key("decoder.n_heads"), self.key("decoder.n_kv_heads"),
                           self.key("decoder.head_dim"), eps, self.key("decoder.rope_theta"), self.rope_kind,
                           qk_norm=True, tap=tap)
        x = rms_norm(x, W["dec.output_norm.weight"], eps)
        if taps:
            self.taps["dec.out_before_head"] = x
        logits = x[-1] @ emb.T
        if taps:
            self.taps["dec.logits_raw.prefill"] = logits
        return logits

    def prefill_taps(self):
        self.adaptor(self.encoder())
        self.decoder(list(self.ids), True)
        return {name: v.detach().numpy() for name, v in self.taps.items()}


def stages_of(kv, name):
    """The products and norms behind a tap."""
    n = kv["stt.funasr_nano.encoder.n_blocks"]
    tp = kv["stt.funasr_nano.encoder.tp_blocks"]
    enc = 12 * (n + tp) + 2
    parts = name.split(".")
    if name == "enc.embed.out":
        return 2
    if name == "enc.encoders0.0.out":
        return 12
    if name.startswith("enc.encoders."):
        return 12 * (int(parts[2]) + 2)
    if name == "enc.after_norm.out":
        return 12 * n + 1
    if name.startswith("enc.tp_encoders."):
        return 12 * (n + int(parts[2]) + 1)
    if name == "enc.tp_norm.out":
        return enc
    if name.startswith("adaptor."):
        return enc + {"adaptor.linear1.out": 1, "adaptor.linear2.out": 2, "adaptor.blocks.0.out": 10}.get(
            name, 2 + 8 * kv["stt.funasr_nano.adaptor.n_blocks"])
    dec = enc + 2 + 8 * kv["stt.funasr_nano.adaptor.n_blocks"]
    if name == "dec.token_emb":
        return 1
    if name == "dec.inputs_embeds.with_audio":
        return dec
    return dec + {"dec.block.0.out": 12, "dec.out_before_head": 26, "dec.logits_raw.prefill": 28}.get(name, 24)


def main():
    torch.set_num_threads(1)
    model_path, d, stage, pcm_path, steps, kv_path = (sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4],
                                                      int(sys.argv[5]), sys.argv[6])
    kv, weights, types = read_gguf(model_path)
    pcm = np.fromfile(pcm_path, dtype="<f4")
    prompt = np.fromfile(os.path.join(d, stage + "prompt.i32"), dtype="<i4").tolist()
    print(f"python-ref: {blas_report()}")
    cmp = Comparator(d, stage)

    feats = fbank(kv, pcm)
    # Log energies: compared as energies near their own size.
    cmp.check("frontend.fbank.lfr.cmvn.out", feats, atol=2e-3, rtol=1e-4)
    engine_feats = load_tap(d, stage + "frontend.fbank.lfr.cmvn.out").reshape(feats.shape)

    ref = Model(kv, weights, engine_feats, prompt)
    audio_path = dtype_path(types, [n for n in types if n.startswith(("enc.", "adaptor."))])
    decoder_path = max(dtype_path(types), kv_path, key=PATHS.index)
    for name, want in ref.prefill_taps().items():
        path = audio_path if name.startswith(("enc.", "adaptor.")) else decoder_path
        cmp.check(name, want, path=path, stages=stages_of(kv, name))
    for label, options in VARIANTS.items():
        cmp.variant(label, Model(kv, weights, engine_feats, prompt, **options).prefill_taps())

    ids = list(ref.ids)

    def decode(ids):
        return ref.decoder(ids, False)

    lines = greedy(decode, ids, steps, kv["tokenizer.ggml.eos_token_id"])
    check_gen8(cmp, decode, ids, len(ref.ids), d, stage, decoder_path, stages_of(kv, "dec.logits_raw.prefill"))
    write_greedy(d, stage, lines)
    return cmp.finish(sys.stdout)


if __name__ == "__main__":
    sys.exit(main())
