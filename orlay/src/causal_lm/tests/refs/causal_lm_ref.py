"""Independent torch reference of a pre-norm decoder-only LM over a whole prompt.

Usage: causal_lm_ref.py DIR

DIR holds meta.txt ("hidden intermediate n_heads n_kv_heads head_dim n_layers
T rms_eps rope_theta qk_norm"), x.f32 (T rows of hidden values) and per layer
L the weights L.<name>.f32 as row-major [out, in] matrices or vectors:
attn_norm, ffn_norm, q, k, v, o, gate, up, down and, with qk_norm, q_norm and
k_norm. Writes ref.L.<tap>.f32 for the taps q and k (after the rotary
embedding, [T, heads, head_dim]), v, attn ([T, heads * head_dim]), attn_res
and out ([T, hidden]); the outputs of three wrong variants (adjacent-pair
rotation, query head q on key/value head q mod n_kv_heads, silu on the up half)
as <variant>.out.f32; and the BLAS library torch loaded as blas.txt.

Layer: h = RMSNorm(x) * attn_norm; Q, K, V projections; per-head RMSNorm of Q
and K; NeoX rotation (first half against second half) with the given base;
grouped-query attention with query head q on key/value head
q // (n_heads / n_kv_heads), causal, scale 1/sqrt(head_dim); o = x + O(attn);
f = RMSNorm(o) * ffn_norm; out = o + down(silu(gate f) * (up f)).
"""
import os
import sys

from orlay_refkit import blas_report, need


def main():
    np, torch = need("numpy", "torch")
    torch.set_num_threads(1)
    d = sys.argv[1]
    with open(os.path.join(d, "meta.txt"), encoding="ascii") as f:
        meta = f.read().split()
    hidden, inter, n_heads, n_kv, hd, n_layers, T = (int(v) for v in meta[:7])
    eps, theta = float(meta[7]), float(meta[8])
    qk_norm = meta[9] == "1"

    def load(name, shape):
        a = np.fromfile(os.path.join(d, name + ".f32"), dtype="<f4")
        assert a.size == int(np.prod(shape)), (name, a.size, shape)
        return torch.from_numpy(a.reshape(shape).copy())

    def save(name, t):
        t.detach().contiguous().numpy().astype("<f4").tofile(os.path.join(d, name + ".f32"))

    layers = []
    for L in range(n_layers):
        w = {
            "attn_norm": load(f"{L}.attn_norm", (hidden,)),
            "ffn_norm": load(f"{L}.ffn_norm", (hidden,)),
            "q": load(f"{L}.q", (n_heads * hd, hidden)),
            "k": load(f"{L}.k", (n_kv * hd, hidden)),
            "v": load(f"{L}.v", (n_kv * hd, hidden)),
            "o": load(f"{L}.o", (hidden, n_heads * hd)),
            "gate": load(f"{L}.gate", (inter, hidden)),
            "up": load(f"{L}.up", (inter, hidden)),
            "down": load(f"{L}.down", (hidden, inter)),
        }
        if qk_norm:
            w["q_norm"] = load(f"{L}.q_norm", (hd,))
            w["k_norm"] = load(f"{L}.k_norm", (hd,))
        layers.append(w)
    x0 = load("x", (T, hidden))

    def rms(x, weight):
        return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps) * weight

    half = hd // 2
    inv_freq = theta ** (-(torch.arange(0, half, dtype=torch.float64) * 2.0 / hd))
    angles = torch.arange(T, dtype=torch.float64)[:, None] * inv_freq[None, :]
    cos = angles.cos().float()[:, None, :]
    sin = angles.sin().float()[:, None, :]

    def rotate(x, adjacent):
        if adjacent:
            a, b = x[..., 0::2], x[..., 1::2]
            return torch.stack((a * cos - b * sin, b * cos + a * sin), dim=-1).flatten(-2)
        a, b = x[..., :half], x[..., half:]
        return torch.cat((a * cos - b * sin, b * cos + a * sin), dim=-1)

    group = n_heads // n_kv
    causal = torch.triu(torch.ones(T, T, dtype=torch.bool), diagonal=1)

    def forward(variant, taps):
        x = x0
        for L, w in enumerate(layers):
            h = rms(x, w["attn_norm"])
            q = (h @ w["q"].T).view(T, n_heads, hd)
            k = (h @ w["k"].T).view(T, n_kv, hd)
            v = (h @ w["v"].T).view(T, n_kv, hd)
            if qk_norm:
                q = rms(q, w["q_norm"])
                k = rms(k, w["k_norm"])
            q = rotate(q, variant == "adjacent")
            k = rotate(k, variant == "adjacent")
            if variant == "gqa_mod":
                kr, vr = k.repeat(1, group, 1), v.repeat(1, group, 1)
            else:
                kr, vr = k.repeat_interleave(group, dim=1), v.repeat_interleave(group, dim=1)
            scores = torch.einsum("thd,shd->hts", q, kr) / torch.sqrt(torch.tensor(float(hd)))
            scores = scores.masked_fill(causal, float("-inf"))
            attn = torch.einsum("hts,shd->thd", scores.softmax(-1), vr).reshape(T, n_heads * hd)
            o = x + attn @ w["o"].T
            f = rms(o, w["ffn_norm"])
            g, u = f @ w["gate"].T, f @ w["up"].T
            act = torch.nn.functional.silu(u) * g if variant == "swapped" else torch.nn.functional.silu(g) * u
            out = o + act @ w["down"].T
            if taps:
                for name, t in (("q", q), ("k", k), ("v", v), ("attn", attn), ("attn_res", o), ("out", out)):
                    save(f"ref.{L}.{name}", t)
            x = out
        return x

    forward("reference", True)
    for variant in ("adjacent", "gqa_mod", "swapped"):
        save(f"{variant}.out", forward(variant, False))
    with open(os.path.join(d, "blas.txt"), "w", encoding="ascii") as f:
        f.write(blas_report() + "\n")


if __name__ == "__main__":
    main()
