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
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "cohere", "tests", "refs"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "conformer", "tests", "refs"))

from orlay_refkit import Comparator, load_tap, need, read_gguf  # noqa: E402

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
    cmp = Comparator(dump_dir, case["stage"] + ".")
    _, raw, _ = read_gguf(case["weights"])
    tensors = as_cohere(raw, case)
    head = (torch.as_tensor(raw["dec.head.weight"], dtype=DT), torch.as_tensor(raw["dec.head.bias"], dtype=DT))
    cohere.check_fold(cmp, case, raw)
    mel = torch.as_tensor(load_tap(dump_dir, case["stage"] + ".enc.mel.in"), dtype=DT)
    mel = mel.reshape(1, 1, *mel.shape[-2:])
    taps = encoder(case, tensors, mel)
    T = taps["enc.pre_encode.out"].shape[1]
    cmp.check("enc.pos_emb", cohere.positions(case["d_model"], T), path="f32", stages=1)
    depth = cohere.check_encoder_blocks(cmp, case, taps, middle=lambda n: n // 2)
    cmp.check("enc.native", taps["enc.native"], stages=cohere.encoder_stages(case)(depth))
    cmp.check("enc.final", taps["enc.final"], stages=cohere.encoder_stages(case)(depth + 1))

    enc = torch.as_tensor(load_tap(dump_dir, case["stage"] + ".enc.final"), dtype=DT)
    dec = decoder(case, tensors, head, enc)
    cohere.check_decoder(cmp, case, dec, sublayers=True)
    if case.get("variants"):
        cohere.check_variants(cmp, lambda **kw: decoder(case, tensors, head, enc, **kw),
                              lambda **kw: encoder(case, tensors, mel, **kw), dec,
                              extra=(("the token table as the head", {"tied": True}),),
                              layer_tap="dec.layer.0.ffn.out")
    return cmp


if __name__ == "__main__":
    sys.exit(cohere.main(run_case))
