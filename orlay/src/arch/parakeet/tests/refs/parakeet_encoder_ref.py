"""Independent torch references of the parakeet encoder, written from the
model's definition in float64 and checked against the engine's dumped taps:
the subsampling, x-scaling, the layer-0 speaker kernels over the dumped
subsampling output, the conformer layers (the conformer reference's pieces,
with the BatchNorm folded from its statistics, chunked attention from a mask
made here, banded or full relative positions), the language-prompt MLP, the
voice-activity head, each chunk of a cache-aware stream against the
offline encoder, each buffered window against the window encoder, and the whole transcript through the greedy decoders
of parakeet_ref.py on the reference encoder output.

  parakeet_encoder_ref.py MANIFEST DUMP_DIR

MANIFEST: a JSON list of cases {name, kind ("encoder", "vad", "batch",
"stream" or "buffered"),
weights, head, steps [[token, frame]...], and per kind its inputs}.
"""
import json
import math
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "conformer", "tests", "refs"))
sys.path.insert(0, HERE)

from orlay_refkit import Comparator, blas_report, load_tap, need, read_gguf  # noqa: E402

torch = need("torch")
np = need("numpy")
import conformer_ref as cref  # noqa: E402
import parakeet_ref as pref  # noqa: E402

F = torch.nn.functional
DT = torch.float64


# The subsampling's direct convolutions are not float32-exact (the conformer
# reference's own bound); the flash attention adds its F16 positional bias.
PRE_ENCODE_TOL = (1e-4, 1e-3)
AFTER_ATTENTION = {"f32": 12, "f16": 1}
WHOLE_ENCODER = {"f32": 40, "f16": 2}


def t(a):
    return torch.as_tensor(np.asarray(a, dtype=np.float64), dtype=DT)


class LayerWeights(cref.Weights):
    """One layer's tensors under the names the conformer reference reads:
    the BatchNorm folded from its statistics, or conv.bn.* as the LayerNorm
    of a layer_norm model."""

    def __call__(self, name):
        if name in ("conv.bn_scale", "conv.bn_shift"):
            g, b = super().__call__("conv.bn.weight"), super().__call__("conv.bn.bias")
            mean, var = super().__call__("conv.bn.running_mean"), super().__call__("conv.bn.running_var")
            scale = g / torch.sqrt(var + 1e-5)
            return scale if name == "conv.bn_scale" else b - mean * scale
        if name == "conv.norm.weight":
            return super().__call__("conv.bn.weight")
        if name == "conv.norm.bias":
            return super().__call__("conv.bn.bias")
        return super().__call__(name)


def positions(d, p0, rows, sign=1):
    """Rows of sinusoidal relative positions: row r holds p0 - r."""
    pe = torch.zeros(rows, d, dtype=DT)
    inv = torch.exp(torch.arange(0, d, 2, dtype=DT) * (-math.log(10000.0) / d))
    for r in range(rows):
        p = sign * (p0 - r)
        pe[r, 0::2] = torch.sin(p * inv)
        pe[r, 1::2] = torch.cos(p * inv)
    return pe


def chunk_mask(T, left, right, left_chunks=None):
    """Query q in chunk q // C sees the keys of its chunk and of the left
    chunks before it (additive: 0 open, -inf closed)."""
    C = right + 1
    nl = left // C if left_chunks is None else left_chunks
    m = torch.full((T, T), float("-inf"), dtype=DT)
    for q in range(T):
        c = q // C
        m[q, max(c - nl, 0) * C:min((c + 1) * C, T)] = 0.0
    return m


def encoder(keys, path, x, taps, variant=None):
    """x (1, T, d) after the subsampling (and speaker kernels) -> (1, T, d)."""
    d = keys["stt.parakeet.encoder.d_model"]
    H = keys["stt.parakeet.encoder.n_heads"]
    K = keys["stt.parakeet.encoder.conv_kernel"]
    L = keys.get("stt.parakeet.encoder.att_context_left", -1)
    R = keys.get("stt.parakeet.encoder.att_context_right", -1)
    style = keys.get("stt.parakeet.encoder.att_context_style", "regular")
    layer_norm = keys.get("stt.parakeet.encoder.conv_norm_type", "batch_norm") == "layer_norm"
    T = x.shape[1]
    opt = {"d_model": d, "n_heads": H, "conv_kernel": K, "conv_norm": 1 if layer_norm else 0,
           "conv_left": keys.get("stt.parakeet.encoder.conv_context_left", -1),
           "conv_right": keys.get("stt.parakeet.encoder.conv_context_right", -1)}
    att_mask = None
    sign = -1 if variant == "positions reversed" else 1
    if style == "chunked_limited":
        opt["att_style"] = 1
        att_mask = chunk_mask(T, L, R, 0 if variant == "no left chunks" else None).reshape(1, 1, T, T)
        pos = positions(d, T - 1, 2 * T - 1, sign)
    elif L >= 0 and R >= 0:
        opt.update(att_left=L, att_right=R)
        pos = positions(d, L, L + R + 1, sign)
    else:
        pos = positions(d, T - 1, 2 * T - 1, sign)
    n_layers = keys["stt.parakeet.encoder.n_layers"]
    for i in range(n_layers):
        W = LayerWeights(path, f"enc.blocks.{i}.")
        y = cref.ff_half(x, W, "ff1")
        after_ff1 = y
        a = cref.layer_norm(y, W("norm_attn.weight"), W("norm_attn.bias"))
        y = y + cref.rel_pos_attention(opt, W, a, pos, att_mask=att_mask)
        after_attn = y
        y = y + cref.conv_module(opt, W, cref.layer_norm(y, W("norm_conv.weight"), W("norm_conv.bias")))
        after_conv = y
        y = cref.ff_half(y, W, "ff2")
        out = cref.layer_norm(y, W("norm_out.weight"), W("norm_out.bias"))
        if i == 0:
            taps.update({"ff1": after_ff1, "attn": after_attn, "conv": after_conv, "ff2": y, "out": out})
        x = out
    return x


def linear(x, w, b):
    return cref.linear(x, t(w), t(b) if b is not None else None)


def aligned(activity, default, t_pre, keep):
    """The speaker input: the activity aligned to the end of t_pre frames,
    then the kept frames."""
    b = np.full(t_pre, default, dtype=np.float64)
    a = np.asarray(activity, dtype=np.float32).astype(np.float64)
    if len(a) < t_pre:
        b[t_pre - len(a):] = a
    else:
        b[:] = a[len(a) - t_pre:]
    return b[keep] if keep else b


def speaker_kernels(w, x, spk, bg):
    def kernel(prefix, z):
        h = F.relu(linear(z, w[prefix + "0.weight"], w[prefix + "0.bias"]))
        return linear(h, w[prefix + "3.weight"], w[prefix + "3.bias"])

    x = x + kernel("enc.spk_kernel.0.", x * t(spk).reshape(1, -1, 1))
    if "enc.bg_spk_kernel.0.0.weight" in w:
        x = x + kernel("enc.bg_spk_kernel.0.", x * t(bg).reshape(1, -1, 1))
    return x


def prompt(w, final, pid, P):
    onehot = torch.zeros(final.shape[0], final.shape[1], P, dtype=DT)
    onehot[..., pid] = 1.0
    q = torch.cat([final, onehot], dim=-1)
    h = F.relu(linear(q, w["prompt.mlp.0.weight"], w["prompt.mlp.0.bias"]))
    return linear(h, w["prompt.mlp.2.weight"], w["prompt.mlp.2.bias"])


def transcript(case, enc):
    head = pref.Head(case["weights"], {"head": case["head"], "global": False})
    e = enc.reshape(-1, enc.shape[-1]).numpy()
    steps = pref.greedy_ctc(head, e) if case["head"] == "ctc" else pref.greedy_transducer(head, e)
    return [[s[0], s[1]] for s in steps]


def pre_encode(keys, path, mel, causal):
    W = cref.Weights(path, "enc.pre_encode.")
    return cref.pre_encode({"causal_pad": 1 if causal else 0}, W, mel.reshape(-1, 1, *mel.shape[-2:]), {})


def run_encoder_case(case, dump_dir, failures):
    keys, w, _ = read_gguf(case["weights"])
    cmp = Comparator(dump_dir, case["name"] + ".")
    causal = keys.get("stt.parakeet.encoder.att_context_style", "regular") == "chunked_limited"
    d = keys["stt.parakeet.encoder.d_model"]
    mel = t(load_tap(dump_dir, case["name"] + ".enc.mel.in"))
    x = pre_encode(keys, case["weights"], mel, causal)
    cmp.check("enc.pre_encode.out", x, atol=PRE_ENCODE_TOL[0], rtol=PRE_ENCODE_TOL[1])
    sub = t(load_tap(dump_dir, case["name"] + ".enc.pre_encode.out")).reshape(1, -1, d)
    if keys.get("stt.parakeet.encoder.xscaling", False):
        sub = sub * math.sqrt(d)
    sup = case.get("supervision")
    spk = bg = None
    if sup is not None:
        keep = sup["keep"]
        t_pre = sub.shape[1]
        if keep:
            sub = sub[:, keep]
        spk = aligned(sup["speaker"], 1.0, t_pre, keep)
        bg = aligned(sup["background"], 0.0, t_pre, keep)
        sub = speaker_kernels(w, sub, spk, bg)
    taps = {}
    final = encoder(keys, case["weights"], sub, taps)
    cmp.check("enc.block.0.ff1", taps["ff1"], path="f32", stages=12)
    for name in ("attn", "conv", "ff2", "out"):
        cmp.check("enc.block.0." + name, taps[name], stages=AFTER_ATTENTION)
    out = final
    if "prompt_id" in case:
        out = prompt(w, final, case["prompt_id"], keys["stt.parakeet.prompt.num_prompts"])
        cmp.check("enc.prompted", out, stages=WHOLE_ENCODER)
        wrong = prompt(w, final, (case["prompt_id"] + 1) % keys["stt.parakeet.prompt.num_prompts"],
                       keys["stt.parakeet.prompt.num_prompts"])
        cmp.variant("another prompt", {"enc.prompted": wrong})
    else:
        cmp.check("enc.final", out, stages=WHOLE_ENCODER)
    for variant in case.get("variants", []):
        vt = {}
        if variant == "no speaker masks":
            vx = t(load_tap(dump_dir, case["name"] + ".enc.pre_encode.out")).reshape(1, -1, d)[:, sup["keep"]]
            vx = speaker_kernels(w, vx, np.ones(vx.shape[1]), np.zeros(vx.shape[1]))
            cmp.variant(variant, {"enc.final": encoder(keys, case["weights"], vx, vt)})
        elif variant == "no x-scaling":
            vx = t(load_tap(dump_dir, case["name"] + ".enc.pre_encode.out")).reshape(1, -1, d)
            encoder(keys, case["weights"], vx, vt)
            cmp.variant(variant, {"enc.block.0.out": vt["out"]})
        else:
            encoder(keys, case["weights"], sub, vt, variant=variant)
            cmp.variant(variant, {"enc.block.0.attn": vt["attn"]})
    failed = cmp.finish(sys.stderr)
    want = transcript(case, out)
    got = [[s[0], s[1]] for s in case["steps"]]
    ok = got == want
    print(("ok   " if ok else "FAIL ") + f"{case['name']} transcript: {len(got)} tokens, reference {len(want)}",
          file=sys.stderr)
    if failed or not ok:
        failures.append(case["name"])


def run_batch_case(case, dump_dir, failures):
    """Each utterance of a padded batch against the reference of that
    utterance alone."""
    keys, _, _ = read_gguf(case["weights"])
    cmp = Comparator(dump_dir, case["name"] + ".")
    d = keys["stt.parakeet.encoder.d_model"]
    for i, mel_name in enumerate(case["mels"]):
        mel = t(load_tap(dump_dir, mel_name))
        x = pre_encode(keys, case["weights"], mel, False)
        want = encoder(keys, case["weights"], x, {})
        cmp.check(f"dec.enc_out.b{i}", want.reshape(-1, d), stages=WHOLE_ENCODER)
    # Padding that reached attention would move the short utterance.
    short = case["short"]
    padded = t(load_tap(dump_dir, case["mels"][short]))
    frames = padded.shape[-1]
    full = torch.zeros(padded.shape[0], case["max_frames"], dtype=DT)
    full[:, :frames] = padded
    x = pre_encode(keys, case["weights"], full, False)
    leaked = encoder(keys, case["weights"], x, {})[:, :len(load_tap(dump_dir, case["name"] + f".dec.enc_out.b{short}"))]
    cmp.variant("padding not masked", {f"dec.enc_out.b{short}": leaked.reshape(-1, d)})
    if cmp.finish(sys.stderr):
        failures.append(case["name"])


def run_stream_case(case, dump_dir, failures):
    """Each cache-aware chunk's encoder frames against the offline encoder
    (causal subsampling, chunked attention) over the whole utterance; the
    wrong variants drop the left chunks or reverse the relative positions."""
    keys, _, _ = read_gguf(case["weights"])
    cmp = Comparator(dump_dir, case["name"] + ".")
    d = keys["stt.parakeet.encoder.d_model"]
    mel = t(load_tap(dump_dir, case["name"] + ".offline.enc.mel.in"))
    whole = encoder(keys, case["weights"], pre_encode(keys, case["weights"], mel, True), {}).reshape(-1, d)
    no_left = encoder(keys, case["weights"], pre_encode(keys, case["weights"], mel, True), {},
                      variant="no left chunks").reshape(-1, d)
    reversed_pos = encoder(keys, case["weights"], pre_encode(keys, case["weights"], mel, True), {},
                           variant="positions reversed").reshape(-1, d)
    at = 0
    for i in range(case["chunks"]):
        name = f"stream.chunk.{i}.enc_out"
        n = load_tap(dump_dir, case["name"] + "." + name).reshape(-1, d).shape[0]
        cmp.check(name, whole[at:at + n], stages=WHOLE_ENCODER)
        if i == 2:
            cmp.variant("no left chunks", {name: no_left[at:at + n]})
            cmp.variant("positions reversed", {name: reversed_pos[at:at + n]})
        at += n
    if at != whole.shape[0]:
        cmp._fail("frames", f"the chunks hold {at} frames, the offline encoder {whole.shape[0]}")
    if cmp.finish(sys.stderr):
        failures.append(case["name"])


def window_encoder(keys, path, x, L, C, R, V, variant=None):
    """x (1, T, d) of one buffered window: chunk q // C sees L frames before
    its chunk and R after it, never past the V frames that hold audio; the
    convolution sees zeros past them."""
    d = keys["stt.parakeet.encoder.d_model"]
    T = x.shape[1]
    if variant == "no right context":
        R = 0
    m = torch.full((T, T), float("-inf"), dtype=DT)
    for q in range(min(T, V)):
        lo = max(C * (q // C) - L, 0)
        m[q, lo:min(R + C * (q // C + 1), T, V)] = 0.0
    for q in range(V, T):
        m[q, q] = 0.0  # frames past the audio: no key, any finite value
    conv_mask = None
    if variant != "padding not masked":
        conv_mask = (torch.arange(T, dtype=DT) < V).to(DT).reshape(1, T, 1)
    opt = {"d_model": d, "n_heads": keys["stt.parakeet.encoder.n_heads"],
           "conv_kernel": keys["stt.parakeet.encoder.conv_kernel"], "att_style": 1,
           "conv_norm": 1 if keys.get("stt.parakeet.encoder.conv_norm_type", "") == "layer_norm" else 0,
           "conv_left": keys.get("stt.parakeet.encoder.conv_context_left", -1),
           "conv_right": keys.get("stt.parakeet.encoder.conv_context_right", -1)}
    pos = positions(d, T - 1, 2 * T - 1)
    for i in range(keys["stt.parakeet.encoder.n_layers"]):
        W = LayerWeights(path, f"enc.blocks.{i}.")
        y = cref.ff_half(x, W, "ff1")
        a = cref.layer_norm(y, W("norm_attn.weight"), W("norm_attn.bias"))
        y = y + cref.rel_pos_attention(opt, W, a, pos, att_mask=m.reshape(1, 1, T, T))
        y = y + cref.conv_module(opt, W, cref.layer_norm(y, W("norm_conv.weight"), W("norm_conv.bias")), conv_mask)
        y = cref.ff_half(y, W, "ff2")
        x = cref.layer_norm(y, W("norm_out.weight"), W("norm_out.bias"))
    return x


def run_buffered_case(case, dump_dir, failures):
    """Each buffered window's encoder output against the window encoder on
    its own features; the wrong variants lose the right context or let the
    convolution see the padding."""
    keys, _, _ = read_gguf(case["weights"])
    cmp = Comparator(dump_dir, case["name"] + ".")
    d = keys["stt.parakeet.encoder.d_model"]
    variants_done = False
    for i in range(case["chunks"]):
        prefix = f"stream.chunk.{i}."
        L, C, R, V = (int(v) for v in load_tap(dump_dir, case["name"] + "." + prefix + "window"))
        mel = t(load_tap(dump_dir, case["name"] + "." + prefix + "enc.mel.in"))
        x = pre_encode(keys, case["weights"], mel, False)
        # Only the frames that hold audio are ever decoded.
        audio_rows = lambda got, V=V: got.reshape(-1, d)[:V]  # noqa: E731
        cmp.check(prefix + "enc.final", window_encoder(keys, case["weights"], x, L, C, R, V).reshape(-1, d)[:V],
                  stages=WHOLE_ENCODER, transform=audio_rows)
        if not variants_done and V < x.shape[1] and V > C + R:
            for variant in ("no right context", "padding not masked"):
                want = window_encoder(keys, case["weights"], x, L, C, R, V, variant).reshape(-1, d)[:V]
                cmp.variant(variant, {prefix + "enc.final": want})
            variants_done = True
    if not variants_done:
        cmp._fail("variants", "no window with padding and a right context to check the variants on")
    if cmp.finish(sys.stderr):
        failures.append(case["name"])


def run_vad_case(case, dump_dir, failures):
    keys, w, _ = read_gguf(case["weights"])
    cmp = Comparator(dump_dir, case["name"] + ".vad.b0.")
    mel = t(load_tap(dump_dir, case["name"] + ".vad.b0.mel"))
    cmp.check("pre_encode", pre_encode(keys, case["weights"], mel, False), atol=PRE_ENCODE_TOL[0],
              rtol=PRE_ENCODE_TOL[1])
    x = t(load_tap(dump_dir, case["name"] + ".vad.b0.pre_encode")).reshape(1, -1, keys["stt.parakeet.encoder.d_model"])
    G = keys["stt.parakeet.vad.hidden"]
    K = keys["stt.parakeet.vad.context_kernel"]
    proj = F.silu(linear(x, w["vad.proj.weight"].reshape(G, -1), w["vad.proj.bias"]))
    cmp.check("proj", proj, path="f32", stages=2)

    def context(p, padding):
        c = F.conv1d(p.transpose(1, 2), t(w["vad.ctx.weight"]), t(w["vad.ctx.bias"]), padding=padding)
        return F.silu(c).transpose(1, 2)

    ctx = context(proj, K // 2)
    cmp.check("ctx", ctx, path="f32", stages=3)
    causal = context(F.pad(proj.transpose(1, 2), (K - 1, 0)).transpose(1, 2), 0)
    cmp.variant("context from the past only", {"ctx": causal})
    prob = torch.sigmoid(linear(ctx, w["vad.out.weight"].reshape(1, G), w["vad.out.bias"]))
    cmp.check("prob", prob.reshape(-1), path="f32", stages=4)
    if cmp.finish(sys.stderr):
        failures.append(case["name"])


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        cases = json.load(f)
    torch.set_num_threads(1)
    print(f"reference: {blas_report()}", file=sys.stderr)
    failures = []
    for case in cases:
        {"encoder": run_encoder_case, "batch": run_batch_case, "vad": run_vad_case, "stream": run_stream_case,
         "buffered": run_buffered_case}[case["kind"]](
            case, sys.argv[2], failures)
    if failures:
        print(f"failed cases: {', '.join(failures)}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
