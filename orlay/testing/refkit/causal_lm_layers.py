"""Float64 pieces of the audio-language references' causal-LM decoders.

- byte_decoder(): byte-level BPE piece characters back to their bytes.
- rope(x, dh, theta, kind): rotary embedding of (n, heads, dh) rows at
  positions 0..n-1, over NeoX halves or adjacent pairs ("adjacent").
- rms_norm(x, weight, eps).
- decoder_layers(T, x, prefix, ...): the causal layers over embedded rows.
- greedy(decode, ids, steps, eos, pieces): greedy ids with their top-two
  margins, as the lines of STAGEref.greedy.txt; write_greedy() writes them.
- check_gen8(...): the step graph's logits after eight generated tokens.
"""
import math
import os

from orlay_refkit import need

torch = need("torch")
F = torch.nn.functional


def byte_decoder():
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + list(range(ord("®"), ord("ÿ") + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return {chr(c): b for b, c in zip(bs, cs)}


def rope(x, dh, theta, kind="neox"):
    n = x.shape[0]
    half = dh // 2
    inv = theta ** (-(torch.arange(0, half, dtype=torch.float64) * 2.0 / dh))
    ang = torch.arange(n, dtype=torch.float64)[:, None] * inv[None, :]
    cos, sin = ang.cos()[:, None, :], ang.sin()[:, None, :]
    if kind == "adjacent":
        a, b = x[..., 0::2], x[..., 1::2]
        return torch.stack((a * cos - b * sin, b * cos + a * sin), dim=-1).flatten(-2)
    a, b = x[..., :half], x[..., half:]
    return torch.cat((a * cos - b * sin, b * cos + a * sin), dim=-1)


def rms_norm(x, weight, eps):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps) * weight


def decoder_layers(T, x, prefix, layers, nq, nkv, dh, eps, theta, rope_kind="neox", gqa="interleave", qk_norm=False,
                   ffn_norm=None, tap=None):
    """Layers of RMSNorm, Q/K/V (with per-head RMSNorm of Q and K when
    qk_norm), rotation, grouped-query causal attention (query head q on
    key/value head q // (nq / nkv), or q mod nkv with gqa="mod"), output
    projection, RMSNorm (ffn_norm(layer) in place of norm_ffn when given),
    SwiGLU. tap(layer, x) sees each layer's output."""
    n = x.shape[0]
    causal = torch.triu(torch.ones(n, n, dtype=torch.bool), diagonal=1)
    group = nq // nkv
    for layer in range(layers):
        p = f"{prefix}{layer}."
        y = rms_norm(x, T[p + "norm_attn.weight"], eps)
        q = (y @ T[p + "attn.q.weight"].T).view(n, nq, dh)
        k = (y @ T[p + "attn.k.weight"].T).view(n, nkv, dh)
        if qk_norm:
            q, k = rms_norm(q, T[p + "attn.q_norm.weight"], eps), rms_norm(k, T[p + "attn.k_norm.weight"], eps)
        q, k = rope(q, dh, theta, rope_kind), rope(k, dh, theta, rope_kind)
        v = (y @ T[p + "attn.v.weight"].T).view(n, nkv, dh)
        if gqa == "mod":
            k, v = k.repeat(1, group, 1), v.repeat(1, group, 1)
        else:
            k, v = k.repeat_interleave(group, dim=1), v.repeat_interleave(group, dim=1)
        s = torch.einsum("thd,shd->hts", q, k) / math.sqrt(dh)
        a = torch.einsum("hts,shd->thd", s.masked_fill(causal, float("-inf")).softmax(-1), v).reshape(n, nq * dh)
        x = x + a @ T[p + "attn.o.weight"].T
        y = rms_norm(x, T[p + "norm_ffn.weight"] if ffn_norm is None else ffn_norm(layer), eps)
        x = x + (F.silu(y @ T[p + "ffn.gate.weight"].T) * (y @ T[p + "ffn.up.weight"].T)) @ T[p + "ffn.down.weight"].T
        if tap is not None:
            tap(layer, x)
    return x


def greedy(decode, ids, steps, eos, pieces=None):
    """Up to `steps` greedy ids after `ids` (extended in place), full
    recomputation each step, stopping at eos: lines "id margin", with the
    vocabulary's pieces followed by the hex of the id's bytes ("-": none)."""
    dec = byte_decoder() if pieces is not None else None
    lines = []
    for _ in range(steps):
        top = torch.topk(decode(ids), 2)
        nxt = int(top.indices[0])
        line = f"{nxt} {float(top.values[0] - top.values[1]):.9g}"
        if pieces is not None:
            text = b"" if nxt == eos else bytes(dec.get(ch, 0) for ch in pieces[nxt])
            line += f" {text.hex() or '-'}"
        lines.append(line)
        ids.append(nxt)
        if nxt == eos:
            break
    return lines


def write_greedy(dump_dir, stage, lines):
    with open(os.path.join(dump_dir, stage + "ref.greedy.txt"), "w", encoding="ascii") as f:
        f.write("\n".join(lines) + "\n")


def check_gen8(cmp, decode, ids, n_prompt, dump_dir, stage, path, stages):
    """The step graph's logits after eight generated tokens, when the engine
    followed the same ids that far."""
    if len(ids) >= n_prompt + 8 and os.path.exists(os.path.join(dump_dir, stage + "dec.logits_raw.gen8.f32")):
        gen8 = decode(ids[:n_prompt + 8]).detach().numpy()
        cmp.check("dec.logits_raw.gen8", gen8, path=path, stages=stages)
