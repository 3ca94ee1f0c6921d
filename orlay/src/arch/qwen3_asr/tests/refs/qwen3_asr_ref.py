"""Independent torch model of a qwen3_asr file in float64, written from the
family's description, for the tap-by-tap check of the engine through the
reference kit.

Usage: qwen3_asr_ref.py MODEL.gguf DIR STAGE STEPS KV_PATH

Reads the model's keys and tensors, the log-mel matrix the engine dumped
(DIR/STAGEenc.mel.in with its shape [mels, frames]) and the prompt ids
(DIR/STAGEprompt.i32); KV_PATH (f32 or f16) is the type of the engine's
key/value cache, which the decoder's tolerances include. Compares the engine's encoder taps (enc.subsample.out,
enc.pos_add.out, enc.block.0.out, enc.block.last.out, enc.ln_post.out,
enc.proj.out) and decoder taps (dec.token_emb, dec.audio_injected,
dec.block.0.out, dec.block.last.out, dec.out_before_head, dec.logits_raw)
with tolerances from the weights' types, then requires each misreading in
VARIANTS to land far outside them (the epsilon misreadings where the
weights' path resolves them). Writes greedy ids for STEPS steps (full
recomputation each step) with the margin between the two largest logits of
each, as STAGEref.greedy.txt lines "id margin hex-bytes-of-its-text".
Exit 0: all within tolerance and every variant far; 1: otherwise; 77: numpy
or torch missing.

Encoder: chunks of 2 x n_window mel frames (the last zero-padded), each
through three 3x3 stride-2 padding-1 convolutions with exact GELU, flattened
frequency-fastest then channel, conv_out, plus a sinusoid table restarting
per chunk; the padded tail dropped; pre-norm blocks (LayerNorm 1e-5, full
attention, GELU MLP); ln_post; proj1, GELU, proj2. Decoder: the prompt's
token embeddings with the audio rows in place of the placeholders; layers of
RMSNorm, Q/K/V, per-head RMSNorm of Q and K, NeoX rotation over the head,
grouped-query causal attention (query head q on key/value head
q // (heads / kv heads)), output projection, RMSNorm, SwiGLU; final RMSNorm
and the tied head.
"""
import math
import os
import sys

from causal_lm_layers import decoder_layers, greedy, rms_norm, write_greedy
from orlay_refkit import PATHS, Comparator, blas_report, dtype_path, load_tap, need, read_gguf

np, torch = need("numpy", "torch")
F = torch.nn.functional

# Misreadings of the model a port could make; each must fail the comparison.
# At the usual small epsilons they move a tap by parts in 10^4: only float32
# weights and cache resolve them (SMALL_VARIANTS). A file whose decoder
# epsilon is LARGE_DEC_EPS or more (near the residual rows' mean square)
# moves the normed rows by percents, which F16 and Q8_0 resolve too
# (DECODER_EPS_VARIANTS).
DECODER_EPS_VARIANTS = {
    "decoder RMSNorm epsilon x10": {"dec_eps_scale": 10.0},
    "decoder RMSNorm epsilon x100": {"dec_eps_scale": 100.0},
}
SMALL_VARIANTS = dict(DECODER_EPS_VARIANTS, **{"encoder LayerNorm epsilon 1e-4": {"enc_eps": 1e-4}})
LARGE_DEC_EPS = 1e-3
VARIANTS = {
    "transposed encoder query projection": {"transpose": "enc.blocks.0.attn.q.weight"},
    "adjacent rotary pairing": {"rope": "adjacent"},
    "key/value head q mod n_kv_heads": {"gqa": "mod"},
    "sinusoid running across chunks": {"table": "running"},
}

# Where each tap sits: the products and norms behind it.
STAGES = {"enc.subsample.out": 4, "enc.pos_add.out": 4, "enc.block.0.out": 8, "enc.block.last.out": 12,
          "enc.ln_post.out": 13, "enc.proj.out": 15, "dec.token_emb": 1, "dec.audio_injected": 15,
          "dec.block.0.out": 20, "dec.block.last.out": 25, "dec.out_before_head": 26, "dec.logits_raw": 27}


class Model:
    def __init__(self, kv, weights, mel, prompt_ids, enc_eps=1e-5, dec_eps_scale=1.0, transpose=None, rope="neox",
                 gqa="interleave", table="per_chunk"):
        self.kv = kv
        self.T = {k: torch.from_numpy(v) for k, v in weights.items()}
        if transpose is not None:
            self.T[transpose] = self.T[transpose].T.contiguous()
        self.mel = mel
        self.prompt_ids = prompt_ids
        self.enc_eps, self.dec_eps_scale, self.rope_kind, self.gqa, self.table = enc_eps, dec_eps_scale, rope, gqa, table
        self.taps = {}

    def key(self, name):
        return self.kv["stt.qwen3_asr." + name]

    def encoder(self):
        T, taps = self.T, self.taps
        mels, frames = self.mel.shape
        chunk = 2 * self.key("encoder.n_window")
        n_chunks = (frames + chunk - 1) // chunk
        padded = torch.zeros(mels, n_chunks * chunk, dtype=torch.float64)
        padded[:, :frames] = self.mel
        x = padded.reshape(mels, n_chunks, chunk).permute(1, 0, 2).unsqueeze(1)  # [N, 1, mels, chunk]
        for k in range(3):
            x = F.gelu(F.conv2d(x, T[f"enc.conv.{k}.weight"], T[f"enc.conv.{k}.bias"], stride=2, padding=1))
        n, c, fq, wt = x.shape
        x = x.permute(0, 3, 1, 2).reshape(n, wt, c * fq)  # frequency fastest, then channel
        x = x @ T["enc.conv_out.weight"].T
        taps["enc.subsample.out"] = x
        dm = self.key("encoder.d_model")
        half = dm // 2
        rows = n * wt if self.table == "running" else wt
        table = torch.zeros(rows, dm, dtype=torch.float64)
        for kk in range(half):
            inv = math.exp(-kk * math.log(10000.0) / max(half - 1, 1))
            for p in range(rows):
                table[p, kk] = math.sin(p * inv)
                table[p, half + kk] = math.cos(p * inv)
        x = (x + table.reshape(-1, wt, dm)).reshape(n * wt, dm)

        def stem_len(v):
            for _ in range(3):
                v = (v + 1) // 2
            return v

        valid = (n_chunks - 1) * stem_len(chunk) + stem_len(frames - (n_chunks - 1) * chunk)
        x = x[:valid]
        taps["enc.pos_add.out"] = x
        heads = self.key("encoder.n_heads")
        hd = dm // heads
        n_enc = self.key("encoder.n_layers")
        eps = self.enc_eps
        for layer in range(n_enc):
            p = f"enc.blocks.{layer}."
            y = F.layer_norm(x, (dm,), T[p + "norm_attn.weight"], T[p + "norm_attn.bias"], eps)
            q = (y @ T[p + "attn.q.weight"].T + T[p + "attn.q.bias"]).view(valid, heads, hd).transpose(0, 1)
            k_ = (y @ T[p + "attn.k.weight"].T + T[p + "attn.k.bias"]).view(valid, heads, hd).transpose(0, 1)
            v = (y @ T[p + "attn.v.weight"].T + T[p + "attn.v.bias"]).view(valid, heads, hd).transpose(0, 1)
            a = torch.softmax(q @ k_.transpose(1, 2) / math.sqrt(hd), dim=-1) @ v
            x = x + a.transpose(0, 1).reshape(valid, dm) @ T[p + "attn.out.weight"].T + T[p + "attn.out.bias"]
            y = F.layer_norm(x, (dm,), T[p + "norm_ffn.weight"], T[p + "norm_ffn.bias"], eps)
            y = F.gelu(y @ T[p + "ffn.fc1.weight"].T + T[p + "ffn.fc1.bias"]) @ T[p + "ffn.fc2.weight"].T
            x = x + y + T[p + "ffn.fc2.bias"]
            if layer == 0:
                taps["enc.block.0.out"] = x
            if layer == n_enc - 1:
                taps["enc.block.last.out"] = x
        x = F.layer_norm(x, (dm,), T["enc.ln_post.weight"], T["enc.ln_post.bias"], eps)
        taps["enc.ln_post.out"] = x
        audio = F.gelu(x @ T["enc.proj1.weight"].T + T["enc.proj1.bias"]) @ T["enc.proj2.weight"].T + T["enc.proj2.bias"]
        taps["enc.proj.out"] = audio
        self.audio = audio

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
            if taps and layer == 0:
                self.taps["dec.block.0.out"] = x
            if taps and layer == n_dec - 1:
                self.taps["dec.block.last.out"] = x

        eps = self.key("decoder.rms_norm_eps") * self.dec_eps_scale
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


def main():
    torch.set_num_threads(1)
    model_path, d, stage, steps, kv_path = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
    kv, weights, types = read_gguf(model_path)
    mel = torch.from_numpy(load_tap(d, stage + "enc.mel.in"))  # [mels, frames]
    prompt_ids = np.fromfile(os.path.join(d, stage + "prompt.i32"), dtype="<i4").tolist()
    print(f"python-ref: {blas_report()}")

    ref = Model(kv, weights, mel, prompt_ids)
    cmp = Comparator(d, stage)
    encoder_path = dtype_path(types, [n for n in types if n.startswith(("enc.", "frontend."))])
    decoder_path = max(dtype_path(types), kv_path, key=PATHS.index)
    for name, want in ref.prefill_taps().items():
        cmp.check(name, want, path=encoder_path if name.startswith("enc.") else decoder_path, stages=STAGES[name])
    variants = dict(VARIANTS)
    if encoder_path == "f32" and decoder_path == "f32":
        variants.update(SMALL_VARIANTS)
    elif kv["stt.qwen3_asr.decoder.rms_norm_eps"] >= LARGE_DEC_EPS:
        variants.update(DECODER_EPS_VARIANTS)
    for label, options in variants.items():
        cmp.variant(label, Model(kv, weights, mel, prompt_ids, **options).prefill_taps())

    ids = list(prompt_ids)

    def decode(ids):
        return ref.decoder(ids, False)

    lines = greedy(decode, ids, steps, kv["tokenizer.ggml.eos_token_id"], kv["tokenizer.ggml.tokens"])
    write_greedy(d, stage, lines)
    return cmp.finish(sys.stdout)


if __name__ == "__main__":
    sys.exit(main())
