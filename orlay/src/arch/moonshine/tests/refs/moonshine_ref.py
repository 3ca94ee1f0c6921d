"""Independent torch reference of the moonshine model on its GGUF file, in
float64: the encoder from the dumped raw samples (three F.conv1d stem layers
with tanh, a one-group F.group_norm and erf GELU; pre-norm layers with partial
rotary positions on adjacent pairs and a GELU feed-forward), and the decoder
from the dumped encoder output (weight-only layer norms, self-attention with
the same rotary positions, cross-attention, the gated SiLU feed-forward whose
first half is the value and second the gate, and the head tied to the token
embedding). The decoder is checked at the start token and, decoding greedily,
at the step at position 20. Misreadings of the model must land far.

  moonshine_ref.py MANIFEST DUMP_DIR
"""
import json
import math
import sys

from orlay_refkit import Comparator, blas_name, load_tap, need, read_gguf

torch = need("torch")
F = torch.nn.functional
DT = torch.float64


def t(a):
    return torch.as_tensor(a, dtype=DT)


def layer_norm(x, w, eps):
    mean = x.mean(-1, keepdim=True)
    var = ((x - mean) ** 2).mean(-1, keepdim=True)
    return (x - mean) / torch.sqrt(var + eps) * w


def rotate(x, positions, n_dims, theta, neox=False):
    """x (T, H, hd): the first n_dims dimensions of each head turned by
    position * theta^(-2i/n_dims); pairs (2i, 2i+1), or (i, i + n_dims/2) in
    the NeoX reading."""
    if n_dims == 0:
        return x
    half = n_dims // 2
    i = torch.arange(half, dtype=DT)
    ang = positions.to(DT)[:, None] * theta ** (-2.0 * i / n_dims)  # (T, half)
    cos, sin = torch.cos(ang)[:, None, :], torch.sin(ang)[:, None, :]
    out = x.clone()
    if neox:
        a, b = x[..., :half], x[..., half:n_dims]
        out[..., :half] = a * cos - b * sin
        out[..., half:n_dims] = a * sin + b * cos
    else:
        a, b = x[..., 0:n_dims:2], x[..., 1:n_dims:2]
        out[..., 0:n_dims:2] = a * cos - b * sin
        out[..., 1:n_dims:2] = a * sin + b * cos
    return out


class Model:
    def __init__(self, case, tensors, eps=1e-5, neox=False, whole_head=False, swap_halves=False, gn_per_frame=False,
                 padded_scale=False):
        self.c = case
        self.w = tensors
        self.eps = eps
        self.neox = neox
        self.swap = swap_halves
        self.gn_per_frame = gn_per_frame
        d, h = case["d_model"], case["dec_heads"]
        self.hd = d // h
        n = int(self.hd * case["partial_rotary_factor"])
        self.n_dims = self.hd if whole_head else n - n % 2
        pad = case["pad_head_dim"]
        padded = (self.hd + pad - 1) // pad * pad if pad > 0 else self.hd
        self.scale = 1.0 / math.sqrt(padded if padded_scale else self.hd)

    def W(self, name):
        return t(self.w[name])

    def attention(self, q, k, v, heads, q_pos=None, k_pos=None, causal=False):
        """q (Tq, d), k and v (Tk, d); rotary when positions are given."""
        Tq, d = q.shape
        Tk = k.shape[0]
        hd = d // heads
        q, k, v = q.reshape(Tq, heads, hd), k.reshape(Tk, heads, hd), v.reshape(Tk, heads, hd)
        if q_pos is not None:
            q = rotate(q, q_pos, self.n_dims, self.c["rope_theta"], self.neox)
            k = rotate(k, k_pos, self.n_dims, self.c["rope_theta"], self.neox)
        scores = torch.einsum("qhd,khd->hqk", q, k) * self.scale
        if causal:
            allowed = k_pos[None, :] <= q_pos[:, None]
            scores = scores.masked_fill(~allowed[None], float("-inf"))
        out = torch.einsum("hqk,khd->qhd", torch.softmax(scores, dim=-1), v)
        return out.reshape(Tq, d)

    def encoder(self, audio):
        c = self.c
        k, s = c["kernels"], c["strides"]
        x = audio.reshape(1, 1, -1)
        x = torch.tanh(F.conv1d(x, self.W("enc.conv.0.weight"), stride=s[0]))
        taps = {"enc.conv1.out": x[0].T}
        if self.gn_per_frame:
            y = x[0].T
            y = (y - y.mean(-1, keepdim=True)) / torch.sqrt(y.var(-1, unbiased=False, keepdim=True) + 1e-5)
            x = (y * self.W("enc.conv.norm.weight") + self.W("enc.conv.norm.bias")).T[None]
        else:
            x = F.group_norm(x, 1, self.W("enc.conv.norm.weight"), self.W("enc.conv.norm.bias"), eps=1e-5)
        taps["enc.groupnorm.out"] = x[0].T
        x = F.gelu(F.conv1d(x, self.W("enc.conv.1.weight"), self.W("enc.conv.1.bias"), stride=s[1]))
        taps["enc.conv2.out"] = x[0].T
        x = F.gelu(F.conv1d(x, self.W("enc.conv.2.weight"), self.W("enc.conv.2.bias"), stride=s[2]))
        x = x[0].T  # (T, d)
        taps["enc.conv3.out"] = x
        pos = torch.arange(x.shape[0])
        for i in range(c["enc_layers"]):
            p = f"enc.blocks.{i}."
            h = layer_norm(x, self.W(p + "norm_attn.weight"), self.eps)
            a = self.attention(h @ self.W(p + "attn.q.weight").T, h @ self.W(p + "attn.k.weight").T,
                               h @ self.W(p + "attn.v.weight").T, c["enc_heads"], pos, pos)
            x = x + a @ self.W(p + "attn.out.weight").T
            h = layer_norm(x, self.W(p + "norm_ffn.weight"), self.eps)
            h = F.gelu(h @ self.W(p + "ffn.fc1.weight").T + self.W(p + "ffn.fc1.bias"))
            x = x + h @ self.W(p + "ffn.fc2.weight").T + self.W(p + "ffn.fc2.bias")
            taps[f"enc.block.{i}.out"] = x
        taps["enc.final"] = layer_norm(x, self.W("enc.final_norm.weight"), self.eps)
        return taps

    def ffn(self, x, p):
        f = self.c["dec_ffn"]
        h = x @ self.W(p + "ffn.fc1.weight").T + self.W(p + "ffn.fc1.bias")
        value, gate = h[:, :f], h[:, f:]
        if self.swap:
            value, gate = gate, value
        return (F.silu(gate) * value) @ self.W(p + "ffn.fc2.weight").T + self.W(p + "ffn.fc2.bias")

    def decoder(self, ids, enc):
        """Every position of `ids` at once (causal): taps of the last one."""
        c = self.c
        emb = self.W("dec.token_embd.weight")
        x = emb[torch.tensor(ids)]
        taps = {"dec.token_emb": x[-1:], "dec.embed_sum": x[-1:]}
        pos = torch.arange(len(ids))
        for i in range(c["dec_layers"]):
            p = f"dec.blocks.{i}."
            h = layer_norm(x, self.W(p + "norm_self.weight"), self.eps)
            a = self.attention(h @ self.W(p + "self_attn.q.weight").T, h @ self.W(p + "self_attn.k.weight").T,
                               h @ self.W(p + "self_attn.v.weight").T, c["dec_heads"], pos, pos, causal=True)
            x = x + a @ self.W(p + "self_attn.out.weight").T
            h = layer_norm(x, self.W(p + "norm_cross.weight"), self.eps)
            a = self.attention(h @ self.W(p + "cross_attn.q.weight").T, enc @ self.W(p + "cross_attn.k.weight").T,
                               enc @ self.W(p + "cross_attn.v.weight").T, c["dec_heads"])
            x = x + a @ self.W(p + "cross_attn.out.weight").T
            x = x + self.ffn(layer_norm(x, self.W(p + "norm_ffn.weight"), self.eps), p)
            taps[f"dec.block.{i}.out"] = x[-1:]
        out = layer_norm(x[-1:], self.W("dec.final_norm.weight"), self.eps)
        taps["dec.out_before_head"] = out
        taps["dec.logits_raw"] = out @ emb.T
        taps["dec.logits"] = torch.log_softmax(taps["dec.logits_raw"], dim=-1)
        return taps

    def greedy(self, enc, steps):
        """Start token, then `steps` greedy tokens: the ids fed and the raw
        logits of the last step, with the smallest winning margin met."""
        ids = [self.c["start"]]
        margin = float("inf")
        for _ in range(steps):
            logits = self.decoder(ids, enc)["dec.logits_raw"][0]
            top = torch.topk(logits, 2).values
            margin = min(margin, float(top[0] - top[1]))
            ids.append(int(torch.argmax(logits)))
        return ids, self.decoder(ids, enc)["dec.logits_raw"], margin


def run_case(case, dump_dir):
    cmp = Comparator(dump_dir, case["stage"] + ".")
    _, tensors, _ = read_gguf(case["weights"])
    path = case["path"]
    audio = t(load_tap(dump_dir, case["stage"] + ".enc.audio.in"))
    model = Model(case, tensors)
    enc_taps = model.encoder(audio)
    n = case["enc_layers"]

    def stages(k):
        return {"f16": k, "f32": 4} if path == "f16" else k

    def chk(name, want, k):
        if path == "f16":
            cmp.check(name, want, stages=stages(k))
        else:
            cmp.check(name, want, path="f32", stages=k)

    chk("enc.conv1.out", enc_taps["enc.conv1.out"], 2)
    chk("enc.groupnorm.out", enc_taps["enc.groupnorm.out"], 3)
    chk("enc.conv2.out", enc_taps["enc.conv2.out"], 4)
    chk("enc.conv3.out", enc_taps["enc.conv3.out"], 6)
    for i in range(n):
        chk(f"enc.block.{i}.out", enc_taps[f"enc.block.{i}.out"], 6 + 12 * (i + 1))
    chk("enc.final", enc_taps["enc.final"], 8 + 12 * n)

    enc = t(load_tap(dump_dir, case["stage"] + ".enc.final"))
    dec_taps = model.decoder([case["start"]], enc)
    chk("dec.token_emb", dec_taps["dec.token_emb"], 1)
    chk("dec.embed_sum", dec_taps["dec.embed_sum"], 1)
    for i in range(case["dec_layers"]):
        chk(f"dec.block.{i}.out", dec_taps[f"dec.block.{i}.out"], 2 + 12 * (i + 1))
    deep = 3 + 12 * case["dec_layers"]
    chk("dec.out_before_head", dec_taps["dec.out_before_head"], deep)
    chk("dec.logits_raw", dec_taps["dec.logits_raw"], deep + 1)
    chk("dec.logits", dec_taps["dec.logits"], deep + 2)

    # The step at position 20, after 20 greedy tokens of the reference.
    ids, logits20, margin = model.greedy(enc, 20)
    print(f"{case['stage']}: greedy ids {ids}, smallest margin {margin:.3g}", file=sys.stderr)
    chk("dec.logits_raw.gen20", logits20, deep + 40)

    if case.get("variants"):
        enc_names = ["enc.groupnorm.out", "enc.block.0.out", "enc.final"]
        for label, kwargs in (("rotary on NeoX pairs", {"neox": True}),
                              ("rotary over the whole head", {"whole_head": True}),
                              ("layer norm epsilon 1e-3", {"eps": 1e-3}),
                              ("group norm per frame", {"gn_per_frame": True})):
            wrong = Model(case, tensors, **kwargs).encoder(audio)
            cmp.variant(label, {k: wrong[k] for k in enc_names})
        dec_names = ["dec.block.0.out", "dec.out_before_head", "dec.logits_raw"]
        for label, kwargs in (("feed-forward halves swapped", {"swap_halves": True}),
                              ("layer norm epsilon 1e-3 (decoder)", {"eps": 1e-3})):
            wrong = Model(case, tensors, **kwargs).decoder([case["start"]], enc)
            cmp.variant(label, {k: wrong[k] for k in dec_names})
        _, wrong20, _ = Model(case, tensors, neox=True).greedy(enc, 20)
        cmp.variant("decoder rotary on NeoX pairs", {"dec.logits_raw.gen20": wrong20})
    if case["pad_head_dim"] > 0:
        wrong = Model(case, tensors, padded_scale=True).encoder(audio)
        cmp.variant("attention scaled by the padded head size", {"enc.block.0.out": wrong["enc.block.0.out"]})
    return cmp


def run_cases(run_case_of):
    """Checks every case of the manifest (argv 1) against the dumps (argv 2)
    with run_case_of(case, dump_dir); nonzero when one fails."""
    with open(sys.argv[1], encoding="utf-8") as f:
        cases = json.load(f)
    torch.set_num_threads(1)
    print(f"torch {torch.__version__}, BLAS: {blas_name()}", file=sys.stderr)
    failed = 0
    for case in cases:
        failed |= run_case_of(case, sys.argv[2]).finish(sys.stderr)
    return failed


if __name__ == "__main__":
    sys.exit(run_cases(run_case))
