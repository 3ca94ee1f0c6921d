"""Independent torch model of a moss file in float64, written from the
family's description, for the tap-by-tap check of the engine through the
reference kit.

Usage: moss_ref.py MODEL.gguf DIR STAGE STEPS KV_PATH N_SAMPLES

Reads the model's keys and tensors, the log-mel matrix of the one chunk the
engine dumped (DIR/STAGEenc.mel.in, [mels, frames]) and the prompt ids
(DIR/STAGEprompt.i32); N_SAMPLES is the utterance's length, KV_PATH (f32 or
f16) the type of the engine's key/value cache. Compares the encoder taps
(enc.pos_add.out, enc.block.0.out, enc.block.<last>.out, enc.ln_post.out),
the merge and adaptor taps (enc.merge.out, enc.adaptor.out) and the decoder
taps (dec.token_emb, dec.audio_injected, dec.block.0.out,
dec.block.<last>.out, dec.out_before_head, dec.logits_raw) with tolerances
from the weights' types, then requires each misreading in VARIANTS to land
far outside them. Writes greedy ids for STEPS steps (full recomputation each
step) with the top-two margin as STAGEref.greedy.txt lines
"id margin hex-bytes-of-its-text". Exit 0: all within tolerance and every
variant far; 1: otherwise; 77: numpy or torch missing.

Encoder: 1-D convolution (kernel 3, stride 1, padding 1), exact GELU,
convolution (kernel 3, stride 2, padding 1), exact GELU, plus the first T
learned positions; pre-norm blocks (LayerNorm 1e-5; attention whose keys
take no bias; GELU MLP); final LayerNorm. The first ceil(n / (2 hop merge))
x merge frames are kept. Merge: every merge consecutive frames side by side;
adaptor: SiLU(fc1), fc2, LayerNorm with the decoder's rms_norm_eps. Decoder:
token embeddings with the audio rows at the placeholders; layers of RMSNorm,
Q/K/V, per-head RMSNorm of Q and K, NeoX rotation, grouped-query causal
attention (query head q on key/value head q // (heads / kv heads)), output
projection, RMSNorm, SwiGLU; final RMSNorm and the tied head.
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
    "transposed encoder query projection": {"transpose": "enc.blocks.0.attn.q.weight"},
    "merge stacking features, not frames": {"merge": "strided"},
    "GELU in the adaptor": {"adaptor_act": "gelu"},
    "adjacent rotary pairing": {"rope": "adjacent"},
    "key/value head q mod n_kv_heads": {"gqa": "mod"},
}


class Model:
    def __init__(self, kv, weights, mel, prompt_ids, n_samples, transpose=None, merge="frames", adaptor_act="silu",
                 rope="neox", gqa="interleave"):
        self.kv = kv
        self.T = {k: torch.from_numpy(v) for k, v in weights.items()}
        if transpose is not None:
            self.T[transpose] = self.T[transpose].T.contiguous()
        self.mel = mel
        self.prompt_ids = prompt_ids
        self.n_samples = n_samples
        self.merge_kind, self.adaptor_act, self.rope_kind, self.gqa = merge, adaptor_act, rope, gqa
        self.taps = {}

    def key(self, name):
        return self.kv["stt.moss." + name]

    def encoder(self):
        T, taps = self.T, self.taps
        x = self.mel.unsqueeze(0)  # [1, mels, frames]
        x = F.gelu(F.conv1d(x, T["enc.conv.0.weight"], T["enc.conv.0.bias"], stride=1, padding=1))
        x = F.gelu(F.conv1d(x, T["enc.conv.1.weight"], T["enc.conv.1.bias"], stride=2, padding=1))
        x = x[0].T  # [T, d]
        t = x.shape[0]
        x = x + T["enc.pos_emb.weight"][:t]
        taps["enc.pos_add.out"] = x
        dm = self.key("encoder.d_model")
        heads = self.key("encoder.n_heads")
        hd = dm // heads
        n_enc = self.key("encoder.n_layers")
        for layer in range(n_enc):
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
            if layer == 0:
                taps["enc.block.0.out"] = x
            if layer == n_enc - 1 and layer > 0:
                taps[f"enc.block.{layer}.out"] = x
        x = F.layer_norm(x, (dm,), T["enc.final_norm.weight"], T["enc.final_norm.bias"], 1e-5)
        taps["enc.ln_post.out"] = x
        m = self.key("audio_merge_size")
        per_token = 2 * self.kv["stt.frontend.hop_length"] * m
        tokens = (self.n_samples - 1) // per_token + 1
        kept = x[: tokens * m]
        if self.merge_kind == "strided":
            merged = kept.reshape(m, tokens, dm).permute(1, 0, 2).reshape(tokens, m * dm)
        else:
            merged = kept.reshape(tokens, m * dm)
        taps["enc.merge.out"] = merged
        y = merged @ T["adaptor.fc1.weight"].T + T["adaptor.fc1.bias"]
        y = F.gelu(y) if self.adaptor_act == "gelu" else F.silu(y)
        y = y @ T["adaptor.fc2.weight"].T + T["adaptor.fc2.bias"]
        h = y.shape[-1]
        y = F.layer_norm(y, (h,), T["adaptor.norm_out.weight"], T["adaptor.norm_out.bias"],
                         self.key("decoder.rms_norm_eps"))
        taps["enc.adaptor.out"] = y
        self.audio = y

    def decoder(self, ids, taps):
        T = self.T
        emb = T["dec.token_embd.weight"]
        audio_id = self.key("audio_token_id")
        slots = [i for i, t in enumerate(self.prompt_ids) if t == audio_id]
        x = emb[torch.tensor(ids)].clone()
        if taps:
            self.taps["dec.token_emb"] = x.clone()
        x[slots] = self.audio
        if taps:
            self.taps["dec.audio_injected"] = x.clone()
        n_dec = self.key("decoder.n_layers")

        def tap(layer, x):
            if taps and (layer == 0 or layer == n_dec - 1):
                self.taps[f"dec.block.{layer}.out"] = x

        eps = self.key("decoder.rms_norm_eps")
        x = decoder_layers(T, x, "dec.blocks.", n_dec, self.key("decoder.n_heads"), self.key("decoder.n_kv_heads"),
                           self.key("decoder.head_dim"), eps, self.key("decoder.rope_theta"), self.rope_kind, self.gqa,
                           qk_norm=True, tap=tap)
        x = rms_norm(x, T["dec.output_norm.weight"], eps)
        if taps:
            self.taps["dec.out_before_head"] = x
        logits = x[-1] @ emb.T
        if taps:
            self.taps["dec.logits_raw"] = logits
        return logits

    def prefill_taps(self):
        self.encoder()
        self.decoder(list(self.prompt_ids), True)
        return {name: t.detach().numpy() for name, t in self.taps.items()}


def stages_of(name):
    """The products and norms behind a tap."""
    if name.startswith("enc.block.") and not name.startswith("enc.block.0."):
        return 12
    return {"enc.pos_add.out": 4, "enc.block.0.out": 8, "enc.ln_post.out": 13, "enc.merge.out": 13,
            "enc.adaptor.out": 16, "dec.token_emb": 1, "dec.audio_injected": 16, "dec.block.0.out": 21,
            "dec.out_before_head": 27, "dec.logits_raw": 28}.get(name, 26)


def main():
    torch.set_num_threads(1)
    model_path, d, stage, steps, kv_path, n_samples = (sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]),
                                                       sys.argv[5], int(sys.argv[6]))
    kv, weights, types = read_gguf(model_path)
    mel = torch.from_numpy(load_tap(d, stage + "enc.mel.in"))  # [mels, frames]
    prompt_ids = np.fromfile(os.path.join(d, stage + "prompt.i32"), dtype="<i4").tolist()
    print(f"python-ref: {blas_report()}")

    ref = Model(kv, weights, mel, prompt_ids, n_samples)
    cmp = Comparator(d, stage)
    encoder_path = dtype_path(types, [n for n in types if n.startswith(("enc.", "adaptor.", "frontend."))])
    decoder_path = max(dtype_path(types), kv_path, key=PATHS.index)
    for name, want in ref.prefill_taps().items():
        on_encoder = name.startswith("enc.")
        cmp.check(name, want, path=encoder_path if on_encoder else decoder_path, stages=stages_of(name))
    for label, options in VARIANTS.items():
        cmp.variant(label, Model(kv, weights, mel, prompt_ids, n_samples, **options).prefill_taps())

    ids = list(prompt_ids)

    def decode(ids):
        return ref.decoder(ids, False)

    lines = greedy(decode, ids, steps, kv["tokenizer.ggml.eos_token_id"], kv["tokenizer.ggml.tokens"])
    check_gen8(cmp, decode, ids, len(prompt_ids), d, stage, decoder_path, stages_of("dec.logits_raw"))
    write_greedy(d, stage, lines)
    return cmp.finish(sys.stdout)


if __name__ == "__main__":
    sys.exit(main())
