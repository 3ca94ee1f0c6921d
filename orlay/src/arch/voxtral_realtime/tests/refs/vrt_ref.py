"""Independent float64 model of a voxtral_realtime file (numpy and torch),
written from the family's description, for the tap-by-tap check of the
engine through the reference kit.

Usage: vrt_ref.py MODEL.gguf DIR STAGE DELAY

Reads the model's keys and tensors, the log-mel matrix the engine dumped
(DIR/STAGEenc.mel.in, [mels, frames]), the time-conditioning scale the test
dumped (DIR/STAGEada.scale_all, [layers, hidden]) and the decoded ids
(DIR/STAGEids.i32: the prompt, then the generated tokens). Compares the
scale (numpy, 1e-6), the encoder taps (enc.embedder.out, enc.block.<i>.out,
enc.out, proj.out) and the teacher-forced decoder taps (dec.token_emb,
dec.audio_injected, dec.block.<i>.out, dec.out_before_head, dec.logits_raw,
dec.logits_raw.gen8) with tolerances from the weights' types, then requires
each misreading in VARIANTS to land far outside them. Writes, for every
decoded position, the reference's arg-max and its top-two margin as
STAGEref.greedy.txt lines "id margin". Exit 0: all within tolerance and every
variant far; 1: otherwise; 77: numpy or torch missing.

Encoder: causal convolutions (kernel 3; zeros on the left only: two, stride
1, then one, stride 2) with exact GELU; pre-norm blocks of RMSNorm, NeoX
rotary attention over a sliding window (key k visible from query q when
0 <= q - k < window), SiLU-gated feed-forward with a bias on the way down;
final RMSNorm; every downsample_factor consecutive frames side by side,
then linear, exact GELU, linear. Decoder: token embedding plus the
position's audio embedding; layers of RMSNorm, grouped-query NeoX rotary
causal attention (query head h on key/value head h // (heads / kv heads)),
RMSNorm whose weight is the delay's scale (1 + ada_2 GELU(ada_1 t)) x
norm_ffn, SwiGLU; final RMSNorm and the tied head. The fixed ids fill the
teacher-forced sequence up to the audio length with id 11.
"""
import math
import os
import sys

from causal_lm_layers import decoder_layers, rms_norm, rope
from orlay_refkit import PATHS, Comparator, blas_report, dtype_path, load_tap, need, read_gguf

np, torch = need("numpy", "torch")
F = torch.nn.functional

VARIANTS = {
    "symmetric convolution padding": {"conv_pad": "both"},
    "encoder window one frame wider": {"window_extra": 1},
    "features stacked, not frames": {"stack": "strided"},
    "scale without the added one": {"ada_one": 0.0},
    "adjacent rotary pairing": {"rope": "adjacent"},
}


def gelu(x):
    return F.gelu(x, approximate="none")


class Model:
    def __init__(self, kv, weights, mel, ids, conv_pad="left", window_extra=0, stack="frames", ada_one=1.0,
                 rope="neox"):
        self.kv = kv
        self.T = {k: torch.from_numpy(v) for k, v in weights.items()}
        self.mel = mel
        self.ids = ids
        self.conv_pad, self.window_extra, self.stack, self.ada_one, self.rope_kind = (conv_pad, window_extra, stack,
                                                                                      ada_one, rope)
        self.taps = {}

    def key(self, name):
        return self.kv["stt.voxtral_realtime." + name]

    def ada_scale(self, delay):
        """The per-layer feed-forward norm weights, numpy only."""
        W = {k: v.numpy() for k, v in self.T.items()}
        inv = W["dec.time_embed.inv_freq"]
        half = inv.shape[0]
        t = np.zeros(2 * half)
        t[:half] = np.cos(inv * delay)
        t[half:] = np.sin(inv * delay)
        rows = []
        for layer in range(self.key("decoder.n_layers")):
            p = f"dec.blocks.{layer}."
            h = W[p + "ada.linear_1.weight"] @ t
            h = 0.5 * h * (1.0 + np.vectorize(math.erf)(h / math.sqrt(2.0)))
            s = W[p + "ada.linear_2.weight"] @ h
            rows.append((self.ada_one + s) * W[p + "norm_ffn.weight"])
        return np.stack(rows)

    def encoder(self):
        T, taps = self.T, self.taps
        eps = self.key("encoder.rms_norm_eps")
        x = self.mel.unsqueeze(0)  # [1, mels, frames]
        if self.conv_pad == "left":
            x = gelu(F.conv1d(F.pad(x, (2, 0)), T["enc.conv.0.weight"], T["enc.conv.0.bias"]))
            x = gelu(F.conv1d(F.pad(x, (1, 0)), T["enc.conv.1.weight"], T["enc.conv.1.bias"], stride=2))
        else:
            x = gelu(F.conv1d(x, T["enc.conv.0.weight"], T["enc.conv.0.bias"], padding=1))
            x = gelu(F.conv1d(x, T["enc.conv.1.weight"], T["enc.conv.1.bias"], stride=2, padding=1))
        x = x[0].T  # [T, D]
        taps["enc.embedder.out"] = x
        n = x.shape[0]
        nh, hd = self.key("encoder.n_heads"), self.key("encoder.head_dim")
        window = self.key("encoder.sliding_window") + self.window_extra
        theta = self.key("encoder.rope_theta")
        q_i = torch.arange(n)[:, None]
        k_i = torch.arange(n)[None, :]
        hidden = ~((q_i - k_i >= 0) & (q_i - k_i < window))
        for layer in range(self.key("encoder.n_layers")):
            p = f"enc.blocks.{layer}."
            h = rms_norm(x, T[p + "norm_attn.weight"], eps)
            q = rope((h @ T[p + "attn.q.weight"].T + T[p + "attn.q.bias"]).view(n, nh, hd), hd, theta, self.rope_kind)
            k = rope((h @ T[p + "attn.k.weight"].T).view(n, nh, hd), hd, theta, self.rope_kind)
            v = (h @ T[p + "attn.v.weight"].T + T[p + "attn.v.bias"]).view(n, nh, hd)
            s = torch.einsum("thd,shd->hts", q, k) / math.sqrt(hd)
            a = torch.einsum("hts,shd->thd", s.masked_fill(hidden, float("-inf")).softmax(-1), v).reshape(n, nh * hd)
            x = x + a @ T[p + "attn.out.weight"].T + T[p + "attn.out.bias"]
            f = rms_norm(x, T[p + "norm_ffn.weight"], eps)
            x = x + (F.silu(f @ T[p + "ffn.gate.weight"].T) * (f @ T[p + "ffn.up.weight"].T)) @ T[
                p + "ffn.down.weight"].T + T[p + "ffn.down.bias"]
            taps[f"enc.block.{layer}.out"] = x
        x = rms_norm(x, T["enc.final_norm.weight"], eps)
        taps["enc.out"] = x
        ds = self.key("projector.downsample_factor")
        tokens = n // ds
        kept = x[: tokens * ds]
        d = kept.shape[1]
        if self.stack == "strided":
            cols = kept.reshape(ds, tokens, d).permute(1, 0, 2).reshape(tokens, ds * d)
        else:
            cols = kept.reshape(tokens, ds * d)
        y = gelu(cols @ T["proj.linear_1.weight"].T) @ T["proj.linear_2.weight"].T
        taps["proj.out"] = y
        self.audio = y

    def decoder(self, scale):
        T, taps = self.T, self.taps
        emb = T["dec.token_embd.weight"]
        scale = torch.from_numpy(scale)
        n = self.audio.shape[0]
        ids = (list(self.ids) + [11] * n)[:n]
        x = emb[torch.tensor(ids)]
        taps["dec.token_emb"] = x
        x = x + self.audio
        taps["dec.audio_injected"] = x
        layers = self.key("decoder.n_layers")

        def tap(layer, x):
            if layer in (0, layers // 2, layers - 1):
                taps[f"dec.block.{layer}.out"] = x

        eps = self.key("decoder.rms_norm_eps")
        x = decoder_layers(T, x, "dec.blocks.", layers, self.key("decoder.n_heads"), self.key("decoder.n_kv_heads"),
                           self.key("decoder.head_dim"), eps, self.key("decoder.rope_theta"), self.rope_kind,
                           ffn_norm=lambda layer: scale[layer], tap=tap)
        x = rms_norm(x, T["dec.output_norm.weight"], eps)
        taps["dec.out_before_head"] = x
        self.logits = x @ emb.T

    def all_taps(self, delay):
        scale = self.ada_scale(delay)
        self.taps["ada.scale_all"] = torch.from_numpy(scale)
        self.encoder()
        self.decoder(scale)
        p = 1 + 32 + delay
        self.taps["dec.logits_raw"] = self.logits[p - 1]
        if p + 7 < self.logits.shape[0]:
            self.taps["dec.logits_raw.gen8"] = self.logits[p + 7]
        return {name: t.detach().numpy() for name, t in self.taps.items()}


def stages_of(name):
    """The products and norms behind a tap."""
    if name.startswith("enc.block."):
        return 6 + 10 * int(name.split(".")[2])
    if name.startswith("dec.block."):
        return 30 + 8 * int(name.split(".")[2])
    return {"ada.scale_all": 2, "enc.embedder.out": 4, "enc.out": 28, "proj.out": 30, "dec.token_emb": 1,
            "dec.audio_injected": 30, "dec.out_before_head": 50, "dec.logits_raw": 51,
            "dec.logits_raw.gen8": 51}.get(name, 50)


def main():
    torch.set_num_threads(1)
    model_path, d, stage, delay = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    kv, weights, types = read_gguf(model_path)
    mel = torch.from_numpy(load_tap(d, stage + "enc.mel.in"))  # [mels, frames]
    ids = np.fromfile(os.path.join(d, stage + "ids.i32"), dtype="<i4").tolist()
    print(f"python-ref: {blas_report()}")

    ref = Model(kv, weights, mel, ids)
    cmp = Comparator(d, stage)
    path = max(dtype_path(types), "f32", key=PATHS.index)
    for name, want in ref.all_taps(delay).items():
        if name == "ada.scale_all":
            cmp.check(name, want, atol=0.0, rtol=1e-6)
        else:
            cmp.check(name, want, path=path, stages=stages_of(name))
    for label, options in VARIANTS.items():
        taps = Model(kv, weights, mel, ids, **options).all_taps(delay)
        cmp.variant(label, {k: v for k, v in taps.items() if k in cmp.limits})

    p = 1 + 32 + delay
    lines = []
    for row in range(p - 1, ref.logits.shape[0]):
        top = torch.topk(ref.logits[row], 2)
        lines.append(f"{int(top.indices[0])} {float(top.values[0] - top.values[1]):.9g}")
    with open(os.path.join(d, stage + "ref.greedy.txt"), "w", encoding="ascii") as f:
        f.write("\n".join(lines) + "\n")
    return cmp.finish(sys.stdout)


if __name__ == "__main__":
    sys.exit(main())
