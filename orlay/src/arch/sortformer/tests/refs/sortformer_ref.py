"""Independent references of the sortformer diarizer, written from the
model's definition and checked against the engine.

  sortformer_ref.py infer MANIFEST DUMP_DIR
      torch, float64: x-scaled concat -> conformer layers (the conformer
      reference's block, BatchNorm folded from its statistics, full-context
      relative positions) -> encoder projection -> post-norm transformer
      (q and k each scaled by dh^-1/4) -> ReLU, fc1, ReLU, single-speaker
      head, sigmoid; compared with the dumped taps, with wrong variants.
  sortformer_ref.py cache MANIFEST
      numpy: the FIFO / speaker-cache update and the cache compression,
      replayed over the engine's chunk sequence and compared step by step.
"""
import json
import math
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "conformer", "tests", "refs"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "parakeet", "tests", "refs"))

from orlay_refkit import Comparator, blas_report, load_tap, need, read_gguf  # noqa: E402

np = need("numpy")

ENCODER_LAYER = {"f32": 20, "f16": 1}
WHOLE_ENCODER = {"f32": 40, "f16": 2}
AFTER_TRANSFORMER = {"f32": 60, "f16": 2}


def infer(manifest, dump_dir):
    torch = need("torch")
    import conformer_ref as cref
    import parakeet_encoder_ref as eref

    DT = torch.float64
    keys, tensors, _ = read_gguf(manifest["weights"])
    T = lambda name: torch.as_tensor(tensors[name], dtype=DT)  # noqa: E731
    d = keys["stt.sortformer.encoder.d_model"]
    H = keys["stt.sortformer.encoder.n_heads"]
    K = keys["stt.sortformer.encoder.conv_kernel"]
    tf_d = keys["stt.sortformer.transformer.d_model"]
    tf_h = keys["stt.sortformer.transformer.n_heads"]
    Fr = manifest["frames"]
    concat = torch.as_tensor(load_tap(dump_dir, "infer.concat"), dtype=DT).reshape(1, Fr, d)
    pos = eref.positions(d, Fr - 1, 2 * Fr - 1)
    opt = {"d_model": d, "n_heads": H, "conv_kernel": K}

    def encoder(x):
        layers = []
        for i in range(keys["stt.sortformer.encoder.n_layers"]):
            taps = {}
            cref.block(opt, eref.LayerWeights(manifest["weights"], f"enc.blocks.{i}."), x, pos, taps)
            x = taps["out"]
            layers.append(x)
        return layers

    def transformer(y, variant=None):
        dh = tf_d // tf_h
        s = dh ** -0.25 if variant != "q and k scaled by dh^-1/2" else dh ** -0.5
        outs = []
        for i in range(keys["stt.sortformer.transformer.n_layers"]):
            p = f"tf.blocks.{i}."
            lin = lambda z, n: cref.linear(z, T(p + n + ".weight"), T(p + n + ".bias"))  # noqa: E731
            ln1 = lambda z: cref.layer_norm(z, T(p + "norm_1.weight"), T(p + "norm_1.bias"))  # noqa: E731
            ln2 = lambda z: cref.layer_norm(z, T(p + "norm_2.weight"), T(p + "norm_2.bias"))  # noqa: E731
            a_in = ln1(y) if variant == "pre-norm" else y
            q = lin(a_in, "attn.q").reshape(Fr, tf_h, dh).transpose(0, 1) * s
            k = lin(a_in, "attn.k").reshape(Fr, tf_h, dh).transpose(0, 1) * s
            v = lin(a_in, "attn.v").reshape(Fr, tf_h, dh).transpose(0, 1)
            att = torch.softmax(q @ k.transpose(1, 2), dim=-1)
            ctx = (att @ v).transpose(0, 1).reshape(Fr, tf_d)
            if variant == "pre-norm":
                y = y + lin(ctx, "attn.out")
                y = y + lin(torch.relu(lin(ln2(y), "ff.in")), "ff.out")
            else:
                y = ln1(y + lin(ctx, "attn.out"))
                y = ln2(y + lin(torch.relu(lin(y, "ff.in")), "ff.out"))
            outs.append(y)
        return outs

    def head(y):
        z = torch.relu(y)
        z = torch.relu(cref.linear(z, T("diar.fc1.weight"), T("diar.fc1.bias")))
        z = cref.linear(z, T("diar.single_spk_head.weight"), T("diar.single_spk_head.bias"))
        return torch.sigmoid(z)

    layers = encoder(concat * math.sqrt(d))
    enc = layers[-1].reshape(Fr, d)
    proj = cref.linear(enc, T("diar.encoder_proj.weight"), T("diar.encoder_proj.bias"))
    tf = transformer(proj)
    preds = head(tf[-1])

    c = Comparator(dump_dir, "infer.")
    c.check("stream.enc.layer.0", layers[0].reshape(Fr, d).numpy(), stages=ENCODER_LAYER)
    c.check("stream.enc.out", enc.numpy(), stages=WHOLE_ENCODER)
    c.check("stream.encoder_proj.out", proj.numpy(), stages=WHOLE_ENCODER)
    for i, y in enumerate(tf):
        c.check(f"stream.tf.layer.{i}", y.numpy(), stages=AFTER_TRANSFORMER)
    c.check("preds", preds.numpy(), stages=AFTER_TRANSFORMER)
    c.variant("no x-scaling", {"stream.enc.layer.0": encoder(concat)[0].reshape(Fr, d).numpy()})
    c.variant("pre-norm", {"stream.tf.layer.0": transformer(proj, "pre-norm")[0].numpy()})
    c.variant("q and k scaled by dh^-1/2",
              {"stream.tf.layer.0": transformer(proj, "q and k scaled by dh^-1/2")[0].numpy()})
    return c.finish(sys.stdout)


class Cache:
    def __init__(self, d):
        self.spkcache = np.zeros((0, d))
        self.spkcache_preds = None  # valid once set
        self.fifo = np.zeros((0, d))
        self.fifo_preds = None
        self.silence_mean = np.zeros(d)
        self.silence_count = 0
        self.preds = []
        self.compress_count = 0


def better_order(scores_flat, indices):
    """Higher score first; equal scores: lower index first."""
    return sorted(indices, key=lambda i: (-scores_flat[i], i))


def compress(st, c, S):
    K = c["spkcache_len"]
    P = st.spkcache_preds
    Tn = P.shape[0]
    slots = c["silence_slots"]
    per = K // S - slots
    strong = math.floor(per * c["strong_boost_fraction"])
    weak = math.floor(per * c["weak_boost_fraction"])
    min_pos = math.floor(per * c["min_positive_fraction"])
    fl = c["score_floor"]
    f32 = np.float32
    Pf = P.astype(f32)
    others = np.log(np.maximum(f32(1) - Pf, f32(fl))).sum(axis=1, keepdims=True)
    score = (np.log(np.maximum(Pf, f32(fl))) - np.log(np.maximum(f32(1) - Pf, f32(fl))) + others
             - np.log(f32(0.5))).astype(np.float64)
    score[P <= 0.5] = -np.inf
    for s in range(S):
        if (score[:, s] > 0).sum() >= min_pos:
            score[(P[:, s] > 0.5) & (score[:, s] <= 0), s] = -np.inf
    if c["recent_boost"] > 0:
        score[K:, :] += c["recent_boost"]
    for n, factor in ((strong, 2.0), (weak, 1.0)):
        if n < 1:
            continue
        for s in range(S):
            top = better_order(score[:, s], range(Tn))[:min(n, Tn)]
            score[top, s] -= factor * math.log(0.5)
    W = Tn + slots
    full = np.full((W, S), np.inf)
    full[:Tn] = score
    flat = full.T.reshape(-1)  # speaker-major
    chosen = better_order(flat, range(flat.size))[:K]
    idx = [i if flat[i] != -np.inf else 99999 for i in chosen] + [99999] * (K - len(chosen))
    idx.sort()
    emb = np.zeros((K, st.spkcache.shape[1]))
    preds = np.zeros((K, S))
    for l, i in enumerate(idx):
        t = Tn if i == 99999 else i % W
        if t >= Tn:
            emb[l] = st.silence_mean
        else:
            emb[l] = st.spkcache[t]
            preds[l] = P[t]
    st.spkcache, st.spkcache_preds = emb, preds
    st.compress_count += 1


def update(st, c, S, embs, preds, lc, rc):
    B, C = st.spkcache.shape[0], st.fifo.shape[0]
    b = embs.shape[0] - lc - rc
    st.fifo_preds = preds[B:B + C]
    st.fifo = np.concatenate([st.fifo, embs[lc:lc + b]])
    new = preds[B + C + lc:B + C + lc + b]
    st.fifo_preds = np.concatenate([st.fifo_preds, new])
    if st.fifo.shape[0] > c["fifo_len"]:
        n = st.fifo.shape[0]
        pop = min(n, max(c["update_period"], n - c["fifo_len"]))
        popped, popped_preds = st.fifo[:pop], st.fifo_preds[:pop]
        st.fifo, st.fifo_preds = st.fifo[pop:], st.fifo_preds[pop:]
        silent = popped_preds.astype(np.float32).sum(axis=1) < np.float32(c["silence_threshold"])
        if silent.any():
            k = int(silent.sum())
            st.silence_mean = (st.silence_count * st.silence_mean + popped[silent].sum(axis=0)) / (st.silence_count + k)
            st.silence_count += k
        st.spkcache = np.concatenate([st.spkcache, popped])
        if st.spkcache_preds is not None:
            st.spkcache_preds = np.concatenate([st.spkcache_preds, popped_preds])
        if st.spkcache.shape[0] > c["spkcache_len"]:
            if st.spkcache_preds is None:
                st.spkcache_preds = np.concatenate([preds[:B], popped_preds])
            compress(st, c, S)
    st.preds.extend(new.reshape(-1).tolist())


def cache(manifest):
    failures = []
    for case in manifest:
        S, d, c = case["speakers"], case["d"], case["config"]
        st = Cache(d)
        for n, step in enumerate(case["steps"]):
            embs = np.asarray(step["embs"], dtype=np.float64).reshape(-1, d)
            preds = np.asarray(step["preds"], dtype=np.float64).reshape(-1, S)
            update(st, c, S, embs, preds, step["lc"], step["rc"])
            got = step["state"]
            want = {
                "spkcache": st.spkcache.reshape(-1),
                "spkcache_preds": (st.spkcache_preds.reshape(-1) if st.spkcache_preds is not None else np.zeros(0)),
                "fifo": st.fifo.reshape(-1),
                "fifo_preds": st.fifo_preds.reshape(-1),
                "silence_mean": st.silence_mean,
                "preds": np.asarray(st.preds),
            }
            for name, w in want.items():
                g = np.asarray(got[name], dtype=np.float64)
                if name == "spkcache_preds" and st.spkcache_preds is None:
                    continue
                if g.shape != w.shape or (g.size and np.max(np.abs(g - w)) > 1e-5):
                    failures.append(f"{case['name']} step {n}: {name} differs: engine {g.tolist()} numpy {w.tolist()}")
            if got["silence_count"] != st.silence_count or got["compress_count"] != st.compress_count:
                failures.append(f"{case['name']} step {n}: counts differ")
        print(f"cache {case['name']}: {len(case['steps'])} steps, {st.compress_count} compressions")
    print(f"reference: {blas_report()}")
    for f in failures[:5]:
        print("FAIL " + f)
    return 1 if failures else 0


def main():
    mode = sys.argv[1]
    with open(sys.argv[2], encoding="utf-8") as f:
        manifest = json.load(f)
    if mode == "infer":
        return infer(manifest, sys.argv[3])
    return cache(manifest)


if __name__ == "__main__":
    sys.exit(main())
