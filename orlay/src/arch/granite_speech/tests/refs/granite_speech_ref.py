"""An independent torch reference of the granite_speech family, written from
its definition and computed in float64: the conformer encoder over the
engine's stacked log-mel rows (half-step feed-forwards, block-local attention
with Shaw relative positions, a convolution module with BatchNorm, captured
blocks, CTC self-conditioning at half depth), the Q-Former projector (queries
normalised first, post-normalised self and cross attention, GELU feed-forward)
and the Granite decoder (embedding, attention and residual multipliers,
logits divided by logits_scaling), compared tap by tap, and its greedy
answer compared with the engine's ids. Misreadings (VARIANTS) must each land
far from the engine.

  granite_speech_ref.py MANIFEST DUMP_DIR

MANIFEST: a JSON list of cases {stage, weights, before, after, tokens, ended}
written by the C++ test after its run (`ended`: the engine stopped on the end
token).
"""
import json
import math
import sys

from orlay_refkit import Comparator, dtype_path, load_tap, need, read_gguf

np = need("numpy")
torch = need("torch")
F = torch.nn.functional
DT = torch.float64

GREEDY_IDS = 40

VARIANTS = {
    "relative positions off by one": {"shift": 1},
    "self-conditioning one block late": {"cond_late": True},
    "queries not normalised before the Q-Former": {"query_norm": False},
    "Q-Former GELU in its tanh form": {"gelu": "tanh"},
    "decoder scores scaled by 1/sqrt(head_dim)": {"sqrt_scale": True},
    "residual multiplier left out": {"residual": False},
    "logits not divided by logits_scaling": {"logit_scale": False},
}


def t(a):
    return torch.as_tensor(np.asarray(a), dtype=DT)


def layer_norm(x, W, name, eps=1e-5):
    return F.layer_norm(x, (x.shape[-1],), t(W[name + ".weight"]), t(W[name + ".bias"]), eps)


def linear(x, W, name, bias=True):
    y = x @ t(W[name + ".weight"]).reshape(-1, x.shape[-1]).T
    return y + t(W[name + ".bias"]) if bias else y


def block_attention(x, W, p, heads, hd, c, max_pos, shift):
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
    E = t(W[p + "attn.rel_pos_emb.weight"])[(max_pos + i - j + shift).clamp(0, 2 * max_pos)]
    scores = (q @ k.transpose(-1, -2) + torch.einsum("bhid,ijd->bhij", q, E)) / math.sqrt(hd)
    real = torch.arange(blocks * c).reshape(blocks, 1, 1, c) < T
    scores = scores.masked_fill(~real, -math.inf)
    out = (torch.softmax(scores, -1) @ v).transpose(1, 2).reshape(blocks * c, D)[:T]
    return linear(out, W, p + "attn.out")


def conv_module(x, W, p, K):
    h = linear(layer_norm(x, W, p + "norm_conv"), W, p + "conv.pointwise1")
    C = h.shape[1] // 2
    h = h[:, :C] * torch.sigmoid(h[:, C:])
    h = F.conv1d(h.T[None], t(W[p + "conv.depthwise.weight"]).reshape(C, 1, K), padding=(K - 1) // 2, groups=C)[0].T
    mean, var = t(W[p + "conv.bn.running_mean"]), t(W[p + "conv.bn.running_var"])
    h = (h - mean) / torch.sqrt(var + 1e-5) * t(W[p + "conv.bn.weight"]) + t(W[p + "conv.bn.bias"])
    return linear(F.silu(h), W, p + "conv.pointwise2")


def encoder(keys, W, rows, taps, shift=0, cond_late=False, **_):
    e = "stt.granite.encoder."
    L = keys[e + "n_layers"]
    heads, hd = keys[e + "n_heads"], keys[e + "head_dim"]
    c, max_pos, K = keys[e + "context_size"], keys[e + "max_pos_emb"], keys[e + "conv_kernel_size"]
    cat = set(keys.get(e + "cat_hidden_layers", []))
    cond_at = L // 2 + (1 if cond_late else 0)
    x = linear(t(rows), W, "enc.input_linear")
    taps["enc.input_linear.out"] = x
    captured = []
    for j in range(L):
        p = f"enc.blocks.{j}."

        def ff(z, name):
            return z + 0.5 * linear(F.silu(linear(layer_norm(z, W, p + "norm_" + name), W, p + name + ".up")), W,
                                    p + name + ".down")

        x = ff(x, "ff1")
        x = x + block_attention(x, W, p, heads, hd, c, max_pos, shift)
        x = x + conv_module(x, W, p, K)
        x = ff(x, "ff2")
        x = layer_norm(x, W, p + "norm_post")
        if j + 1 in cat:
            captured.append(x)
        if j + 1 == cond_at:
            x = x + linear(torch.softmax(linear(x, W, "enc.ctc_proj"), -1), W, "enc.ctc_bypass")
        if j in (0, L // 2, L - 1):
            taps[f"enc.block.{j}.out"] = x
    out = torch.cat(captured + [x], -1)
    taps["enc.out"] = out
    return out


def attention(q, k, v, heads):
    """q (n, Tq, P), k and v (n, Tk, P): heads of P / heads values, no mask."""
    n, tq, P = q.shape
    hd = P // heads
    split = lambda z: z.reshape(n, z.shape[1], heads, hd).transpose(1, 2)
    s = split(q) @ split(k).transpose(-1, -2) / math.sqrt(hd)
    return (torch.softmax(s, -1) @ split(v)).transpose(1, 2).reshape(n, tq, P)


def projector(keys, W, enc, taps, query_norm=True, gelu="none", **_):
    p = "stt.granite.projector."
    eps = keys[p + "layer_norm_eps"]
    heads = keys[p + "n_heads"]
    win = keys["stt.granite.window_size"]
    T, E = enc.shape
    nw = -(-T // win)
    frames = torch.cat([enc, torch.zeros(nw * win - T, E, dtype=DT)]).reshape(nw, win, E)
    q = t(W["proj.query"]).reshape(3, -1)
    if query_norm:
        q = layer_norm(q, W, "proj.qformer.final_norm", eps)
    q = q[None].repeat(nw, 1, 1)
    for l in range(keys[p + "n_layers"]):
        b = f"proj.qformer.blocks.{l}."
        a = attention(linear(q, W, b + "self_attn.q"), linear(q, W, b + "self_attn.k"), linear(q, W, b + "self_attn.v"),
                      heads)
        h = layer_norm(q + linear(a, W, b + "self_attn.out"), W, b + "norm_self_attn", eps)
        a = attention(linear(h, W, b + "cross_attn.q"), linear(frames, W, b + "cross_attn.k"),
                      linear(frames, W, b + "cross_attn.v"), heads)
        c = layer_norm(h + linear(a, W, b + "cross_attn.out"), W, b + "norm_cross_attn", eps)
        f = linear(F.gelu(linear(c, W, b + "ffn.up"), approximate=gelu), W, b + "ffn.down")
        q = layer_norm(c + f, W, b + "norm_ffn", eps)
    taps["proj.qformer.out"] = q
    out = linear(q.reshape(nw * 3, -1), W, "proj.linear")
    taps["proj.out"] = out
    return out


def rope(x, pos, theta):
    """x (T, heads, hd), NeoX pairing: element i rotates with i + hd/2."""
    hd = x.shape[-1]
    inv = theta ** (-torch.arange(0, hd // 2, dtype=DT) * 2 / hd)
    ang = pos[:, None].to(DT) * inv[None]
    cos, sin = torch.cos(ang)[:, None], torch.sin(ang)[:, None]
    a, b = x[..., :hd // 2], x[..., hd // 2:]
    return torch.cat([a * cos - b * sin, b * cos + a * sin], -1)


def decoder(keys, W, ids, n_before, audio, taps, sqrt_scale=False, residual=True, logit_scale=True, **_):
    d = "stt.granite.decoder."
    L, H, KVH, hd = keys[d + "n_layers"], keys[d + "n_heads"], keys[d + "n_kv_heads"], keys[d + "head_dim"]
    eps, theta = keys[d + "rms_norm_eps"], keys[d + "rope_theta"]
    emb = t(W["dec.token_embd.weight"])
    e = emb[torch.as_tensor(ids)]
    n_audio = audio.shape[0]
    x = torch.cat([e[:n_before], audio, e[n_before + n_audio:]])
    if taps is not None:
        taps["dec.token_emb"] = e
        taps["dec.audio_injected"] = x
    x = x * keys[d + "embedding_multiplier"]
    T = x.shape[0]
    pos = torch.arange(T)
    causal = torch.triu(torch.ones(T, T, dtype=torch.bool), 1)
    scale = 1 / math.sqrt(hd) if sqrt_scale else keys[d + "attention_multiplier"]
    r = keys[d + "residual_multiplier"] if residual else 1.0
    rms = lambda z, w: z / torch.sqrt((z * z).mean(-1, keepdim=True) + eps) * t(W[w])
    for l in range(L):
        b = f"dec.blocks.{l}."
        xn = rms(x, b + "norm_attn.weight")
        q = rope(linear(xn, W, b + "attn.q", False).reshape(T, H, hd), pos, theta)
        k = rope(linear(xn, W, b + "attn.k", False).reshape(T, KVH, hd), pos, theta)
        v = linear(xn, W, b + "attn.v", False).reshape(T, KVH, hd)
        k = k.repeat_interleave(H // KVH, 1)
        v = v.repeat_interleave(H // KVH, 1)
        s = torch.einsum("qhd,khd->hqk", q, k) * scale
        s = s.masked_fill(causal, -math.inf)
        a = torch.einsum("hqk,khd->qhd", torch.softmax(s, -1), v).reshape(T, H * hd)
        x = x + linear(a, W, b + "attn.o", False) * r
        xn = rms(x, b + "norm_ffn.weight")
        g = F.silu(linear(xn, W, b + "ffn.gate", False)) * linear(xn, W, b + "ffn.up", False)
        x = x + linear(g, W, b + "ffn.down", False) * r
        if taps is not None and l in (0, L // 2, L - 1):
            taps[f"dec.block.{l}.out"] = x
    h = rms(x, "dec.output_norm.weight")
    out = t(W["dec.output.weight"]) if "dec.output.weight" in W else emb
    logits = out @ h[-1]
    if logit_scale:
        logits = logits / keys[d + "logits_scaling"]
    if taps is not None:
        taps["dec.out_before_head"] = h
        taps["dec.logits_raw"] = logits
    return logits


def stages_of(name, keys):
    e = keys["stt.granite.encoder.n_layers"]
    p = keys["stt.granite.projector.n_layers"]
    if name == "enc.input_linear.out":
        return 2
    if name.startswith("enc.block."):
        return 14 * (int(name.split(".")[2]) + 1)
    if name == "enc.out":
        return 14 * e
    if name.startswith("proj."):
        return 14 * e + 12 * p + 2
    base = 14 * e + 12 * p + 3
    if name.startswith("dec.block."):
        return base + 10 * (int(name.split(".")[2]) + 1)
    return base + 10 * keys["stt.granite.decoder.n_layers"] + 2


def run(keys, W, rows, case, taps, **options):
    enc = encoder(keys, W, rows, taps, **options)
    audio = projector(keys, W, enc, taps, **options)
    ids = case["before"] + [0] * audio.shape[0] + case["after"]
    decoder(keys, W, ids, len(case["before"]), audio, taps, **options)
    return ids, audio


def main():
    with open(sys.argv[1], encoding="utf-8") as fh:
        cases = json.load(fh)
    dump_dir = sys.argv[2]
    failed = 0
    torch.set_grad_enabled(False)
    torch.set_num_threads(1)
    for case in cases:
        keys, W, types = read_gguf(case["weights"])
        path = case.get("path") or dtype_path(types)
        cmp = Comparator(dump_dir, case["stage"] + ".")
        rows = load_tap(dump_dir, case["stage"] + ".enc.mel.in")
        taps = {}
        ids, audio = run(keys, W, rows, case, taps)
        for name, want in taps.items():
            cmp.check(name, want.numpy(), path=path, stages=stages_of(name, keys))
        for label, options in VARIANTS.items():
            if "gelu" in options and path != "f32":
                continue  # within the F16 weights' rounding
            wrong = {}
            run(keys, W, rows, case, wrong, **options)
            cmp.variant(label, {n: v.numpy() for n, v in wrong.items() if n in taps and n != "enc.input_linear.out"})
        # Greedy answer of the reference decoder over its own audio embeddings
        # (the first GREEDY_IDS of a long one).
        eos = keys["tokenizer.ggml.eos_token_id"]
        got = case["tokens"]
        ended = case["ended"] and len(got) < GREEDY_IDS
        got = got[:GREEDY_IDS]
        want = []
        seq = list(ids)
        steps = len(got) + (1 if ended else 0)
        for _ in range(steps):
            logits = decoder(keys, W, seq, len(case["before"]), audio, None)
            nxt = int(torch.argmax(logits))
            want.append(nxt)
            if nxt == eos:
                break
            seq.append(nxt)
        expect = got + ([eos] if ended else [])
        if want != expect:
            cmp._fail("greedy", f"greedy: reference {want}, engine {expect}")
        else:
            cmp.lines.append(f"ok   greedy: {len(got)} ids equal" + (" and the end token" if ended else ""))
        failed |= cmp.finish(sys.stderr)
    return failed


if __name__ == "__main__":
    sys.exit(main())
