"""Times the torch reference of tests/refs/moonshine_ref.py in float32 on
random weights of the benchmark model's shapes (d 416, 8 heads, 8 + 8 layers,
FFN 1664, stem [416, 832, 416], kernels [127, 7, 3], strides [64, 3, 2], 32k
vocabulary): the encoder on 10 s of audio, the cross keys and values, and one
cached decoder step at position 32, on 1 and 4 torch threads. Prints the BLAS.

  torch_reference_time.py [REPEATS]
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "refs"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "bench"))

import torch_timing as tt  # noqa: E402
import moonshine_ref as ref  # noqa: E402

torch = tt.torch
best_and_median = tt.best_and_median

ref.DT = torch.float32
F = torch.nn.functional

D, H, L, FFN, V = 416, 8, 8, 1664, 32000
CASE = {"d_model": D, "enc_heads": H, "dec_heads": H, "enc_layers": L, "dec_layers": L, "dec_ffn": FFN,
        "kernels": [127, 7, 3], "strides": [64, 3, 2], "partial_rotary_factor": 0.9, "rope_theta": 10000.0,
        "pad_head_dim": 0, "start": 1}


def uniform(seed):
    """r(*shape, scale): uniform weights in +-scale (1 / sqrt(fan-in) by default), numpy."""
    g = torch.Generator().manual_seed(seed)

    def r(*shape, scale=None):
        fan_in = shape[-1] if len(shape) > 1 else 1
        s = scale if scale is not None else 1.0 / fan_in ** 0.5
        return ((torch.rand(*shape, generator=g) * 2 - 1) * s).numpy()
    return r


def add_blocks(w, r):
    """The encoder and decoder blocks' weights of the module's shape D, L, FFN."""
    for i in range(L):
        p = f"enc.blocks.{i}."
        w.update({p + "norm_attn.weight": r(D) + 1, p + "norm_ffn.weight": r(D) + 1,
                  p + "ffn.fc1.weight": r(FFN, D), p + "ffn.fc1.bias": r(FFN), p + "ffn.fc2.weight": r(D, FFN),
                  p + "ffn.fc2.bias": r(D)})
        for q in ("q", "k", "v", "out"):
            w[p + f"attn.{q}.weight"] = r(D, D)
        p = f"dec.blocks.{i}."
        w.update({p + "norm_self.weight": r(D) + 1, p + "norm_cross.weight": r(D) + 1, p + "norm_ffn.weight": r(D) + 1,
                  p + "ffn.fc1.weight": r(2 * FFN, D), p + "ffn.fc1.bias": r(2 * FFN),
                  p + "ffn.fc2.weight": r(D, FFN), p + "ffn.fc2.bias": r(D)})
        for a in ("self_attn", "cross_attn"):
            for q in ("q", "k", "v", "out"):
                w[p + f"{a}.{q}.weight"] = r(D, D)
    return w


def weights():
    r = uniform(1)
    w = {"enc.conv.0.weight": r(D, 1, 127, scale=0.3), "enc.conv.1.weight": r(832, D, 7, scale=0.02),
         "enc.conv.1.bias": r(832, scale=0.1), "enc.conv.2.weight": r(D, 832, 3, scale=0.02),
         "enc.conv.2.bias": r(D, scale=0.1), "enc.conv.norm.weight": r(D) + 1, "enc.conv.norm.bias": r(D),
         "enc.final_norm.weight": r(D) + 1, "dec.token_embd.weight": r(V, D, scale=1.0),
         "dec.final_norm.weight": r(D) + 1}
    return add_blocks(w, r)


def cross_kv(model, enc):
    return [(enc @ model.W(f"dec.blocks.{i}.cross_attn.k.weight").T, enc @ model.W(f"dec.blocks.{i}.cross_attn.v.weight").T)
            for i in range(L)]


def step(model, token, p, cache, cross, head="dec.token_embd.weight"):
    """One token at position p over cached self keys and values: the next
    token of the output `head` (the embedding, tied, by default)."""
    x = model.W("dec.token_embd.weight")[token][None]
    pos = torch.tensor([p])
    hd = D // H
    for i in range(L):
        pre = f"dec.blocks.{i}."
        h = ref.layer_norm(x, model.W(pre + "norm_self.weight"), 1e-5)
        q = ref.rotate((h @ model.W(pre + "self_attn.q.weight").T).reshape(1, H, hd), pos, model.n_dims, 10000.0)
        k = ref.rotate((h @ model.W(pre + "self_attn.k.weight").T).reshape(1, H, hd), pos, model.n_dims, 10000.0)
        v = (h @ model.W(pre + "self_attn.v.weight").T).reshape(1, H, hd)
        cache[i][0][p], cache[i][1][p] = k[0], v[0]
        ks, vs = cache[i][0][:p + 1], cache[i][1][:p + 1]
        a = torch.einsum("hqk,khd->qhd", torch.softmax(torch.einsum("qhd,khd->hqk", q, ks) * model.scale, -1), vs)
        x = x + a.reshape(1, D) @ model.W(pre + "self_attn.out.weight").T
        h = ref.layer_norm(x, model.W(pre + "norm_cross.weight"), 1e-5)
        a = model.attention(h @ model.W(pre + "cross_attn.q.weight").T, cross[i][0], cross[i][1], H)
        x = x + a @ model.W(pre + "cross_attn.out.weight").T
        x = x + model.ffn(ref.layer_norm(x, model.W(pre + "norm_ffn.weight"), 1e-5), pre)
    out = ref.layer_norm(x, model.W("dec.final_norm.weight"), 1e-5)
    return int(torch.argmax(out @ model.W(head).T))


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    print(f"torch {torch.__version__}, BLAS: {tt.blas_name()}")
    model = ref.Model(CASE, weights())
    # Weights once as float32 tensors, as an engine keeps them.
    cached = {name: torch.as_tensor(a, dtype=torch.float32) for name, a in model.w.items()}
    model.W = lambda name: cached[name]
    audio = torch.sin(torch.arange(160000, dtype=torch.float32) * 0.05) * 0.3
    with torch.no_grad():
        for threads in tt.thread_counts():
            torch.set_num_threads(threads)
            enc = model.encoder(audio)["enc.final"]
            cross = cross_kv(model, enc)
            cache = [(torch.zeros(64, H, D // H), torch.zeros(64, H, D // H)) for _ in range(L)]
            for p in range(32):
                step(model, 1, p, cache, cross)
            e = best_and_median(lambda: model.encoder(audio), repeats)
            c = best_and_median(lambda: cross_kv(model, enc), repeats)
            s = best_and_median(lambda: step(model, 1, 32, cache, cross), max(repeats, 5))
            print(f"{threads} thread(s): encoder {e[0]:.1f} / {e[1]:.1f} ms, cross K/V {c[0]:.1f} / {c[1]:.1f} ms, "
                  f"step at 32 {s[0]:.2f} / {s[1]:.2f} ms (best / median); T_enc {enc.shape[0]}")
            for case, figures in (("Encoder10s", e), ("CrossKv", c), ("DecodeStep", s)):
                tt.figure(f"{case}, {tt.threads_label(threads)}", "time", figures[0])


if __name__ == "__main__":
    main()
