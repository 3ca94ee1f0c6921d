"""Independent torch model of a voxtral file in float64, written from the
family's description, for the tap-by-tap check of the engine through the
reference kit.

Usage: voxtral_ref.py MODEL.gguf DIR STAGE STEPS KV_PATH

Reads the model's keys and tensors, the log-mel matrix the engine dumped
(DIR/STAGEenc.mel.in, [mels, frames] over every window) and the prompt ids
(DIR/STAGEprompt.i32); KV_PATH (f32 or f16) is the type of the engine's
key/value cache. Compares the first window's encoder taps (enc.block.<i>.out,
enc.out, proj.out) and the decoder taps (dec.token_emb, dec.audio_injected,
dec.block.0.out, the middle and last blocks, dec.out_before_head,
dec.logits_raw) with tolerances from the weights' types, then requires each
misreading in VARIANTS to land far outside them. Writes greedy ids for STEPS
steps (full recomputation each step) with the top-two margin as
STAGEref.greedy.txt lines "id margin hex-bytes-of-its-text". Exit 0: all
within tolerance and every variant far; 1: otherwise; 77: numpy or torch
missing.

Encoder, per window of 2 x max_source_positions frames: convolution (kernel
3, stride 1, padding 1), exact GELU, convolution (kernel 3, stride 2,
padding 1), exact GELU, plus the learned positions; pre-norm blocks
(LayerNorm 1e-5; attention whose keys take no bias; GELU MLP); ln_post.
Projector: downsample_factor consecutive frames side by side, linear_1,
exact GELU, linear_2, no biases. Decoder: the text rows of the prompt with
the audio rows in place of the placeholders; layers of RMSNorm, Q/K/V (no
per-head norms), NeoX rotation, grouped-query causal attention (query head q
on key/value head q // (heads / kv heads)), output projection, RMSNorm,
SwiGLU; final RMSNorm and the untied head dec.output.weight.
"""
import math
import os
import sys

from causal_lm_layers import check_gen8, decoder_layers, greedy, rms_norm, write_greedy
from orlay_refkit import PATHS, Comparator, blas_report, dtype_path, load_tap, need, read_gguf

np, torch = need("numpy", "torch")
F = torch.nn.functional

# Misreadings of the model a port could make; each must fail the comparison.
VARIANTS = {
    "head tied to the embedding": {"tied": True},
    "projector stacking features, not frames": {"stack": "strided"},
    "audio added to the placeholder rows": {"splice": "add"},
    "adjacent rotary pairing": {"rope": "adjacent"},
    "key/value head q mod n_kv_heads": {"gqa": "mod"},
}


class Model:
    def __init__(self, kv, weights, mel, prompt_ids, tied=False, stack="frames", splice="replace", rope="neox",
                 gqa="interleave"):
        self.kv = kv
        self.T = {k: torch.from_numpy(v) for k, v in weights.items()}
        self.mel = mel
        self.prompt_ids = prompt_ids
        self.tied, self.stack, self.splice, self.rope_kind, self.gqa = tied, stack, splice, rope, gqa
        self.taps = {}

    def key(self, name):
        return self.kv["stt.voxtral." + name]

    def window(self, mel, taps):
        T = self.T
        x = mel.unsqueeze(0)  # [1, mels, frames]
        x = F.gelu(F.conv1d(x, T["enc.conv.0.weight"], T["enc.conv.0.bias"], stride=1, padding=1))
        x = F.gelu(F.conv1d(x, T["enc.conv.1.weight"], T["enc.conv.1.bias"], stride=2, padding=1))
        x = x[0].T  # [T, d]
        t = x.shape[0]
        x = x + T["enc.pos_emb.weight"][:t]
        dm = self.key("encoder.d_model")
        heads = self.key("encoder.n_heads")
        hd = dm // heads
        for layer in range(self.key("encoder.n_layers")):
            p = f"enc.blocks.{layer}."
            y = F.layer_norm(x, (dm,), T[p + "norm_attn.weight"], T[p + "norm_attn.bias"], 1e-5)
            q = (y @ T[p + "attn.q.weight"].T + T[p + "attn.q.bias"]).view(t, heads, hd).transpose(0, 1)
            k_ = (y @ T[p + "attn.k.weight"].T).view(t, heads, hd).transpose(0, 1)
            v = (y @ T[p + "attn.v.weight"].T + T[p + "attn.v.bias"]).view(t, heads, hd).transpose(0, 1)
            a = torch.softmax(q @ k_.transpose(1, 2) / math.sqrt(hd), dim=-1) @ v
            x = x + a.transpose(0, 1).reshape(t, dm) @ T[p + "attn.out.weight"].T + T[p + "attn.out.bias"]
            y = F.layer_norm(x, (dm,), T[p + "norm_ffn.weight"], T[p + "norm_ffn.bias"], 1e-5)
            y = F.gelu(y @ T[p + "ffn.fc1.weight"].T + T[p + "ffn.fc1.bias"]) @ T[p + "ffn.fc2.weight"].T
            x = x + y + T[p + "ffn.fc2.bias"]
            if taps:
                self.taps[f"enc.block.{layer}.out"] = x
        x = F.layer_norm(x, (dm,), T["enc.ln_post.weight"], T["enc.ln_post.bias"], 1e-5)
        if taps:
            self.taps["enc.out"] = x
        ds = self.key("projector.downsample_factor")
        tokens = t // ds
        if self.stack == "strided":
            stacked = x.reshape(ds, tokens, dm).permute(1, 0, 2).reshape(tokens, ds * dm)
        else:
            stacked = x.reshape(tokens, ds * dm)
        y = F.gelu(stacked @ T["proj.linear_1.weight"].T) @ T["proj.linear_2.weight"].T
        if taps:
            self.taps["proj.out"] = y
        return y

    def encoder(self):
        frames = 2 * self.key("encoder.max_source_positions")
        n = self.mel.shape[1] // frames
        self.audio = torch.cat([self.window(self.mel[:, j * frames:(j + 1) * frames], j == 0) for j in range(n)])

    def decoder(self, ids, taps):
        T = self.T
        emb = T["dec.token_embd.weight"]
        head = emb if self.tied else T["dec.output.weight"]
        audio_id = self.key("audio_token_id")
        slots = [i for i, t in enumerate(self.prompt_ids) if t == audio_id]
        x = emb[torch.tensor(ids)].clone()
        if taps:
            self.taps["dec.token_emb"] = x.clone()
        if self.splice == "add":
            x[slots] = x[slots] + self.audio
        else:
            x[slots] = self.audio
        if taps:
            self.taps["dec.audio_injected"] = x.clone()
        n_dec = self.key("decoder.n_layers")

        def tap(layer, x):
            if taps and layer in (0, n_dec // 2, n_dec - 1):
                self.taps[f"dec.block.{layer}.out"] = x

        eps = self.key("decoder.rms_norm_eps")
        x = decoder_layers(T, x, "dec.blocks.", n_dec, self.key("decoder.n_heads"), self.key("decoder.n_kv_heads"),
                           self.key("decoder.head_dim"), eps, self.key("decoder.rope_theta"), self.rope_kind, self.gqa,
                           tap=tap)
        x = rms_norm(x, T["dec.output_norm.weight"], eps)
        if taps:
            self.taps["dec.out_before_head"] = x
        logits = x[-1] @ head.T
        if taps:
            self.taps["dec.logits_raw"] = logits
        return logits

    def prefill_taps(self):
        self.encoder()
        self.decoder(list(self.prompt_ids), True)
        return {name: t.detach().numpy() for name, t in self.taps.items()}


def stages_of(name):
    """The products and norms behind a tap."""
    if name.startswith("enc.block."):
        return 4 + 6 * (int(name.split(".")[2]) + 1)
    if name.startswith("dec.block."):
        return 24 + 8 * (int(name.split(".")[2]) + 1)
    return {"enc.out": 18, "proj.out": 21, "dec.token_emb": 1, "dec.audio_injected": 21,
            "dec.out_before_head": 42, "dec.logits_raw": 43}.get(name, 40)


def main():
    torch.set_num_threads(1)
    model_path, d, stage, steps, kv_path = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
    kv, weights, types = read_gguf(model_path)
    mel = torch.from_numpy(load_tap(d, stage + "enc.mel.in"))  # [mels, frames]
    prompt_ids = np.fromfile(os.path.join(d, stage + "prompt.i32"), dtype="<i4").tolist()
    print(f"python-ref: {blas_report()}")

    ref = Model(kv, weights, mel, prompt_ids)
    cmp = Comparator(d, stage)
    encoder_path = dtype_path(types, [n for n in types if n.startswith(("enc.", "proj.", "frontend."))])
    decoder_path = max(dtype_path(types), kv_path, key=PATHS.index)
    for name, want in ref.prefill_taps().items():
        on_encoder = name.startswith(("enc.", "proj."))
        cmp.check(name, want, path=encoder_path if on_encoder else decoder_path, stages=stages_of(name))
    for label, options in VARIANTS.items():
        cmp.variant(label, Model(kv, weights, mel, prompt_ids, **options).prefill_taps())

    ids = list(prompt_ids)

    def decode(ids):
        return ref.decoder(ids, False)

    lines = greedy(decode, ids, steps, kv["tokenizer.ggml.eos_token_id"], kv["tokenizer.ggml.tokens"])
    check_gen8(cmp, decode, ids, len(prompt_ids), d, stage, decoder_path, stages_of("dec.logits_raw"))
    write_greedy(d, stage, lines)
    return cmp.finish(sys.stdout)


if __name__ == "__main__":
    sys.exit(main())
