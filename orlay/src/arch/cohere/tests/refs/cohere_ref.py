"""Independent torch reference of the cohere model on its GGUF file, in
float64: the encoder from the dumped log-mel input through the conformer
reference (orlay/src/conformer/tests/refs) with BatchNorm from its raw
statistics and the relative positional table from its definition, and the
transformer decoder over the ten-token prompt (embedding layer norm, self and
cross attention with their biases, ReLU or SiLU feed-forward, tied head plus
head.bias) from the dumped encoder output. Every tap is compared through the
reference kit; misreadings of the decoder and the encoder must land far.

  cohere_ref.py MANIFEST DUMP_DIR
"""
import json
import math
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "conformer",
                                "tests", "refs"))

from orlay_refkit import Comparator, blas_name, load_tap, need, read_gguf  # noqa: E402

torch = need("torch")
import conformer_ref as cref  # noqa: E402

F = torch.nn.functional
DT = torch.float64


def t(a):
    return torch.as_tensor(a, dtype=DT)


class Layer:
    """One encoder layer's weights, with BatchNorm in inference form taken
    from its raw statistics (eps 1e-5 unless a variant asks otherwise)."""

    def __init__(self, tensors, prefix, bn_eps=1e-5, bn_mean=True):
        self.tensors = tensors
        self.prefix = prefix
        g = t(tensors[prefix + "conv.bn.weight"])
        b = t(tensors[prefix + "conv.bn.bias"])
        m = t(tensors[prefix + "conv.bn.running_mean"]) if bn_mean else torch.zeros_like(g)
        v = t(tensors[prefix + "conv.bn.running_var"])
        scale = g / torch.sqrt(v + bn_eps)
        self.extra = {"conv.bn_scale": scale, "conv.bn_shift": b - m * scale}

    def __call__(self, name):
        if name in self.extra:
            return self.extra[name]
        full = self.prefix + name
        return t(self.tensors[full]) if full in self.tensors else None


def positions(d, T):
    """Rows for the distances T - 1 down to -(T - 1): sin at even, cos at odd
    features, frequency 10000^(-2j/d)."""
    dist = torch.arange(T - 1, -T, -1, dtype=DT)
    j = torch.arange(d // 2, dtype=DT)
    freq = torch.exp(-(2.0 * j) * math.log(10000.0) / d)
    ang = dist[:, None] * freq[None, :]
    p = torch.zeros(2 * T - 1, d, dtype=DT)
    p[:, 0::2] = torch.sin(ang)
    p[:, 1::2] = torch.cos(ang)
    return p


def ff_whole(x, W, which):
    """The macaron feed-forward misread as a full step."""
    h = cref.layer_norm(x, W(f"norm_{which}.weight"), W(f"norm_{which}.bias"))
    h = F.silu(cref.linear(h, W(f"{which}.linear1.weight"), W(f"{which}.linear1.bias")))
    return x + cref.linear(h, W(f"{which}.linear2.weight"), W(f"{which}.linear2.bias"))


def encoder(case, tensors, mel, bn_eps=1e-5, bn_mean=True, whole_ff=False):
    """Taps of the encoder: pre-encode, every layer's output, projection."""
    pre = cref.Weights.__new__(cref.Weights)
    pre.tensors, pre.prefix = tensors, "enc.pre_encode."
    x = cref.pre_encode({}, pre, mel, {})
    taps = {"enc.pre_encode.out": x}
    T = x.shape[1]
    opt = {"d_model": case["d_model"], "n_heads": case["enc_heads"], "conv_kernel": case["conv_kernel"]}
    pos = positions(case["d_model"], T)
    half = cref.ff_half
    if whole_ff:
        cref.ff_half = ff_whole
    for i in range(case["enc_layers"]):
        lt = {}
        cref.block(opt, Layer(tensors, f"enc.blocks.{i}.", bn_eps, bn_mean), x, pos, lt)
        x = lt["out"]
        taps[f"enc.block.{i}.out"] = x
    cref.ff_half = half
    taps["enc.final"] = x
    taps["enc_dec_proj.out"] = cref.linear(x, t(tensors["enc_dec_proj.weight"]), t(tensors["enc_dec_proj.bias"]))
    return taps


def layer_norm(x, w, b, eps):
    mean = x.mean(-1, keepdim=True)
    var = ((x - mean) ** 2).mean(-1, keepdim=True)
    return (x - mean) / torch.sqrt(var + eps) * w + b


def attention(q, k, v, heads, causal):
    """q (Tq, d), k and v (Tk, d) -> (Tq, d), one head at a time."""
    Tq, d = q.shape
    hd = d // heads
    out = torch.zeros(Tq, d, dtype=DT)
    for h in range(heads):
        sl = slice(h * hd, (h + 1) * hd)
        scores = q[:, sl] @ k[:, sl].T / math.sqrt(hd)
        if causal:
            scores = scores + torch.triu(torch.full((Tq, k.shape[0]), float("-inf"), dtype=DT), diagonal=1)
        out[:, sl] = torch.softmax(scores, dim=-1) @ v[:, sl]
    return out


def decoder(case, tensors, enc, eps=1e-5, pos_shift=0, cross_v_bias=True, cross_k_bias=True):
    W = lambda name: t(tensors[name])  # noqa: E731
    ids = torch.tensor(case["prompt"], dtype=torch.long)
    n = len(case["prompt"])
    emb = W("dec.embed.token.weight")
    x = emb[ids] + W("dec.embed.pos_enc")[pos_shift:pos_shift + n]
    taps = {"dec.token_emb": emb[ids], "dec.pos_emb": W("dec.embed.pos_enc")[pos_shift:pos_shift + n]}
    x = layer_norm(x, W("dec.embed.norm.weight"), W("dec.embed.norm.bias"), eps)
    taps["dec.embed_norm"] = x
    heads = case["dec_heads"]
    act = F.relu if case["activation"] == "relu" else F.silu
    for layer in range(case["dec_layers"]):
        p = f"dec.blocks.{layer}."
        lin = lambda z, name, bias=True: z @ W(p + name + ".weight").T + (W(p + name + ".bias") if bias else 0)  # noqa
        h = layer_norm(x, W(p + "norm_self.weight"), W(p + "norm_self.bias"), eps)
        a = attention(lin(h, "self_attn.q"), lin(h, "self_attn.k"), lin(h, "self_attn.v"), heads, True)
        taps[f"dec.layer.{layer}.self_attn.out"] = lin(a, "self_attn.out")
        x = x + taps[f"dec.layer.{layer}.self_attn.out"]
        h = layer_norm(x, W(p + "norm_cross.weight"), W(p + "norm_cross.bias"), eps)
        a = attention(lin(h, "cross_attn.q"), lin(enc, "cross_attn.k", cross_k_bias),
                      lin(enc, "cross_attn.v", cross_v_bias), heads, False)
        taps[f"dec.layer.{layer}.cross_attn.out"] = lin(a, "cross_attn.out")
        x = x + taps[f"dec.layer.{layer}.cross_attn.out"]
        h = layer_norm(x, W(p + "norm_ff.weight"), W(p + "norm_ff.bias"), eps)
        # The sublayer outputs (before their residuals) are canary's decoder taps.
        taps[f"dec.layer.{layer}.ffn.out"] = lin(act(lin(h, "ff.dense_in")), "ff.dense_out")
        x = x + taps[f"dec.layer.{layer}.ffn.out"]
        taps[f"dec.block.{layer}.out"] = x
    x = layer_norm(x, W("dec.final_norm.weight"), W("dec.final_norm.bias"), eps)
    taps["dec.out_before_head"] = x
    logits = x @ emb.T + W("head.bias")
    taps["dec.logits_raw"] = logits
    taps["dec.logits"] = torch.log_softmax(logits, dim=-1) if case["log_softmax"] else logits
    return taps


def check_fold(cmp, case, tensors):
    """The load's BatchNorm fold against numpy's, from the raw statistics."""
    import numpy as np
    for i in range(case["enc_layers"]):
        p = f"enc.blocks.{i}.conv.bn."
        g, b, m, v = (np.asarray(tensors[p + n], dtype=np.float64) for n in ("weight", "bias", "running_mean", "running_var"))
        scale = g / np.sqrt(v + 1e-5)
        cmp.check(f"fold.bn_scale.{i}", scale, path="f32", stages=1)
        cmp.check(f"fold.bn_shift.{i}", b - m * scale, path="f32", stages=1)


def encoder_stages(case):
    """The stages of an encoder tap k products deep: the subsampling's first
    convolution multiplies F16 columns whatever the weights."""
    return lambda k: {"f16": k + 2} if case["path"] == "f16" else {"f16": 2, "f32": k}


def check_encoder_blocks(cmp, case, taps, middle=lambda n: max(n // 2 - 1, 0)):
    """The subsampling and the tapped blocks, layers 0, `middle`(n) and n - 1
    (about a dozen products and norms a layer); returns the depth after the
    last block."""
    stages = encoder_stages(case)
    n = case["enc_layers"]
    cmp.check("enc.pre_encode.out", taps["enc.pre_encode.out"], stages=stages(4))
    for i in sorted({0, middle(n), n - 1}):
        cmp.check(f"enc.block.{i}.out", taps[f"enc.block.{i}.out"], stages=stages(4 + 14 * (i + 1)))
    return 4 + 14 * n


def check_decoder(cmp, case, dec, sublayers=False):
    """The decoder's taps: every layer's output, or with `sublayers` the
    self-attention, cross-attention and feed-forward outputs of layers 0,
    n / 2 and n - 1 (canary's)."""
    dp = case["decoder_path"]
    cmp.check("dec.token_emb", dec["dec.token_emb"], path=dp, stages=1)
    cmp.check("dec.pos_emb", dec["dec.pos_emb"], path=dp, stages=1)
    cmp.check("dec.embed_norm", dec["dec.embed_norm"], path=dp, stages=2)
    n = case["dec_layers"]
    for layer in (sorted({0, n // 2, n - 1}) if sublayers else range(n)):
        if not sublayers:
            cmp.check(f"dec.block.{layer}.out", dec[f"dec.block.{layer}.out"], path=dp, stages=2 + 12 * (layer + 1))
            continue
        for k, part in enumerate(("self_attn", "cross_attn", "ffn")):
            name = f"dec.layer.{layer}.{part}.out"
            cmp.check(name, dec[name], path=dp, stages=2 + 12 * layer + 4 * (k + 1))
    deep = 3 + 12 * case["dec_layers"]
    cmp.check("dec.out_before_head", dec["dec.out_before_head"], path=dp, stages=deep)
    cmp.check("dec.logits_raw", dec["dec.logits_raw"], path=dp, stages=deep + 1)
    cmp.check("dec.logits", dec["dec.logits"], path=dp, stages=deep + 2)


def check_variants(cmp, wrong_decoder, wrong_encoder, dec, extra=(), layer_tap="dec.block.0.out"):
    """Misreadings of the decoder (`wrong_decoder(**kwargs)`, plus `extra`)
    and of the encoder must land far from the engine."""
    names = ["dec.embed_norm", layer_tap, "dec.out_before_head", "dec.logits_raw"]
    for label, kwargs in (("layer norm epsilon 1e-3", {"eps": 1e-3}),
                          ("positions offset by one", {"pos_shift": 1}),
                          ("cross-attention without its value bias", {"cross_v_bias": False})) + tuple(extra):
        wrong = wrong_decoder(**kwargs)
        cmp.variant(label, {k: wrong[k] for k in names})
    for label, kwargs in (("BatchNorm without its running mean", {"bn_mean": False}),
                          ("feed-forward halves taken whole", {"whole_ff": True})):
        wrong = wrong_encoder(**kwargs)
        cmp.variant(label, {"enc.block.0.out": wrong["enc.block.0.out"], "enc.final": wrong["enc.final"]})
    # A key bias shifts every score of a query alike: the soft-max cannot
    # see it, so leaving it out is no variant (shown here, not asserted far).
    same = wrong_decoder(cross_k_bias=False)
    diff = float((same["dec.logits_raw"] - dec["dec.logits_raw"]).abs().max())
    print(f"cross-attention without its key bias: logits move by {diff:.3g}", file=sys.stderr)
    if diff > 1e-9:
        cmp._fail("key bias", f"a key bias changed the logits by {diff:.3g}")


def run_case(case, dump_dir):
    cmp = Comparator(dump_dir, case["stage"] + ".")
    _, tensors, _ = read_gguf(case["weights"])
    check_fold(cmp, case, tensors)
    mel = t(load_tap(dump_dir, case["stage"] + ".enc.mel.in"))
    mel = mel.reshape(1, 1, *mel.shape[-2:])
    enc_taps = encoder(case, tensors, mel)
    depth = check_encoder_blocks(cmp, case, enc_taps)
    cmp.check("enc.final", enc_taps["enc.final"], stages=encoder_stages(case)(depth))
    cmp.check("enc_dec_proj.out", enc_taps["enc_dec_proj.out"], stages=encoder_stages(case)(depth + 1))

    enc = t(load_tap(dump_dir, case["stage"] + ".enc_dec_proj.out"))
    dec_taps = decoder(case, tensors, enc)
    check_decoder(cmp, case, dec_taps)
    if case.get("variants"):
        check_variants(cmp, lambda **kw: decoder(case, tensors, enc, **kw),
                       lambda **kw: encoder(case, tensors, mel, **kw), dec_taps)
    return cmp


def main(run=run_case):
    with open(sys.argv[1], encoding="utf-8") as f:
        cases = json.load(f)
    torch.set_num_threads(1)
    print(f"torch {torch.__version__}, BLAS: {blas_name()}", file=sys.stderr)
    failed = 0
    for case in cases:
        failed |= run(case, sys.argv[2]).finish(sys.stderr)
    return failed


if __name__ == "__main__":
    sys.exit(main())
