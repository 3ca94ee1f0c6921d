"""Whisper's encoder, cross keys/values and decoder in torch (float64), from
the weights of a GGUF file: the reference for the graph tests.

usage: whisper_graph_ref.py model.gguf in_dir out_dir
in_dir:  mel.f32 (frames x n_mels, frame-major), tokens.i32 (decoder tokens)
out_dir: one raw little-endian f32 file per tap, innermost dimension last;
         for each misreading in VARIANTS, variant.<name>.enc.final.f32 and
         variant.<name>.dec.logits_raw.f32 (the test requires each far from
         the engine); blas.txt names the BLAS.
"""
import os
import sys

from orlay_refkit import blas_report, need  # also puts the GGUF reader on the path
from gguf_reader import F16, F32, GgufFile  # noqa: E402

np, torch = need("numpy", "torch")
F = torch.nn.functional

# Misreadings of the model a port could make.
VARIANTS = {
    "no_causal_mask": {"causal": False},
    "scale_by_head_dim": {"scale_power": 1.0},
    "post_norm_blocks": {"post_norm": True},
}


def main():
    model, in_dir, out_dir = sys.argv[1:4]
    # Only numbers are read from the keys: text that is not UTF-8 does not stop the reference.
    gguf = GgufFile(model, text_errors="replace")
    keys, w = gguf.keys, gguf.tensors(np.float64, types=(F32, F16))
    t = lambda name: torch.from_numpy(np.ascontiguousarray(w[name]))  # noqa: E731
    opt = lambda name: t(name) if name in w else None  # noqa: E731
    n_mels = keys["stt.whisper.encoder.num_mel_bins"]
    enc_heads = keys["stt.whisper.encoder.n_heads"]
    dec_heads = keys["stt.whisper.decoder.n_heads"]
    enc_layers = keys["stt.whisper.encoder.n_layers"]
    dec_layers = keys["stt.whisper.decoder.n_layers"]

    mel = np.fromfile(os.path.join(in_dir, "mel.f32"), dtype="<f4").astype(np.float64).reshape(-1, n_mels)
    tokens = torch.from_numpy(np.fromfile(os.path.join(in_dir, "tokens.i32"), dtype="<i4").astype(np.int64))

    saving = {"prefix": "", "all": True}

    def save(name, x):
        if saving["all"] or name in ("enc.final", "dec.logits_raw"):
            path = os.path.join(out_dir, saving["prefix"] + name + ".f32")
            np.ascontiguousarray(x.detach().numpy(), dtype="<f4").tofile(path)

    def ln(x, p):
        return F.layer_norm(x, (x.shape[-1],), opt(p + ".weight"), opt(p + ".bias"), eps=1e-5)

    def lin(x, p, bias=True):
        y = x @ t(p + ".weight").T
        b = opt(p + ".bias") if bias else None
        return y + b if b is not None else y

    options = {"causal": True, "scale_power": 0.5, "post_norm": False}

    def attention(xq, xkv, p, heads, causal):
        causal = causal and options["causal"]
        d = xq.shape[-1]
        hd = d // heads
        q = lin(xq, p + ".q").reshape(-1, heads, hd).transpose(0, 1)
        k = lin(xkv, p + ".k", bias=False).reshape(-1, heads, hd).transpose(0, 1)
        v = lin(xkv, p + ".v").reshape(-1, heads, hd).transpose(0, 1)
        s = (q @ k.transpose(1, 2)) * (1.0 / np.float32(hd) ** options["scale_power"])
        if causal:
            n = s.shape[-1]
            s = s.masked_fill(torch.triu(torch.ones(n, n, dtype=torch.bool), 1), float("-inf"))
        o = torch.softmax(s, dim=-1) @ v
        return lin(o.transpose(0, 1).reshape(-1, heads * hd), p + ".out")

    def ffn(x, p):
        return lin(F.gelu(lin(x, p + ".fc1")), p + ".fc2")

    def forward():
        # Encoder.
        x = torch.from_numpy(mel.T.copy())[None]
        c1 = F.gelu(F.conv1d(x, t("enc.conv.0.weight"), t("enc.conv.0.bias"), stride=1, padding=1))
        save("enc.conv1.out", c1[0].T)
        c2 = F.gelu(F.conv1d(c1, t("enc.conv.1.weight"), t("enc.conv.1.bias"), stride=2, padding=1))
        save("enc.conv2.out", c2[0].T)
        n_enc = c2.shape[-1]
        h = c2[0].T + t("enc.pos_emb.weight")[:n_enc]
        save("enc.embed.out", h)
        for i in range(enc_layers):
            p = f"enc.blocks.{i}."
            if options["post_norm"]:
                h = ln(h + attention(h, h, p + "attn", enc_heads, False), p + "norm_attn")
                h = ln(h + ffn(h, p + "ffn"), p + "norm_ffn")
            else:
                h = h + attention(ln(h, p + "norm_attn"), ln(h, p + "norm_attn"), p + "attn", enc_heads, False)
                h = h + ffn(ln(h, p + "norm_ffn"), p + "ffn")
            save(f"enc.block.{i}.out", h)
        enc = ln(h, "enc.final_norm")
        save("enc.final", enc)

        # Cross-attention keys and values per decoder layer.
        for i in range(dec_layers):
            p = f"dec.blocks.{i}.cross_attn"
            save(f"cross_k.{i}", lin(enc, p + ".k", bias=False))
            save(f"cross_v.{i}", lin(enc, p + ".v"))

        # Decoder over the whole token list.
        emb = t("dec.token_embd.weight")
        y = emb[tokens] + t("dec.pos_emb.weight")[: len(tokens)]
        for i in range(dec_layers):
            p = f"dec.blocks.{i}."
            if options["post_norm"]:
                y = ln(y + attention(y, y, p + "self_attn", dec_heads, True), p + "norm_self")
                y = ln(y + attention(y, enc, p + "cross_attn", dec_heads, False), p + "norm_cross")
                y = ln(y + ffn(y, p + "ffn"), p + "norm_ffn")
            else:
                y = y + attention(ln(y, p + "norm_self"), ln(y, p + "norm_self"), p + "self_attn", dec_heads, True)
                y = y + attention(ln(y, p + "norm_cross"), enc, p + "cross_attn", dec_heads, False)
                y = y + ffn(ln(y, p + "norm_ffn"), p + "ffn")
            save(f"dec.block.{i}.out", y)
        logits_raw = ln(y, "dec.final_norm") @ emb.T
        save("dec.logits_raw", logits_raw)
        save("dec.logits", torch.log_softmax(logits_raw, dim=-1))

    forward()
    saving["all"] = False
    for name, chosen in VARIANTS.items():
        options.update({"causal": True, "scale_power": 0.5, "post_norm": False})
        options.update(chosen)
        saving["prefix"] = f"variant.{name}."
        forward()
    with open(os.path.join(out_dir, "blas.txt"), "w", encoding="ascii") as f:
        f.write(blas_report() + "\n")


if __name__ == "__main__":
    main()
