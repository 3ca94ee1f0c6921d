"""Independent references of the granite5_ctc family, written from its
definition: numpy deltas and stacking of the log-mel frames, a torch encoder
in float64 (half-step feed-forwards, block-local attention with Shaw relative
positions, a convolution module with BatchNorm, halving blocks that average
frame pairs, CTC self-conditioning) compared tap by tap, and a numpy greedy
CTC decoder over the engine's logits. Misreadings of the encoder (VARIANTS)
must each land far from the engine.

  granite5_ctc_ref.py MANIFEST DUMP_DIR

MANIFEST: a JSON list of cases {stage, weights, mel (raw f32 file, bands of
frames), frames, tokens, probs} written by the C++ test after its run.
"""
import json
import math
import sys

from orlay_refkit import Comparator, dtype_path, load_tap, need, read_gguf

np = need("numpy")
torch = need("torch")
F = torch.nn.functional
DT = torch.float64

VARIANTS = {
    "relative positions off by one": {"shift": 1},
    "block size one larger": {"block": 1},
    "halving keeps the even frames": {"halve": "even"},
    "self-conditioning on log-probabilities": {"cond": "log"},
}


def t(a):
    return torch.as_tensor(np.asarray(a), dtype=DT)


def stack(keys, mel):
    """mel (bands, frames) -> (frames / 2, input_dim): each frame's bands, then
    their deltas (x[t+1] - x[t-1]) / 2 with the edges repeated."""
    bands, frames = mel.shape
    rows = [mel[:, i] for i in range(frames)]
    if keys.get("stt.frontend.deltas", True):
        padded = np.concatenate([mel[:, :1], mel, mel[:, -1:]], axis=1)
        delta = (padded[:, 2:] - padded[:, :-2]) * 0.5
        rows = [np.concatenate([mel[:, i], delta[:, i]]) for i in range(frames)]
    return np.stack([np.concatenate([rows[2 * i], rows[2 * i + 1]]) for i in range(frames // 2)])


def layer_norm(x, W, name):
    return F.layer_norm(x, (x.shape[-1],), t(W[name + ".weight"]), t(W[name + ".bias"]), 1e-5)


def linear(x, W, name, bias=True):
    y = x @ t(W[name + ".weight"]).T
    return y + t(W[name + ".bias"]) if bias else y


def block_attention(x, W, p, heads, hd, c, max_pos, shift=0):
    """x (T, hidden): attention inside consecutive blocks of c frames with
    score(i, j) = q_i.k_j + q_i.E[max_pos + i - j], scaled by 1/sqrt(hd)."""
    T = x.shape[0]
    D = heads * hd
    n = layer_norm(x, W, p + "norm_attn")
    blocks = -(-T // c)
    n = torch.cat([n, torch.zeros(blocks * c - T, n.shape[1], dtype=DT)])
    q = linear(n, W, p + "attn.q", bias=False).reshape(blocks, c, heads, hd).transpose(1, 2)
    kv = linear(n, W, p + "attn.kv", bias=False)
    k = kv[:, :D].reshape(blocks, c, heads, hd).transpose(1, 2)
    v = kv[:, D:].reshape(blocks, c, heads, hd).transpose(1, 2)
    i = torch.arange(c)[:, None]
    j = torch.arange(c)[None, :]
    E = t(W[p + "attn.rel_pos_emb.weight"])[(max_pos + i - j + shift).clamp(0, 2 * max_pos)]  # (c, c, hd)
    scores = (q @ k.transpose(-1, -2) + torch.einsum("bhid,ijd->bhij", q, E)) / math.sqrt(hd)
    real = torch.arange(blocks * c).reshape(blocks, 1, 1, c) < T
    scores = scores.masked_fill(~real, -math.inf)
    out = torch.softmax(scores, -1) @ v  # (blocks, heads, c, hd)
    out = out.transpose(1, 2).reshape(blocks * c, D)[:T]
    return linear(out, W, p + "attn.out")


def conv_module(x, W, p, K, stride):
    h = linear(layer_norm(x, W, p + "norm_conv"), W, p + "conv.pointwise1")
    E = h.shape[1] // 2
    h = h[:, :E] * torch.sigmoid(h[:, E:])
    h = F.conv1d(h.T[None], t(W[p + "conv.depthwise.weight"]).reshape(E, 1, K), stride=stride,
                 padding=(K - 1) // 2, groups=E)[0].T
    mean, var = t(W[p + "conv.bn.running_mean"]), t(W[p + "conv.bn.running_var"])
    h = (h - mean) / torch.sqrt(var + 1e-5) * t(W[p + "conv.bn.weight"]) + t(W[p + "conv.bn.bias"])
    return linear(F.silu(h), W, p + "conv.pointwise2")


def encoder(keys, W, feats, taps, shift=0, block=0, halve="mean", cond="softmax"):
    """feats (T, input_dim) -> CTC logits (T_out, classes); taps by name."""
    e = "stt.granite5_ctc.encoder."
    L = keys[e + "n_layers"]
    heads, hd = keys[e + "n_heads"], keys[e + "head_dim"]
    c = keys[e + "context_size"] + block
    max_pos = keys[e + "max_pos_emb"]
    K = keys[e + "conv_kernel_size"]
    sub = sorted(keys.get(e + "subsample_layers", []))
    cond_at = keys[e + "self_cond_layer"]
    last_tapped = (sub[-1] + 1) if sub else 1
    x = linear(t(feats), W, "enc.input_linear")
    taps["enc.input_linear.out"] = x

    def ff(z, name):
        h = F.silu(linear(layer_norm(z, W, p + "norm_" + name), W, p + name + ".linear1"))
        return z + 0.5 * linear(h, W, p + name + ".linear2")

    for jb in range(L):
        p = f"enc.blocks.{jb}."
        tap = (lambda n, v: taps.__setitem__(f"enc.block.{jb}.{n}", v)) if jb <= last_tapped else (lambda n, v: None)
        x = ff(x, "ff1")
        tap("post_ff1", x)
        r = x + block_attention(x, W, p, heads, hd, c, max_pos, shift)
        tap("post_attn", r)
        halving = jb in sub
        y = conv_module(r, W, p, K, 2 if halving else 1)
        if halving:
            n2 = r.shape[0] // 2
            r = r[0:2 * n2:2] if halve == "even" else 0.5 * (r[0:2 * n2:2] + r[1:2 * n2:2])
            y = y[:n2]
        x = r + y
        tap("post_conv", x)
        x = ff(x, "ff2")
        tap("post_ff2", x)
        x = layer_norm(x, W, p + "norm_out")
        taps[f"enc.block.{jb}.out"] = x
        if jb + 1 == cond_at:
            m = linear(x, W, "enc.ctc_proj")
            taps["enc.ctc.mid_logits"] = m
            prob = torch.softmax(m, -1) if cond == "softmax" else torch.log_softmax(m, -1)
            g = linear(prob, W, "enc.ctc_bypass")
            taps["enc.ctc.mid_injection"] = g
            x = x + g
    taps["enc.out"] = x
    logits = linear(x, W, "enc.ctc_proj")
    taps["enc.ctc_logits"] = logits
    return logits


def greedy(logits, blank):
    out, prev = [], -1
    for f, row in enumerate(logits):
        k = int(np.argmax(row))
        if k != prev and k != blank:
            z = np.exp(row.astype(np.float64) - row[k])
            out.append((k, float(1.0 / z.sum()), f))
        prev = k
    return out


def stages_of(name, L):
    if name.startswith("enc.block."):
        return 12 * (int(name.split(".")[2]) + 1)
    if name == "enc.input_linear.out":
        return 2
    return 12 * L + 4


def main():
    with open(sys.argv[1], encoding="utf-8") as fh:
        cases = json.load(fh)
    dump_dir = sys.argv[2]
    failed = 0
    for case in cases:
        keys, W, types = read_gguf(case["weights"])
        path = dtype_path(types)
        L = keys["stt.granite5_ctc.encoder.n_layers"]
        cmp = Comparator(dump_dir, case["stage"] + ".")
        mel = np.fromfile(case["mel"], dtype="<f4").astype(np.float64).reshape(-1, case["frames"])
        feats = stack(keys, mel)
        # The stacking copies and halves differences of the engine's own
        # log-mel values: equal to single-precision rounding.
        cmp.check("mel.in", feats, atol=1e-6, rtol=1e-6)
        taps = {}
        encoder(keys, W, feats, taps)
        for name, want in taps.items():
            cmp.check(name, want.numpy(), path=path, stages=stages_of(name, L))
        for label, options in VARIANTS.items():
            if options.get("cond") and "enc.ctc.mid_logits" not in taps:
                continue
            if options.get("halve") and not keys.get("stt.granite5_ctc.encoder.subsample_layers"):
                continue
            wrong = {}
            encoder(keys, W, feats, wrong, **options)
            cmp.variant(label, {n: v.numpy() for n, v in wrong.items() if n in taps and n != "enc.input_linear.out"})
        logits = load_tap(dump_dir, case["stage"] + ".dec.ctc_logits")
        logits = logits.reshape(-1, logits.shape[-1])
        want = greedy(logits, keys["stt.granite5_ctc.blank_id"])
        ids = [k for k, _, _ in want]
        probs = [pr for _, pr, _ in want]
        if ids != case["tokens"] or not np.allclose(probs, case["probs"], rtol=1e-5, atol=1e-7):
            cmp._fail("greedy", f"greedy: reference {ids} {probs}, engine {case['tokens']} {case['probs']}")
        else:
            cmp.lines.append(f"ok   greedy: {len(ids)} tokens and their probabilities equal")
        failed |= cmp.finish(sys.stderr)
    return failed


if __name__ == "__main__":
    sys.exit(main())
