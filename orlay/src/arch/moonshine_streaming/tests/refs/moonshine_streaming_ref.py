"""Independent torch reference of the moonshine_streaming encoder and adapter
on its GGUF file, in float64: per-frame CMVN, asinh compression by e^log_k,
a linear embedding with SiLU, two causal stride-2 kernel-5 convolutions (four
zeros before the first frame), pre-norm layers attending over per-layer
sliding windows with a GELU feed-forward, the final norm, and the adapter's
absolute positions and projection. The decoder is moonshine's reference with
its own output head, checked at the start token from the dumped adapter
output. Misreadings of the model must land far.

  moonshine_streaming_ref.py MANIFEST DUMP_DIR
"""
import math
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../moonshine/tests/refs"))

from orlay_refkit import Comparator, load_tap, need, read_gguf  # noqa: E402

torch = need("torch")
import moonshine_ref  # noqa: E402

F = torch.nn.functional
DT = torch.float64


def t(a):
    return torch.as_tensor(a, dtype=DT)


class Encoder:
    def __init__(self, case, tensors, symmetric_conv=False, wider_left=False, positions_from=0):
        self.c = case
        self.w = tensors
        self.symmetric = symmetric_conv
        self.wider = wider_left
        self.first = positions_from

    def W(self, name):
        return t(self.w[name])

    def conv(self, x, name, act):
        x = x.T[None]  # (1, C, L)
        x = F.pad(x, (2, 2) if self.symmetric else (4, 0))
        x = F.conv1d(x, self.W(name + ".weight"), self.W(name + ".bias"), stride=2)
        return (F.silu(x) if act else x)[0].T

    def attention(self, x, p, left, right):
        c = self.c
        T = x.shape[0]
        H, h = c["enc_heads"], c["enc_head_dim"]
        q = (x @ self.W(p + "attn.q.weight").T).reshape(T, H, h)
        k = (x @ self.W(p + "attn.k.weight").T).reshape(T, H, h)
        v = (x @ self.W(p + "attn.v.weight").T).reshape(T, H, h)
        scores = torch.einsum("qhd,khd->hqk", q, k) / math.sqrt(h)
        tq = torch.arange(T)[:, None]
        sk = torch.arange(T)[None, :]
        back = left + 1 if self.wider else left
        allowed = ((tq - sk >= 0) & (tq - sk < back)) | ((sk - tq > 0) & (sk - tq < right))
        scores = scores.masked_fill(~allowed[None], float("-inf"))
        out = torch.einsum("hqk,khd->qhd", torch.softmax(scores, dim=-1), v).reshape(T, H * h)
        return out @ self.W(p + "attn.out.weight").T

    def run(self, audio):
        c = self.c
        fl = c["frame_len"]
        x = audio.reshape(-1, fl)
        mean = x.mean(-1, keepdim=True)
        var = ((x - mean) ** 2).mean(-1, keepdim=True)
        x = (x - mean) / torch.sqrt(var + c["cmvn_eps"])
        taps = {"enc.embedder.cmvn.out": x}
        y = x * torch.exp(self.W("enc.embedder.comp.log_k"))
        x = torch.asinh(y)
        taps["enc.embedder.comp.out"] = x
        x = F.silu(x @ self.W("enc.embedder.linear.weight").T)
        taps["enc.embedder.linear.out"] = x
        x = self.conv(x, "enc.embedder.conv1", True)
        taps["enc.embedder.conv1.out"] = x
        x = self.conv(x, "enc.embedder.conv2", False)
        taps["enc.embedder.conv2.out"] = x
        w = c["windows"]
        for i in range(c["enc_layers"]):
            p = f"enc.blocks.{i}."
            h = moonshine_ref.layer_norm(x, self.W(p + "norm_attn.weight"), 1e-5)
            x = x + self.attention(h, p, w[2 * i], w[2 * i + 1])
            h = moonshine_ref.layer_norm(x, self.W(p + "norm_ffn.weight"), 1e-5)
            h = F.gelu(h @ self.W(p + "ffn.fc1.weight").T + self.W(p + "ffn.fc1.bias"))
            x = x + h @ self.W(p + "ffn.fc2.weight").T + self.W(p + "ffn.fc2.bias")
            taps[f"enc.block.{i}.out"] = x
        x = moonshine_ref.layer_norm(x, self.W("enc.final_norm.weight"), 1e-5)
        taps["enc.final"] = x
        T = x.shape[0]
        pos = self.W("adapter.pos_emb.weight")[self.first:self.first + T]
        taps["adapter.pos_emb"] = pos
        s = x + pos
        if c["has_proj"]:
            s = s @ self.W("adapter.proj.weight").T
        taps["adapter.out"] = s
        return taps


class Decoder(moonshine_ref.Model):
    """Moonshine's decoder with the separate output head."""

    def decoder(self, ids, enc):
        taps = super().decoder(ids, enc)
        taps["dec.logits_raw"] = taps["dec.out_before_head"] @ self.W("dec.lm_head.weight").T
        taps["dec.logits"] = torch.log_softmax(taps["dec.logits_raw"], dim=-1)
        return taps


def run_case(case, dump_dir):
    cmp = Comparator(dump_dir, case["stage"] + ".")
    _, tensors, _ = read_gguf(case["weights"])
    audio = t(load_tap(dump_dir, case["stage"] + ".enc.audio.in"))
    taps = Encoder(case, tensors).run(audio)
    n = case["enc_layers"]
    order = [("enc.embedder.cmvn.out", 1), ("enc.embedder.comp.out", 2), ("enc.embedder.linear.out", 3),
             ("enc.embedder.conv1.out", 5), ("enc.embedder.conv2.out", 7)]
    order += [(f"enc.block.{i}.out", 7 + 12 * (i + 1)) for i in range(n)]
    order += [("enc.final", 9 + 12 * n), ("adapter.pos_emb", 1), ("adapter.out", 11 + 12 * n)]
    for name, stages in order:
        cmp.check(name, taps[name], path="f32", stages=stages)

    enc = t(load_tap(dump_dir, case["stage"] + ".adapter.out"))
    dec_case = {"d_model": case["dec_d"], "dec_heads": case["dec_heads"], "dec_layers": case["dec_layers"],
                "dec_ffn": case["dec_ffn"], "partial_rotary_factor": case["partial_rotary_factor"],
                "rope_theta": case["rope_theta"], "pad_head_dim": case["pad_head_dim"], "start": case["start"]}
    dec = Decoder(dec_case, tensors).decoder([case["start"]], enc)
    for i in range(case["dec_layers"]):
        cmp.check(f"dec.block.{i}.out", dec[f"dec.block.{i}.out"], path="f32", stages=2 + 12 * (i + 1))
    deep = 3 + 12 * case["dec_layers"]
    cmp.check("dec.out_before_head", dec["dec.out_before_head"], path="f32", stages=deep)
    cmp.check("dec.logits_raw", dec["dec.logits_raw"], path="f32", stages=deep + 1)
    # The step at position 20 of the final pass, after 20 greedy tokens of the reference.
    ids, logits20, margin = Decoder(dec_case, tensors).greedy(enc, 20)
    print(f"{case['stage']}: greedy ids {ids}, smallest margin {margin:.3g}", file=sys.stderr)
    cmp.check("dec.logits_raw.gen20", logits20, path="f32", stages=deep + 40)

    if case.get("variants"):
        names = ["enc.embedder.conv1.out", "enc.block.0.out", "enc.final", "adapter.out"]
        for label, kwargs in (("convolutions padded on both sides", {"symmetric_conv": True}),
                              ("left windows one frame wider", {"wider_left": True}),
                              ("adapter positions from 1", {"positions_from": 1})):
            wrong = Encoder(case, tensors, **kwargs).run(audio)
            cmp.variant(label, {k: wrong[k] for k in names})
        wrong = Decoder(dec_case, tensors)
        wrong_taps = moonshine_ref.Model.decoder(wrong, [case["start"]], enc)  # the head tied to the embedding
        cmp.variant("output head tied to the embedding", {"dec.logits_raw": wrong_taps["dec.logits_raw"]})
    return cmp


if __name__ == "__main__":
    sys.exit(moonshine_ref.run_cases(run_case))
