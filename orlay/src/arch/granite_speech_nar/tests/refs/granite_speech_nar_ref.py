"""An independent torch reference of the granite_speech_nar family, written
from its definition and computed in float64 on the engine's stacked log-mel
rows: granite's conformer blocks with the character CTC head and
self-conditioning after half the blocks, captures after it, the BPE head on
the final frames; the importance-pooled BPE draft; the Q-Former projector
(per-layer norms, tanh-GELU layer projector, windows with learned positions,
queries pooled from r-frame groups, cross-attention-only blocks with a SiLU
MLP); the one-pass bidirectional Granite decoder over [audio; interleaved
draft]. Taps are compared one by one, the draft and the collapsed answer
with the engine's ids; misreadings (VARIANTS) must each land far away.

  granite_speech_nar_ref.py MANIFEST DUMP_DIR

MANIFEST: a JSON list of cases {stage, weights, draft, answer, n_audio}.
"""
import json
import math
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "../../../granite_speech/tests/refs"))

from orlay_refkit import Comparator, dtype_path, load_tap, need, read_gguf  # noqa: E402

np = need("numpy")
torch = need("torch")
from granite_speech_ref import attention, block_attention, conv_module, layer_norm, linear, rope  # noqa: E402

F = torch.nn.functional
DT = torch.float64

VARIANTS = {
    "self-conditioning one block late": {"cond_late": True},
    "captures before the self-conditioning": {"capture_first": True},
    "layer projector GELU in its erf form": {"gelu": "none"},
    "window positions left out": {"positions": False},
    "decoder attends causally": {"causal": True},
    "decoder scores scaled by 1/sqrt(head_dim)": {"sqrt_scale": True},
}

# The engine's block tensor names in the form granite's reference reads them.
RENAMES = [("ff1_up", "ff1.up"), ("ff1_down", "ff1.down"), ("ff2_up", "ff2.up"), ("ff2_down", "ff2.down"),
           ("attn_q", "attn.q"), ("attn_kv", "attn.kv"), ("attn_out", "attn.out"),
           ("attn_rel_pos_emb", "attn.rel_pos_emb"), ("conv_pointwise1", "conv.pointwise1"),
           ("conv_pointwise2", "conv.pointwise2"), ("conv_depthwise", "conv.depthwise"), ("conv_bn.", "conv.bn.")]


def t(a):
    return torch.as_tensor(np.asarray(a), dtype=DT)


def granite_names(W):
    out = dict(W)
    for name, value in W.items():
        if name.startswith("enc.blocks."):
            renamed = name
            for a, b in RENAMES:
                renamed = renamed.replace("." + a, "." + b)
            out[renamed] = value
    return out


def encoder(keys, W, rows, taps, cond_late=False, capture_first=False, **_):
    e = "stt.granite_nar.encoder."
    N = keys[e + "n_layers"]
    heads, hd = keys[e + "n_heads"], keys[e + "head_dim"]
    c, max_pos, K = keys[e + "context_size"], keys[e + "max_pos_emb"], keys[e + "conv_kernel_size"]
    indices = keys.get(e + "layer_indices", [-1])
    blocks = [g - 1 if g > 0 else (N + g if g < 0 else 0) for g in indices]
    mid = N // 2
    cond_at = mid + (1 if cond_late else 0)
    x = linear(t(rows), W, "enc.input_linear")
    taps["enc.input_linear.out"] = x
    captured = [None] * len(blocks)
    out = {}
    for i in range(N):
        p = f"enc.blocks.{i}."

        def ff(z, name):
            return z + 0.5 * linear(F.silu(linear(layer_norm(z, W, p + "norm_" + name), W, p + name + ".up")), W,
                                    p + name + ".down")

        x = ff(x, "ff1")
        x = x + block_attention(x, W, p, heads, hd, c, max_pos, 0)
        x = x + conv_module(x, W, p, K)
        x = ff(x, "ff2")
        x = layer_norm(x, W, p + "norm_post")
        if i in (0, mid - 1, N - 1):
            taps[f"enc.block.{i}.out"] = x
        if capture_first:
            for k, b in enumerate(blocks):
                if b == i:
                    captured[k] = x
        if i + 1 == cond_at:
            logits = linear(x, W, "enc.ctc_proj")
            probs = torch.softmax(logits, -1)
            out["ctc"] = logits
            out["blank"] = probs[:, 0]
            x = x + linear(probs, W, "enc.ctc_bypass")
        if not capture_first:
            for k, b in enumerate(blocks):
                if b == i:
                    captured[k] = x
        if i == mid and i != N - 1:
            taps[f"enc.block.{i}.out"] = x
    taps["enc.ctc_logits"] = out["ctc"]
    taps["enc.mid_blank_probs"] = out["blank"]
    taps["enc.ctc_bpe_logits"] = linear(x, W, "enc.ctc_bpe")
    taps["enc.cat_out"] = torch.cat(captured, -1)
    return taps["enc.cat_out"], 1 - out["blank"], taps["enc.ctc_bpe_logits"]


def bpe_draft(importance, logits, window, blank):
    T, vb = logits.shape
    draft, prev = [], None
    for k in range(0, T, window):
        w = importance[k:k + window]
        s = float(w.sum())
        label = blank
        if s > 1e-9 and vb > 1:
            label = int(torch.argmax((w[:, None] / s * logits[k:k + window]).sum(0)))
        if label != blank and label != prev:
            draft.append(label - 1 if blank == 0 else label)
        prev = label
    return draft


def projector(keys, W, enc, taps, gelu="tanh", positions=True, **_):
    p = "stt.granite_nar.projector."
    eps = keys[p + "layernorm_eps"]
    heads = keys[p + "n_heads"]
    Bw, r = keys[p + "block_size"], keys[p + "downsample_rate"]
    E = keys[p + "encoder_dim"]
    L = keys[p + "num_encoder_layers"]
    P = keys[p + "hidden"]
    q = Bw // r
    T = enc.shape[0]
    nw = -(-T // Bw)
    normed = torch.cat([layer_norm(enc[:, i * E:(i + 1) * E], W, f"prj.layer_norms.{i}", eps) for i in range(L)], -1)
    y = F.gelu(linear(normed, W, "prj.layer_projector"), approximate=gelu)
    y = torch.cat([y, torch.zeros(nw * Bw - T, P, dtype=DT)]).reshape(nw, Bw, P)
    source = y + (t(W["prj.window_positions"]).reshape(Bw, P) if positions else 0)
    x = y.reshape(nw, q, r, P).mean(2) + t(W["prj.query"]).reshape(q, P)
    for l in range(keys[p + "n_layers"]):
        b = f"prj.blocks.{l}."
        a = layer_norm(x, W, b + "norm_attn", eps)
        x = x + linear(attention(linear(a, W, b + "cross_attn_q"), linear(source, W, b + "cross_attn_k"),
                                 linear(source, W, b + "cross_attn_v"), heads), W, b + "cross_attn_o")
        m = layer_norm(x, W, b + "norm_ffn", eps)
        x = x + linear(F.silu(linear(m, W, b + "ffn_fc1")), W, b + "ffn_fc2")
    taps["proj.qformer.out"] = x
    out = linear(layer_norm(x.reshape(nw * q, P), W, "prj.out_norm", eps), W, "prj.out_linear")
    taps["proj.out"] = out
    return out


def decoder(keys, W, audio, ids, taps, causal=False, sqrt_scale=False, **_):
    d = "stt.granite_nar.text."
    L, H, KVH, hd = keys[d + "n_layers"], keys[d + "n_heads"], keys[d + "n_kv_heads"], keys[d + "head_dim"]
    eps, theta = keys[d + "rms_norm_eps"], keys[d + "rope_theta"]
    mult = keys[d + "embedding_multiplier"]
    emb = t(W["dec.token_embd.weight"])
    flat = torch.cat([audio / mult, emb[torch.as_tensor(ids)]])
    taps["dec.flat_embeds"] = flat
    x = flat * mult
    T = x.shape[0]
    pos = torch.arange(T)
    scale = 1 / math.sqrt(hd) if sqrt_scale else keys[d + "attention_multiplier"]
    r = keys[d + "residual_multiplier"]
    rms = lambda z, w: z / torch.sqrt((z * z).mean(-1, keepdim=True) + eps) * t(W[w])
    for l in range(L):
        b = f"dec.blocks.{l}."
        xn = rms(x, b + "norm_attn.weight")
        q = rope(linear(xn, W, b + "attn.q", False).reshape(T, H, hd), pos, theta)
        k = rope(linear(xn, W, b + "attn.k", False).reshape(T, KVH, hd), pos, theta).repeat_interleave(H // KVH, 1)
        v = linear(xn, W, b + "attn.v", False).reshape(T, KVH, hd).repeat_interleave(H // KVH, 1)
        s = torch.einsum("qhd,khd->hqk", q, k) * scale
        if causal:
            s = s.masked_fill(torch.triu(torch.ones(T, T, dtype=torch.bool), 1), -math.inf)
        a = torch.einsum("hqk,khd->qhd", torch.softmax(s, -1), v).reshape(T, H * hd)
        x = x + linear(a, W, b + "attn.o", False) * r
        xn = rms(x, b + "norm_ffn.weight")
        x = x + linear(F.silu(linear(xn, W, b + "ffn.gate", False)) * linear(xn, W, b + "ffn.up", False), W,
                       b + "ffn.down", False) * r
    h = rms(x, "dec.output_norm.weight")[T - len(ids):]
    logits = h @ emb.T
    scaling = keys[d + "logits_scaling"]
    if scaling > 0 and scaling != 1:
        logits = logits / scaling
    taps["dec.text_logits"] = logits
    return logits


def interleave(draft, eos):
    ids = [eos]
    for tok in draft:
        ids += [tok, eos]
    return ids + [eos] * max(0, 8 - len(ids))


def collapse(best, eos):
    out, prev = [], None
    for a in best:
        if a != eos and a != prev:
            out.append(a)
        prev = a
    return out


def stages_of(name, keys):
    n = keys["stt.granite_nar.encoder.n_layers"]
    p = keys["stt.granite_nar.projector.n_layers"]
    if name == "enc.input_linear.out":
        return 2
    if name.startswith("enc.block."):
        return 14 * (int(name.split(".")[2]) + 1)
    if name.startswith("enc."):
        return 14 * n + 2
    if name.startswith("proj."):
        return 14 * n + 10 * p + 4
    return 14 * n + 10 * p + 5 + (10 * keys["stt.granite_nar.text.n_layers"] + 2 if name == "dec.text_logits" else 0)


def run(keys, W, rows, case, taps, **options):
    enc, importance, bpe = encoder(keys, W, rows, taps, **options)
    audio = projector(keys, W, enc, taps, **options)[:case["n_audio"]]
    eos = keys["tokenizer.ggml.eos_token_id"]
    logits = decoder(keys, W, audio, interleave(case["draft"], eos), taps, **options)
    return importance, bpe, logits


def main():
    with open(sys.argv[1], encoding="utf-8") as fh:
        cases = json.load(fh)
    dump_dir = sys.argv[2]
    failed = 0
    torch.set_grad_enabled(False)
    torch.set_num_threads(1)
    for case in cases:
        keys, W, types = read_gguf(case["weights"])
        W = granite_names(W)
        path = dtype_path(types)
        e = "stt.granite_nar.encoder."
        eos = keys["tokenizer.ggml.eos_token_id"]
        cmp = Comparator(dump_dir, case["stage"] + ".")
        rows = load_tap(dump_dir, case["stage"] + ".enc.mel.in")
        taps = {}
        importance, bpe, logits = run(keys, W, rows, case, taps)
        for name, want in taps.items():
            if name == "enc.ctc_bpe_logits":
                continue  # not dumped; its draft is compared below
            cmp.check(name, want.numpy(), path=path, stages=stages_of(name, keys))
        n_enc = keys[e + "n_layers"]
        blocks = [g - 1 if g > 0 else (n_enc + g if g < 0 else 0) for g in keys.get(e + "layer_indices", [-1])]
        for label, options in VARIANTS.items():
            if "capture_first" in options and n_enc // 2 - 1 not in blocks:
                continue  # no capture at the self-conditioned block
            if path != "f32" and ("gelu" in options or "sqrt_scale" in options):
                continue  # within the F16 weights' rounding
            wrong = {}
            run(keys, W, rows, case, wrong, **options)
            cmp.variant(label, {n: v.numpy() for n, v in wrong.items() if n in taps and n != "enc.ctc_bpe_logits"})
        draft = bpe_draft(importance, bpe, keys[e + "bpe_pool_window"], keys.get(e + "bpe_blank_id", 0))
        if draft != case["draft"]:
            cmp._fail("draft", f"draft: reference {draft}, engine {case['draft']}")
        else:
            cmp.lines.append(f"ok   draft: {len(draft)} ids equal")
        answer = collapse([int(i) for i in torch.argmax(logits, -1)], eos)
        if answer != case["answer"]:
            cmp._fail("answer", f"answer: reference {answer}, engine {case['answer']}")
        else:
            cmp.lines.append(f"ok   answer: {len(answer)} ids equal")
        failed |= cmp.finish(sys.stderr)
    return failed


if __name__ == "__main__":
    sys.exit(main())
