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

from causal_lm_layers import decoder_layers, greedy, rms_norm, write_greedy  # noqa: E402
from orlay_refkit import Comparator, blas_report, dtype_path, need, read_gguf  # noqa: E402

np, torch = need("numpy", "torch")
import conformer_ref  # noqa: E402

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

    def decoder(self, ids, taps):
        W = self.W
        emb = W["dec.token_embd.weight"]
        x = emb[torch.tensor(ids)].clone()
        x[self.prefix_len:self.prefix_len + self.n_audio] = self.audio
        if taps:
            self.taps["dec.audio_injected"] = x.clone()
        eps = self.key("decoder.rms_norm_eps")
        x = decoder_layers(W, x, "dec.blocks.", self.key("decoder.n_layers"), self.key("decoder.n_heads"),
                           self.key("decoder.n_kv_heads"), self.key("decoder.head_dim"), eps,
                           self.key("decoder.rope_theta"), self.rope_kind, qk_norm=True)
        x = rms_norm(x, W["dec.output_norm.weight"], eps)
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

    def decode(ids):
        return ref.decoder(ids, False)

    lines = greedy(decode, ids, steps, kv["tokenizer.ggml.eos_token_id"])
    write_greedy(d, stage, lines)
    return cmp.finish(sys.stdout)


if __name__ == "__main__":
    sys.exit(main())
