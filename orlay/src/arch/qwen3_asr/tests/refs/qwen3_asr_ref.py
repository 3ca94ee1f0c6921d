"""Independent torch model of a qwen3_asr file, written from the family's
description, for the tap-by-tap check of the engine.

Usage: qwen3_asr_ref.py MODEL.gguf DIR STEPS

Reads the model's keys and F32/F16 tensors with the references' GGUF reader,
the log-mel matrix the engine dumped (DIR/enc.mel.in.f32 with its .json shape
[mels, frames]) and the prompt ids (DIR/prompt.i32). Writes ref.<tap>.f32
for the encoder taps (enc.subsample.out, enc.pos_add.out, enc.block.0.out,
enc.block.last.out, enc.ln_post.out, enc.proj.out) and the decoder taps
(dec.token_emb, dec.audio_injected, dec.block.0.out, dec.block.last.out,
dec.out_before_head, dec.logits_raw), in the dumps' row-major layouts; then
greedy ids for STEPS steps (full recomputation each step) with the margin
between the two largest logits of each, as ref.greedy.txt lines "id margin
hex-bytes-of-its-text";
and the BLAS torch loaded as blas.txt.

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
import json
import math
import os
import sys

_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(_HERE, "..", "..", "..", "..", "..", "testing", "refkit"))
from orlay_refkit import need  # noqa: E402 - also puts the GGUF reader on the path
from gguf_reader import F16, F32, GgufFile  # noqa: E402


def byte_decoder():
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + list(range(ord("®"), ord("ÿ") + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return {chr(c): b for b, c in zip(bs, cs)}


def main():
    np, torch = need("numpy", "torch")
    F = torch.nn.functional
    torch.set_num_threads(1)
    model_path, d, steps = sys.argv[1], sys.argv[2], int(sys.argv[3])
    model = GgufFile(model_path)
    kv, w = model.keys, model.tensors(types=(F32, F16))
    T = {k: torch.from_numpy(v) for k, v in w.items()}

    def key(name):
        return kv["stt.qwen3_asr." + name]

    def save(name, t):
        t.detach().contiguous().numpy().astype("<f4").tofile(os.path.join(d, "ref." + name + ".f32"))

    # ---- encoder ----
    with open(os.path.join(d, "enc.mel.in.json"), encoding="utf-8") as f:
        mels, frames = json.load(f)["shape"]
    mel = torch.from_numpy(np.fromfile(os.path.join(d, "enc.mel.in.f32"), dtype="<f4").reshape(mels, frames).copy())
    chunk = 2 * key("encoder.n_window")
    n_chunks = (frames + chunk - 1) // chunk
    padded = torch.zeros(mels, n_chunks * chunk)
    padded[:, :frames] = mel
    x = padded.reshape(mels, n_chunks, chunk).permute(1, 0, 2).unsqueeze(1)  # [N, 1, mels, chunk]
    for k in range(3):
        x = F.gelu(F.conv2d(x, T[f"enc.conv.{k}.weight"], T[f"enc.conv.{k}.bias"], stride=2, padding=1))
    n, c, fq, wt = x.shape
    x = x.permute(0, 3, 1, 2).reshape(n, wt, c * fq)  # frequency fastest, then channel
    x = x @ T["enc.conv_out.weight"].T
    save("enc.subsample.out", x)
    dm = key("encoder.d_model")
    half = dm // 2
    table = torch.zeros(wt, dm, dtype=torch.float64)
    for kk in range(half):
        inv = math.exp(-kk * math.log(10000.0) / max(half - 1, 1))
        for p in range(wt):
            table[p, kk] = math.sin(p * inv)
            table[p, half + kk] = math.cos(p * inv)
    x = (x + table.float()).reshape(n * wt, dm)

    def stem_len(v):
        for _ in range(3):
            v = (v + 1) // 2
        return v

    valid = (n_chunks - 1) * stem_len(chunk) + stem_len(frames - (n_chunks - 1) * chunk)
    x = x[:valid]
    save("enc.pos_add.out", x)
    heads = key("encoder.n_heads")
    hd = dm // heads
    n_enc = key("encoder.n_layers")
    for layer in range(n_enc):
        p = f"enc.blocks.{layer}."
        y = F.layer_norm(x, (dm,), T[p + "norm_attn.weight"], T[p + "norm_attn.bias"], 1e-5)
        q = (y @ T[p + "attn.q.weight"].T + T[p + "attn.q.bias"]).view(valid, heads, hd).transpose(0, 1)
        k_ = (y @ T[p + "attn.k.weight"].T + T[p + "attn.k.bias"]).view(valid, heads, hd).transpose(0, 1)
        v = (y @ T[p + "attn.v.weight"].T + T[p + "attn.v.bias"]).view(valid, heads, hd).transpose(0, 1)
        a = torch.softmax(q @ k_.transpose(1, 2) / math.sqrt(hd), dim=-1) @ v
        x = x + a.transpose(0, 1).reshape(valid, dm) @ T[p + "attn.out.weight"].T + T[p + "attn.out.bias"]
        y = F.layer_norm(x, (dm,), T[p + "norm_ffn.weight"], T[p + "norm_ffn.bias"], 1e-5)
        y = F.gelu(y @ T[p + "ffn.fc1.weight"].T + T[p + "ffn.fc1.bias"]) @ T[p + "ffn.fc2.weight"].T
        x = x + y + T[p + "ffn.fc2.bias"]
        if layer == 0:
            save("enc.block.0.out", x)
        if layer == n_enc - 1:
            save("enc.block.last.out", x)
    x = F.layer_norm(x, (dm,), T["enc.ln_post.weight"], T["enc.ln_post.bias"], 1e-5)
    save("enc.ln_post.out", x)
    audio = F.gelu(x @ T["enc.proj1.weight"].T + T["enc.proj1.bias"]) @ T["enc.proj2.weight"].T + T["enc.proj2.bias"]
    save("enc.proj.out", audio)

    # ---- decoder ----
    emb = T["dec.token_embd.weight"]
    h = key("decoder.hidden_size")
    nq, nkv, dh = key("decoder.n_heads"), key("decoder.n_kv_heads"), key("decoder.head_dim")
    eps, theta = key("decoder.rms_norm_eps"), key("decoder.rope_theta")
    n_dec = key("decoder.n_layers")
    audio_id = key("audio_token_id")

    def rms(t, weight):
        return t * torch.rsqrt(t.pow(2).mean(-1, keepdim=True) + eps) * weight

    def rope(t, n):
        half_d = dh // 2
        inv = theta ** (-(torch.arange(0, half_d, dtype=torch.float64) * 2.0 / dh))
        ang = torch.arange(n, dtype=torch.float64)[:, None] * inv[None, :]
        cos, sin = ang.cos().float()[:, None, :], ang.sin().float()[:, None, :]
        a, b = t[..., :half_d], t[..., half_d:]
        return torch.cat((a * cos - b * sin, b * cos + a * sin), dim=-1)

    prompt_ids = np.fromfile(os.path.join(d, "prompt.i32"), dtype="<i4").tolist()
    slots = [i for i, t in enumerate(prompt_ids) if t == audio_id]

    def forward(ids, taps):
        n = len(ids)
        x = emb[torch.tensor(ids)].clone()
        if taps:
            save("dec.token_emb", x)
        x[slots] = audio
        if taps:
            save("dec.audio_injected", x)
        causal = torch.triu(torch.ones(n, n, dtype=torch.bool), diagonal=1)
        for layer in range(n_dec):
            p = f"dec.blocks.{layer}."
            y = rms(x, T[p + "norm_attn.weight"])
            q = rope(rms((y @ T[p + "attn.q.weight"].T).view(n, nq, dh), T[p + "attn.q_norm.weight"]), n)
            k_ = rope(rms((y @ T[p + "attn.k.weight"].T).view(n, nkv, dh), T[p + "attn.k_norm.weight"]), n)
            v = (y @ T[p + "attn.v.weight"].T).view(n, nkv, dh)
            k_, v = k_.repeat_interleave(nq // nkv, dim=1), v.repeat_interleave(nq // nkv, dim=1)
            s = torch.einsum("thd,shd->hts", q, k_) / torch.sqrt(torch.tensor(float(dh)))
            a = torch.einsum("hts,shd->thd", s.masked_fill(causal, float("-inf")).softmax(-1), v).reshape(n, nq * dh)
            x = x + a @ T[p + "attn.o.weight"].T
            y = rms(x, T[p + "norm_ffn.weight"])
            x = x + (F.silu(y @ T[p + "ffn.gate.weight"].T) * (y @ T[p + "ffn.up.weight"].T)) @ T[p + "ffn.down.weight"].T
            if taps and layer == 0:
                save("dec.block.0.out", x)
            if taps and layer == n_dec - 1:
                save("dec.block.last.out", x)
        x = rms(x, T["dec.output_norm.weight"])
        if taps:
            save("dec.out_before_head", x)
        logits = x[-1] @ emb.T
        if taps:
            save("dec.logits_raw", logits)
        return logits

    ids = list(prompt_ids)
    eos = kv["tokenizer.ggml.eos_token_id"]
    pieces = kv["tokenizer.ggml.tokens"]
    dec = byte_decoder()
    lines = []
    for step in range(steps):
        logits = forward(ids, step == 0)
        top = torch.topk(logits, 2)
        nxt = int(top.indices[0])
        text = b"" if nxt == eos else bytes(dec.get(ch, 0) for ch in pieces[nxt])
        lines.append(f"{nxt} {float(top.values[0] - top.values[1]):.9g} {text.hex() or '-'}")
        ids.append(nxt)
        if nxt == eos:
            break
    with open(os.path.join(d, "ref.greedy.txt"), "w", encoding="ascii") as f:
        f.write("\n".join(lines) + "\n")
    blas = sorted({line.split()[-1] for line in open("/proc/self/maps", encoding="ascii", errors="replace")
                   if "blas" in line.lower() and line.split()[-1].startswith("/")})
    with open(os.path.join(d, "blas.txt"), "w", encoding="ascii") as f:
        f.write(f"torch {torch.__version__}, BLAS: {', '.join(blas) or 'none loaded'}\n")


if __name__ == "__main__":
    main()
