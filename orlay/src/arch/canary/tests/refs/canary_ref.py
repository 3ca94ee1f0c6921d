"""Independent torch reference of the canary model on its GGUF file, in
float64. The encoder and the pre-norm decoder are cohere's reference
(orlay/src/arch/cohere/tests/refs/cohere_ref.py, itself on the conformer
blocks' reference) read through canary's tensor names; canary's own parts are
computed here: the optional encoder projection ("enc.native" then
"enc.final"), the relative positional table, and the separate output head
(dec.head.weight, not the token table). Every tap is compared through the
reference kit; misreadings of the decoder and the encoder must land far.

  canary_ref.py MANIFEST DUMP_DIR
"""
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "cohere", "tests", "refs"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "conformer", "tests", "refs"))

from orlay_refkit import Comparator, blas_name, load_tap, need, read_gguf  # noqa: E402

torch = need("torch")
import cohere_ref as cohere  # noqa: E402

DT = torch.float64

# Canary's decoder names -> the names cohere's reference reads.
DECODER_NAMES = (("norm1", "norm_self"), ("norm2", "norm_cross"), ("norm3", "norm_ff"),
                 ("self_attn.o", "self_attn.out"), ("cross_attn.o", "cross_attn.out"),
                 ("ffn.up", "ff.dense_in"), ("ffn.down", "ff.dense_out"))


def as_cohere(tensors, case):
    """The file's tensors under cohere's names; without enc.proj the
    projection is the identity."""
    out = {}
    for name, value in tensors.items():
        if name.startswith("dec.layer."):
            _, _, layer, rest = name.split(".", 3)
            for ours, theirs in DECODER_NAMES:
                if rest.startswith(ours + "."):
                    rest = theirs + rest[len(ours):]
                    break
            name = f"dec.blocks.{layer}.{rest}"
        elif name.startswith("dec.norm."):
            name = "dec.final_norm." + name[len("dec.norm."):]
        elif name == "dec.head.bias":
            name = "head.bias"
        elif name.startswith("enc.proj."):
            name = "enc_dec_proj." + name[len("enc.proj."):]
        out[name] = value
    if "enc_dec_proj.weight" not in out:
        import numpy as np
        out["enc_dec_proj.weight"] = np.eye(case["d_model"])
        out["enc_dec_proj.bias"] = np.zeros(case["d_model"])
    return out


def encoder(case, tensors, mel, **kwargs):
    taps = cohere.encoder(case, tensors, mel, **kwargs)
    taps["enc.native"] = taps["enc.final"]
    taps["enc.final"] = taps.pop("enc_dec_proj.out")
    return taps


def decoder(case, tensors, head, enc, tied=False, **kwargs):
    """cohere's decoder, with canary's separate head (or the token table when
    `tied`, a misreading)."""
    taps = cohere.decoder(case, tensors, enc, **kwargs)
    w = torch.as_tensor(tensors["dec.embed.token.weight"], dtype=DT) if tied else head[0]
    logits = taps["dec.out_before_head"] @ w.T + head[1]
    taps["dec.logits_raw"] = logits
    taps["dec.logits"] = torch.log_softmax(logits, dim=-1)
    return taps


def run_case(case, dump_dir):
    import numpy as np
    cmp = Comparator(dump_dir, case["stage"] + ".")
    _, raw, _ = read_gguf(case["weights"])
    tensors = as_cohere(raw, case)
    head = (torch.as_tensor(raw["dec.head.weight"], dtype=DT), torch.as_tensor(raw["dec.head.bias"], dtype=DT))
    path = case["path"]
    for i in range(case["enc_layers"]):
        p = f"enc.blocks.{i}.conv.bn."
        g, b, m, v = (np.asarray(raw[p + n], dtype=np.float64) for n in ("weight", "bias", "running_mean", "running_var"))
        scale = g / np.sqrt(v + 1e-5)
        cmp.check(f"fold.bn_scale.{i}", scale, path="f32", stages=1)
        cmp.check(f"fold.bn_shift.{i}", b - m * scale, path="f32", stages=1)
    mel = torch.as_tensor(load_tap(dump_dir, case["stage"] + ".enc.mel.in"), dtype=DT)
    mel = mel.reshape(1, 1, *mel.shape[-2:])
    taps = encoder(case, tensors, mel)
    T = taps["enc.pre_encode.out"].shape[1]
    cmp.check("enc.pos_emb", cohere.positions(case["d_model"], T), path="f32", stages=1)
    n = case["enc_layers"]
    mid, last = max(n // 2 - 1, 0), n - 1

    def stages(k):
        return {"f16": k + 2} if path == "f16" else {"f16": 2, "f32": k}

    cmp.check("enc.pre_encode.out", taps["enc.pre_encode.out"], stages=stages(4))
    for i in sorted({0, mid, last}):
        cmp.check(f"enc.block.{i}.out", taps[f"enc.block.{i}.out"], stages=stages(4 + 14 * (i + 1)))
    cmp.check("enc.native", taps["enc.native"], stages=stages(4 + 14 * n))
    cmp.check("enc.final", taps["enc.final"], stages=stages(5 + 14 * n))

    enc = torch.as_tensor(load_tap(dump_dir, case["stage"] + ".enc.final"), dtype=DT)
    dec = decoder(case, tensors, head, enc)
    dp = case["decoder_path"]
    cmp.check("dec.token_emb", dec["dec.token_emb"], path=dp, stages=1)
    cmp.check("dec.pos_emb", dec["dec.pos_emb"], path=dp, stages=1)
    cmp.check("dec.embed_norm", dec["dec.embed_norm"], path=dp, stages=2)
    for layer in range(case["dec_layers"]):
        cmp.check(f"dec.block.{layer}.out", dec[f"dec.block.{layer}.out"], path=dp, stages=2 + 12 * (layer + 1))
    deep = 3 + 12 * case["dec_layers"]
    cmp.check("dec.out_before_head", dec["dec.out_before_head"], path=dp, stages=deep)
    cmp.check("dec.logits_raw", dec["dec.logits_raw"], path=dp, stages=deep + 1)
    cmp.check("dec.logits", dec["dec.logits"], path=dp, stages=deep + 2)

    if case.get("variants"):
        names = ["dec.embed_norm", "dec.block.0.out", "dec.out_before_head", "dec.logits_raw"]
        for label, kwargs in (("layer norm epsilon 1e-3", {"eps": 1e-3}),
                              ("positions offset by one", {"pos_shift": 1}),
                              ("cross-attention without its value bias", {"cross_v_bias": False}),
                              ("the token table as the head", {"tied": True})):
            wrong = decoder(case, tensors, head, enc, **kwargs)
            cmp.variant(label, {k: wrong[k] for k in names})
        for label, kwargs in (("BatchNorm without its running mean", {"bn_mean": False}),
                              ("feed-forward halves taken whole", {"whole_ff": True})):
            wrong = encoder(case, tensors, mel, **kwargs)
            cmp.variant(label, {"enc.block.0.out": wrong["enc.block.0.out"], "enc.final": wrong["enc.final"]})
        # A key bias shifts every score of a query alike: the soft-max cannot
        # see it, so leaving it out is no variant (shown, not asserted far).
        same = decoder(case, tensors, head, enc, cross_k_bias=False)
        diff = float((same["dec.logits_raw"] - dec["dec.logits_raw"]).abs().max())
        print(f"cross-attention without its key bias: logits move by {diff:.3g}", file=sys.stderr)
        if diff > 1e-9:
            cmp._fail("key bias", f"a key bias changed the logits by {diff:.3g}")
    return cmp


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        cases = json.load(f)
    torch.set_num_threads(1)
    print(f"torch {torch.__version__}, BLAS: {blas_name()}", file=sys.stderr)
    failed = 0
    for case in cases:
        failed |= run_case(case, sys.argv[2]).finish(sys.stderr)
    return failed


if __name__ == "__main__":
    sys.exit(main())
