"""Independent torch references of the conformer and SAN-M blocks, written
from their mathematical definitions in float64, checked against the engine's
dumped taps with the reference kit.

  conformer_ref.py MANIFEST DUMP_DIR

MANIFEST is a JSON list of cases written by the C++ test: kind ("block",
"attention", "conv", "pre_encode", "sanm"), stage (tap prefix), weights (GGUF
path), options and tolerances. Inputs are read from the taps too. Layout: an
engine activation [d, T, B] is a (B, T, d) array here.
"""
import json
import math
import sys

from orlay_refkit import Comparator, blas_name, load_tap, need, read_gguf

torch = need("torch")
F = torch.nn.functional
DT = torch.float64
NEG_INF = float("-inf")


def t(a):
    return torch.as_tensor(a, dtype=DT)


class Weights:
    def __init__(self, path, prefix=""):
        _, tensors, _ = read_gguf(path)
        self.tensors = tensors
        self.prefix = prefix

    def __call__(self, name):
        full = self.prefix + name
        return t(self.tensors[full]) if full in self.tensors else None


def linear(x, w, b):
    y = x @ w.T
    return y + b if b is not None else y


def layer_norm(x, w, b, eps=1e-5):
    mean = x.mean(-1, keepdim=True)
    var = ((x - mean) ** 2).mean(-1, keepdim=True)
    y = (x - mean) / torch.sqrt(var + eps) * w
    return y + b if b is not None else y


def ff_half(x, W, which):
    h = layer_norm(x, W(f"norm_{which}.weight"), W(f"norm_{which}.bias"))
    h = F.silu(linear(h, W(f"{which}.linear1.weight"), W(f"{which}.linear1.bias")))
    return x + 0.5 * linear(h, W(f"{which}.linear2.weight"), W(f"{which}.linear2.bias"))


def rel_pos_attention(opt, W, x, pos, q_in=None, k_in=None, v_in=None, att_mask=None, pad_mask=None, pos_proj=None):
    """Scores from the definition, one (utterance, head, query) at a time:
    score(i, j) = s * ((q_i + u) . k_j + (q_i + v) . p_r + masks) with the
    positional row r = (T_q - 1 - i) + j; banded: r = att_left - (i - j), -inf
    outside the band."""
    d, H = opt["d_model"], opt["n_heads"]
    dk = d // H
    s = 1.0 / math.sqrt(dk)
    query = q_in if q_in is not None else x
    B, Tq, _ = query.shape
    q = linear(query, W("attn.linear_q.weight"), W("attn.linear_q.bias")).reshape(B, Tq, H, dk)
    if k_in is not None:
        k, v = k_in, v_in
    else:
        k = linear(x, W("attn.linear_k.weight"), W("attn.linear_k.bias"))
        v = linear(x, W("attn.linear_v.weight"), W("attn.linear_v.bias"))
    Tkv = k.shape[1]
    k = k.reshape(B, Tkv, H, dk)
    v = v.reshape(B, Tkv, H, dk)
    if pos_proj is not None:
        p = pos_proj  # (H, P, dk)
    else:
        p = (pos @ W("attn.linear_pos.weight").T).reshape(-1, H, dk).permute(1, 0, 2)
    P = p.shape[1]
    u = W("attn.pos_bias_u").reshape(H, dk)
    vb = W("attn.pos_bias_v").reshape(H, dk)
    banded = opt.get("att_style", 0) != 1 and opt.get("att_left", -1) >= 0 and opt.get("att_right", -1) >= 0
    out = torch.zeros(B, Tq, H, dk, dtype=DT)
    for b in range(B):
        for h in range(H):
            for i in range(Tq):
                scores = torch.empty(Tkv, dtype=DT)
                for j in range(Tkv):
                    ac = torch.dot(q[b, i, h] + u[h], k[b, j, h])
                    if banded:
                        r = opt["att_left"] - (i - j)
                        bd = torch.dot(q[b, i, h] + vb[h], p[h, r]) if 0 <= r < P else t(NEG_INF)
                    else:
                        r = (Tq - 1 - i) + j
                        bd = torch.dot(q[b, i, h] + vb[h], p[h, r])
                    extra = 0.0
                    if att_mask is not None and opt.get("att_style", 0) == 1:
                        extra += att_mask[min(b, att_mask.shape[0] - 1), min(h, att_mask.shape[1] - 1), i, j]
                    if pad_mask is not None:
                        extra += pad_mask[min(b, pad_mask.shape[0] - 1), min(h, pad_mask.shape[1] - 1), i, j]
                    scores[j] = ac + bd + extra
                probs = torch.softmax(s * scores, dim=0)
                out[b, i, h] = probs @ v[b, :, h]
    return linear(out.reshape(B, Tq, d), W("attn.linear_out.weight"), W("attn.linear_out.bias"))


def windowed_attention(opt, W, x, pos, att_mask):
    """Chunks of c frames; chunk n attends to the W keys n*c - L ... n*c + c - 1
    (zeros outside the input) with positional row r = (c - 1 - ci) + w and the
    window mask att_mask[n, ci, w]."""
    d, H = opt["d_model"], opt["n_heads"]
    dk = d // H
    s = 1.0 / math.sqrt(dk)
    _, T, _ = x.shape
    c = opt["att_right"] + 1
    L = c * (opt["att_left"] // c)
    Wn = c + L
    N = -(-T // c)
    q = linear(x[0], W("attn.linear_q.weight"), W("attn.linear_q.bias")).reshape(T, H, dk)
    k = linear(x[0], W("attn.linear_k.weight"), W("attn.linear_k.bias")).reshape(T, H, dk)
    v = linear(x[0], W("attn.linear_v.weight"), W("attn.linear_v.bias")).reshape(T, H, dk)
    p = (pos @ W("attn.linear_pos.weight").T).reshape(-1, H, dk).permute(1, 0, 2)
    u = W("attn.pos_bias_u").reshape(H, dk)
    vb = W("attn.pos_bias_v").reshape(H, dk)
    out = torch.zeros(T, H, dk, dtype=DT)
    zero = torch.zeros(dk, dtype=DT)
    for n in range(N):
        for ci in range(c):
            i = n * c + ci
            if i >= T:
                continue
            for h in range(H):
                scores = torch.empty(Wn, dtype=DT)
                values = []
                for w in range(Wn):
                    j = n * c - L + w
                    kj = k[j, h] if 0 <= j < T else zero
                    values.append(v[j, h] if 0 <= j < T else zero)
                    r = (c - 1 - ci) + w
                    scores[w] = (torch.dot(q[i, h] + u[h], kj) + torch.dot(q[i, h] + vb[h], p[h, r])
                                 + att_mask[n, 0, ci, w])
                probs = torch.softmax(s * scores, dim=0)
                out[i, h] = probs @ torch.stack(values)
    return linear(out.reshape(1, T, d), W("attn.linear_out.weight"), W("attn.linear_out.bias"))


def conv_module(opt, W, x, conv_mask=None, conv_cache=None):
    """x (B, T, d) -> (B, T', d): pointwise to 2d, GLU, mask, context padding
    (cache or zeros in front), depthwise conv, norm, SiLU, pointwise."""
    d, K = opt["d_model"], opt["conv_kernel"]
    left, right = (K - 1) // 2, (K - 1) // 2
    if opt.get("conv_left", -1) >= 0 and opt.get("conv_right", -1) >= 0:
        left, right = opt["conv_left"], opt["conv_right"]
    h = linear(x, W("conv.pointwise1.weight").reshape(2 * d, d), W("conv.pointwise1.bias"))
    h = h[..., :d] * torch.sigmoid(h[..., d:])
    if conv_mask is not None:
        h = h * conv_mask
    h = h.transpose(1, 2)  # (B, d, T)
    if left != right:
        front = conv_cache if (conv_cache is not None and left > 0) else torch.zeros(h.shape[0], d, left, dtype=DT)
        h = torch.cat([front, h, torch.zeros(h.shape[0], d, right, dtype=DT)], dim=2)
        pad = 0
    else:
        pad = left
    h = F.conv1d(h, W("conv.depthwise.weight").reshape(d, 1, K), W("conv.depthwise.bias"), padding=pad, groups=d)
    h = h.transpose(1, 2)  # (B, T', d)
    if opt.get("conv_norm", 0) == 1:
        h = layer_norm(h, W("conv.norm.weight"), W("conv.norm.bias"))
    else:
        h = h * W("conv.bn_scale") + W("conv.bn_shift")
    h = F.silu(h)
    return linear(h, W("conv.pointwise2.weight").reshape(d, d), W("conv.pointwise2.bias"))


def block(opt, W, x, pos, taps):
    y = ff_half(x, W, "ff1")
    taps["after_ff1"] = y
    a = layer_norm(y, W("norm_attn.weight"), W("norm_attn.bias"))
    y = y + rel_pos_attention(opt, W, a, pos)
    taps["after_attn"] = y
    y = y + conv_module(opt, W, layer_norm(y, W("norm_conv.weight"), W("norm_conv.bias")))
    taps["after_conv"] = y
    y = ff_half(y, W, "ff2")
    taps["after_ff2"] = y
    taps["out"] = layer_norm(y, W("norm_out.weight"), W("norm_out.bias"))


def pre_encode(opt, W, mel, masks):
    """mel (B, 1, n_mels, T) as dumped from [T, n_mels, 1, B] -> (B, T3, d)."""
    x = mel.transpose(2, 3)  # (B, 1, T, F): time as height, frequency as width
    causal = opt.get("causal_pad", 0)
    p = 0 if causal else 1

    def pad(z):
        return F.pad(z, (2, 1, 2, 1)) if causal else z

    def mask(z, name):
        m = masks.get(name)
        return z * m if m is not None else z

    C = W("conv.0.weight").shape[0]
    x = F.relu(F.conv2d(pad(x), W("conv.0.weight"), W("conv.0.bias"), stride=2, padding=p))
    x = mask(x, "s1")
    for dw, pw, stage in (("conv.2", "conv.3", "s2"), ("conv.5", "conv.6", "s3")):
        C = x.shape[1]
        x = F.conv2d(pad(x), W(dw + ".weight"), W(dw + ".bias"), stride=2, padding=p, groups=C)
        if opt.get("mask_after_depthwise", 0):
            x = mask(x, stage)
        x = F.relu(F.conv2d(x, W(pw + ".weight"), W(pw + ".bias")))
        x = mask(x, ("extent_" if opt.get("mask_after_depthwise", 0) else "") + stage)
    B, C, T3, Fp = x.shape
    flat = x.permute(0, 2, 1, 3).reshape(B, T3, C * Fp)  # feature = channel * F' + frequency
    return linear(flat, W(opt.get("out", "out") + ".weight"), W(opt.get("out", "out") + ".bias"))


def sanm_layer(opt, W, x, first, att_mask=None, value_mask=None):
    d, H, K = opt["d_model"], opt["n_heads"], opt["kernel"]
    dk = d // H

    def ln(z, name):
        return layer_norm(z, W(name + ".weight"), W(name + ".bias"), eps=1e-12)

    def attention(z):
        B, T, _ = z.shape
        qkv = linear(z, W("attn.qkv.weight"), W("attn.qkv.bias"))
        q, k, v = qkv[..., :d], qkv[..., d:2 * d], qkv[..., 2 * d:]
        m = v * value_mask if value_mask is not None else v
        mem = F.conv1d(m.transpose(1, 2), W("attn.fsmn.weight").reshape(d, 1, K), padding=(K - 1) // 2, groups=d)
        mem = mem.transpose(1, 2) + v
        qh, kh, vh = (y.reshape(B, T, H, dk) for y in (q, k, v))
        out = torch.zeros(B, T, H, dk, dtype=DT)
        for b in range(B):
            for h in range(H):
                for i in range(T):
                    scores = kh[b, :, h] @ qh[b, i, h]
                    if att_mask is not None:
                        scores = scores + att_mask[min(b, att_mask.shape[0] - 1), min(h, att_mask.shape[1] - 1), i]
                    out[b, i, h] = torch.softmax(scores / math.sqrt(dk), dim=0) @ vh[b, :, h]
        return linear(out.reshape(B, T, d), W("attn.out.weight"), W("attn.out.bias")) + mem

    def ffn(z):
        return linear(F.relu(linear(z, W("ffn.fc1.weight"), W("ffn.fc1.bias"))), W("ffn.fc2.weight"), W("ffn.fc2.bias"))

    y = attention(ln(x, "norm_attn"))
    if not first:
        y = x + y
    return y + ffn(ln(y, "norm_ffn"))


def btd(z):
    """A dumped activation [d, T, B] as (B, T, d); the dump drops outer 1s."""
    while z.dim() < 3:
        z = z.unsqueeze(0)
    return z


def run_case(case, dump_dir):
    cmp = Comparator(dump_dir, case["stage"] + ".")
    W = Weights(case["weights"], case.get("weight_prefix", ""))
    opt = case["options"]
    tol = case.get("tolerance", [1e-4, 1e-4])

    def tap(name):
        return t(load_tap(dump_dir, case["stage"] + "." + name))

    def optional_tap(name):
        return tap(name) if name in case.get("inputs", []) else None

    def mask4(name):
        m = optional_tap(name)  # dumped (B|1, H|1, T_q, T_kv) after dropping outer 1s
        while m is not None and m.dim() < 4:
            m = m.unsqueeze(0)
        return m

    kind = case["kind"]
    if kind == "block":
        taps = {}
        block(opt, W, btd(tap("x")), tap("pos"), taps)
        for name in ("after_ff1", "after_attn", "after_conv", "after_ff2", "out"):
            cmp.check(name, taps[name], *tol)
    elif kind == "attention":
        x = btd(tap("x"))
        pos = tap("pos") if "pos" in case.get("inputs", []) else None
        if opt.get("windowed", 0):
            mask = tap("att_mask")
            while mask.dim() < 4:
                mask = mask.unsqueeze(0)
            want = windowed_attention(opt, W, x, pos, mask.reshape(mask.shape[0], 1, *mask.shape[-2:]))
        else:
            q_in = optional_tap("q_in")
            k_in = optional_tap("k_in")
            v_in = optional_tap("v_in")
            pos_proj = optional_tap("pos_proj")
            shape3 = lambda z: btd(z) if z is not None else None  # noqa: E731
            want = rel_pos_attention(opt, W, x, pos, shape3(q_in), shape3(k_in), shape3(v_in), mask4("att_mask"),
                                     mask4("pad_mask"), pos_proj.reshape(opt["n_heads"], -1, opt["d_model"] // opt["n_heads"]) if pos_proj is not None else None)
        cmp.check("att", want, *tol)
    elif kind == "conv":
        x = btd(tap("x"))
        mask = optional_tap("conv_mask")
        if mask is not None:
            mask = mask.reshape(x.shape[0] if mask.numel() > x.shape[1] else 1, x.shape[1], 1)
        cache = optional_tap("conv_cache")
        if cache is not None:
            cache = cache.reshape(1, opt["d_model"], -1)
        cmp.check("conv", conv_module(opt, W, x, mask, cache), *tol)
    elif kind == "pre_encode":
        mel = tap("mel")
        mel = mel.reshape(-1, 1, *mel.shape[-2:])
        masks = {}
        for stage in ("s1", "s2", "s3", "extent_s2", "extent_s3"):
            m = optional_tap("mask_" + stage)
            if m is not None:
                masks[stage] = m.reshape(mel.shape[0], 1, -1, 1)
        cmp.check("out", pre_encode(opt, W, mel, masks), *tol)
    elif kind == "sanm":
        x = btd(tap("x"))
        vm = optional_tap("value_mask")
        if vm is not None:
            vm = vm.reshape(x.shape[0], x.shape[1], -1)
        want = sanm_layer(opt, W, x, opt.get("first", 0) == 1, mask4("att_mask"), vm)
        cmp.check("out", want, *tol)
    else:
        raise ValueError(f"unknown case kind {kind}")
    return cmp


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        cases = json.load(f)
    torch.set_num_threads(1)
    print(f"torch {torch.__version__}, BLAS: {blas_name()}", file=sys.stderr)
    failed = 0
    for case in cases:
        cmp = run_case(case, sys.argv[2])
        failed |= cmp.finish(sys.stderr)
    return failed


if __name__ == "__main__":
    sys.exit(main())
