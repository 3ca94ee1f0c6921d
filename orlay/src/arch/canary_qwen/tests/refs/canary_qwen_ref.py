"""Independent reference of a canary_qwen file in float64 for the tap-by-tap
check of the engine through the reference kit. The conformer layers and the
subsampling come from the shared conformer reference; the decoder is written
here from the model's description.

Usage: canary_qwen_ref.py MODEL.gguf DIR STAGE STEPS

Reads the model's keys and tensors, the log-mel features the engine dumped
(DIR/STAGEenc.mel.in.f32, 128 bands of T frames) and the prompt the engine
built (DIR/STAGEprompt.i32: prefix_len, n_audio, then the ids). Checks:
- the encoder: the subsampling, then conformer layers with the relative
  positions of the table (sin at 2i, cos at 2i + 1, rows for p = T - 1 down
  to -(T - 1)) and the BatchNorm of each convolution module from its
  running statistics (epsilon 1e-5); "enc.final" is the last layer's output
  time-major, "perception.proj.out" the projector over it;
- the decoder: token embeddings with the audio rows in place of the
  placeholders; RMSNorm layers with per-head RMSNorm of Q and K, NeoX
  rotation, grouped-query causal attention, SwiGLU; final RMSNorm and the
  tied head at the last position.
Then each misreading in VARIANTS must land far outside the tolerances.
Writes greedy ids for STEPS steps with the top-two margin as
STAGEref.greedy.txt lines "id margin". Exit 0: all within tolerance and
every variant far; 1: otherwise; 77: numpy or torch missing.
"""
import math
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../../conformer/tests/refs"))

from orlay_refkit import Comparator, blas_report, dtype_path, need, read_gguf  # noqa: E402

np, torch = need("numpy", "torch")
import conformer_ref  # noqa: E402

F = torch.nn.functional
DT = torch.float64

VARIANTS = {
    "position table with cos at 2i": {"table": "cos_first"},
    "adjacent rotary pairing": {"rope": "adjacent"},
    "BatchNorm without the running mean": {"bn_mean": False},
}


def t(a):
    return torch.as_tensor(np.asarray(a), dtype=DT)


class Prefixed:
    """The conformer reference's weight lookup over one prefix; the folded
    BatchNorm pair is made here from the running statistics."""

    def __init__(self, tensors, prefix, bn_mean=True):
        self.tensors, self.prefix, self.bn_mean = tensors, prefix, bn_mean

    def __call__(self, name):
        if name in ("conv.bn_scale", "conv.bn_shift"):
            g, b = self("conv.bn.weight"), self("conv.bn.bias")
            mu, var = self("conv.bn.running_mean"), self("conv.bn.running_var")
            scale = g / torch.sqrt(var + 1e-5)
            return scale if name == "conv.bn_scale" else b - (mu * scale if self.bn_mean else 0.0)
        full = self.prefix + name
        return t(self.tensors[full]) if full in self.tensors else None


def position_table(d, T, kind="sin_first"):
    inv = np.exp(-math.log(10000.0) / d * 2.0 * np.arange(d // 2))
    rows = []
    for p in range(T - 1, -T, -1):
        row = np.zeros(d)
        a, b = np.sin(p * inv), np.cos(p * inv)
        row[0::2], row[1::2] = (a, b) if kind == "sin_first" else (b, a)
        rows.append(row)
    return t(np.stack(rows))


class Model:
    def __init__(self, kv, weights, mel, prompt, table="sin_first", rope="neox", bn_mean=True):
        self.kv, self.W = kv, {k: t(v) for k, v in weights.items()}
        self.raw = weights
        self.mel = mel
        self.prefix_len, self.n_audio = prompt[0], prompt[1]
        self.ids = prompt[2:]
        self.table, self.rope_kind, self.bn_mean = table, rope, bn_mean
        self.taps = {}

    def key(self, name):
        return self.kv["stt.canary_qwen." + name]

    def encoder(self):
        d, H, K = self.key("encoder.d_model"), self.key("encoder.n_heads"), self.key("encoder.conv_kernel")
        mel = t(self.mel).reshape(1, 1, 128, -1)
        x = conformer_ref.pre_encode({}, Prefixed(self.raw, "enc.pre_encode."), mel, {})
        T = x.shape[1]
        pos = position_table(d, T, self.table)
        opt = {"d_model": d, "n_heads": H, "conv_kernel": K}
        layers = self.key("encoder.n_layers")
        for i in range(layers):
            taps = {}
            conformer_ref.block(opt, Prefixed(self.raw, f"enc.blocks.{i}.", self.bn_mean), x, pos, taps)
            x = taps["out"]
            if i == 0:
                self.taps["enc.block.0.out"] = x[0]
        self.taps["enc.final"] = x[0].T
        y = x[0] @ self.W["enc.proj.weight"].T + self.W["enc.proj.bias"]
        self.taps["perception.proj.out"] = y
        self.audio = y

    def rope(self, x, n, dh, theta):
        half = dh // 2
        inv = theta ** (-(torch.arange(0, half, dtype=DT) * 2.0 / dh))
        ang = torch.arange(n, dtype=DT)[:, None] * inv[None, :]
        cos, sin = ang.cos()[:, None, :], ang.sin()[:, None, :]
        if self.rope_kind == "adjacent":
            a, b = x[..., 0::2], x[..., 1::2]
            return torch.stack((a * cos - b * sin, b * cos + a * sin), dim=-1).flatten(-2)
        a, b = x[..., :half], x[..., half:]
        return torch.cat((a * cos - b * sin, b * cos + a * sin), dim=-1)

    def decoder(self, ids, taps):
        W = self.W
        emb = W["dec.token_embd.weight"]
        nq, nkv, dh = self.key("decoder.n_heads"), self.key("decoder.n_kv_heads"), self.key("decoder.head_dim")
        eps, theta = self.key("decoder.rms_norm_eps"), self.key("decoder.rope_theta")

        def rms(z, weight):
            return z * torch.rsqrt(z.pow(2).mean(-1, keepdim=True) + eps) * weight

        n = len(ids)
        x = emb[torch.tensor(ids)].clone()
        x[self.prefix_len:self.prefix_len + self.n_audio] = self.audio
        if taps:
            self.taps["dec.audio_injected"] = x.clone()
        causal = torch.triu(torch.ones(n, n, dtype=torch.bool), diagonal=1)
        group = nq // nkv
        for layer in range(self.key("decoder.n_layers")):
            p = f"dec.blocks.{layer}."
            y = rms(x, W[p + "norm_attn.weight"])
            q = self.rope(rms((y @ W[p + "attn.q.weight"].T).view(n, nq, dh), W[p + "attn.q_norm.weight"]), n, dh,
                          theta)
            k = self.rope(rms((y @ W[p + "attn.k.weight"].T).view(n, nkv, dh), W[p + "attn.k_norm.weight"]), n, dh,
                          theta)
            v = (y @ W[p + "attn.v.weight"].T).view(n, nkv, dh)
            k, v = k.repeat_interleave(group, dim=1), v.repeat_interleave(group, dim=1)
            s = torch.einsum("thd,shd->hts", q, k) / math.sqrt(dh)
            a = torch.einsum("hts,shd->thd", s.masked_fill(causal, float("-inf")).softmax(-1), v).reshape(n, nq * dh)
            x = x + a @ W[p + "attn.o.weight"].T
            y = rms(x, W[p + "norm_ffn.weight"])
            x = x + (F.silu(y @ W[p + "ffn.gate.weight"].T) * (y @ W[p + "ffn.up.weight"].T)) @ W[
                p + "ffn.down.weight"].T
        x = rms(x, W["dec.output_norm.weight"])
        logits = x[-1] @ emb.T
        if taps:
            self.taps["dec.logits_raw.gen0"] = logits
        return logits

    def prefill_taps(self):
        self.encoder()
        self.decoder(list(self.ids), True)
        return {name: v.detach().numpy() for name, v in self.taps.items()}


def stages_of(kv, name, path):
    """The products and norms behind a tap; the subsampling's convolutions
    gather their input in F16 whatever the weights."""
    layers = kv["stt.canary_qwen.encoder.n_layers"]
    enc = 5 + 14 * layers
    k = {"enc.block.0.out": 19, "enc.final": enc, "perception.proj.out": enc + 1,
         "dec.audio_injected": enc + 1}.get(name, enc + 1 + 12 * kv["stt.canary_qwen.decoder.n_layers"] + 2)
    return {"f16": k + 2} if path == "f16" else {"f16": 2, path: k}


def main():
    torch.set_num_threads(1)
    model_path, d, stage, steps = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    kv, weights, types = read_gguf(model_path)
    mel = np.fromfile(os.path.join(d, stage + "enc.mel.in.f32"), dtype="<f4").astype(np.float64).reshape(128, -1)
    prompt = np.fromfile(os.path.join(d, stage + "prompt.i32"), dtype="<i4").tolist()
    print(f"python-ref: {blas_report()}")
    cmp = Comparator(d, stage)
    path = dtype_path(types)
    ref = Model(kv, weights, mel, prompt)
    for name, want in ref.prefill_taps().items():
        cmp.check(name, want, stages=stages_of(kv, name, path))
    for label, options in VARIANTS.items():
        cmp.variant(label, Model(kv, weights, mel, prompt, **options).prefill_taps())

    ids = list(ref.ids)
    eos = kv["tokenizer.ggml.eos_token_id"]
    lines = []
    for _ in range(steps):
        logits = ref.decoder(ids, False)
        top = torch.topk(logits, 2)
        nxt = int(top.indices[0])
        lines.append(f"{nxt} {float(top.values[0] - top.values[1]):.9g}")
        ids.append(nxt)
        if nxt == eos:
            break
    with open(os.path.join(d, stage + "ref.greedy.txt"), "w", encoding="ascii") as f:
        f.write("\n".join(lines) + "\n")
    return cmp.finish(sys.stdout)


if __name__ == "__main__":
    sys.exit(main())
