"""Independent reference of the block-local Shaw attention, written from its
definition with explicit loops over utterances, blocks, heads and (query i,
key j) pairs: score(i, j) = (q_i . k_j + q_i . E[max_pos + i - j]) / sqrt(hd)
inside each block of c frames, keys past the real frames left out.
Misreadings (positions off by one, the distance the other way round, another
block size) must each land far from the engine.

  shaw_ref.py MANIFEST DUMP_DIR

MANIFEST: a JSON list of cases {stage, weights, t, b, c, max_pos, heads,
head_dim, variants} written by the C++ test.
"""
import json
import math
import sys

from orlay_refkit import Comparator, dtype_path, load_tap, need, read_gguf

np = need("numpy")

VARIANTS = {
    "relative positions off by one": {"shift": 1},
    "key-minus-query distance": {"sign": -1},
    "block size one larger": {"block": 1},
}


def layer_norm(x, w, b, eps=1e-5):
    mu = x.mean(-1, keepdims=True)
    var = ((x - mu) ** 2).mean(-1, keepdims=True)
    return (x - mu) / np.sqrt(var + eps) * w + b


def shaw(W, x, c, max_pos, heads, hd, shift=0, sign=1, block=0):
    """x (B, T, hidden) -> (B, T, out)."""
    c = c + block
    B, T, _ = x.shape
    D = heads * hd
    n = layer_norm(x, W["shaw.norm.weight"], W["shaw.norm.bias"])
    q = n @ W["shaw.q.weight"].T
    kv = n @ W["shaw.kv.weight"].T
    k, v = kv[..., :D], kv[..., D:]
    E = W["shaw.rel_pos_emb.weight"]  # (rows, hd)
    out = np.zeros((B, T, D))
    for u in range(B):
        for start in range(0, T, c):
            frames = range(start, min(start + c, T))
            for h in range(heads):
                sl = slice(h * hd, (h + 1) * hd)
                for i in frames:
                    scores = []
                    for j in frames:
                        row = max_pos + sign * ((i - start) - (j - start)) + shift
                        row = min(max(row, 0), E.shape[0] - 1)
                        scores.append((q[u, i, sl] @ k[u, j, sl] + q[u, i, sl] @ E[row]) / math.sqrt(hd))
                    p = np.exp(np.array(scores) - max(scores))
                    p /= p.sum()
                    for pj, j in zip(p, frames):
                        out[u, i, sl] += pj * v[u, j, sl]
    return out @ W["shaw.out.weight"].T + W["shaw.out.bias"]


def main():
    with open(sys.argv[1], encoding="utf-8") as fh:
        cases = json.load(fh)
    dump_dir = sys.argv[2]
    failed = 0
    for case in cases:
        _, W, types = read_gguf(case["weights"])
        path = dtype_path(types)
        cmp = Comparator(dump_dir, case["stage"] + ".")
        x = load_tap(dump_dir, case["stage"] + ".x").reshape(case["b"], case["t"], -1)
        args = (case["c"], case["max_pos"], case["heads"], case["head_dim"])
        cmp.check("y", shaw(W, x, *args).reshape(-1), path=path, stages=4, transform=lambda a: a.reshape(-1))
        for label, options in VARIANTS.items() if case["variants"] else ():
            cmp.variant(label, {"y": shaw(W, x, *args, **options).reshape(-1)})
        failed |= cmp.finish(sys.stderr)
    return failed


if __name__ == "__main__":
    sys.exit(main())
