"""Independent references of the medasr family, written from its definition:
a numpy front end (the file's window over unpadded frames, rfft, the file's
bin-major filterbank, ln of the clamped energies), a numpy BatchNorm fold, a
torch encoder in float64 (dense layer and two valid stride-2 convolutions,
conformer layers with weighted residuals, NeoX rotary attention on the
projected queries and keys, GLU convolution module with the folded BatchNorm,
final norm, CTC projection) and greedy CTC. Checked against the engine's
dumps with the reference kit, with tolerances from the weights' types;
misreadings (VARIANTS, FOLD_VARIANTS, GREEDY_VARIANTS, the filterbank read
mel-major) must each fail.

  medasr_ref.py MANIFEST DUMP_DIR

MANIFEST: {"cases": [{stage, weights, audio (raw f32), fold (raw f32: every
layer's scale, then every layer's shift), tokens, frames}], "greedy": [{vocab,
blank, logits, ids, frames}]} written by the C++ test after its runs.
"""
import json
import math
import sys

from orlay_refkit import Comparator, dtype_path, load_tap, need, read_gguf

np = need("numpy")
torch = need("torch")
F = torch.nn.functional
DT = torch.float64
BN_EPS = 1e-5
SPECIALS = (1, 2, 3)

# Misreadings of the encoder a port could make; each must fail.
VARIANTS = {
    "rotary pairs adjacent dimensions": {"rotary": "adjacent"},
    "rotary on the normalised input, not the projections": {"rotary": "input"},
    "first residual weights on ff1, second on ff2": {"ff_weights": "per_stage"},
    "even kernel padded on the left": {"pad": "left"},
    "GLU gate on the first half": {"glu": "swapped"},
    "layer norms with epsilon 1e-5": {"ln_eps": 1e-5},
}
# Stages behind each tap (products and norms); the layers' taps count 12 a layer.
STAGES = {
    "enc.subsampling.dense_0.out": 1,
    "enc.subsampling.conv_0.out": 2,
    "enc.subsampling.conv_1.out": 3,
    "enc.subsampling.out": 4,
    "enc.block.0.post_ff1": 7,
    "enc.block.0.post_attn": 11,
    "enc.block.0.post_conv": 15,
    "enc.block.0.post_ff2": 18,
}


def t(a):
    return torch.as_tensor(np.asarray(a), dtype=DT)


def front_end(keys, W, audio, bank_order="bin_major"):
    """(frames, n_mels) log-mel energies."""
    n_fft = keys["stt.frontend.n_fft"]
    win = keys["stt.frontend.win_length"]
    hop = keys["stt.frontend.hop_length"]
    mels = keys["stt.frontend.num_mels"]
    bins = n_fft // 2 + 1
    window = W["frontend.window"]
    raw = W["frontend.mel_filterbank"]  # ggml [n_mels, bins]: numpy (bins, n_mels)
    bank = raw if bank_order == "bin_major" else raw.reshape(-1).reshape(mels, bins).T
    frames = (len(audio) - win) // hop + 1
    power = np.empty((frames, bins))
    for f in range(frames):
        buf = np.zeros(n_fft)
        buf[:win] = window * audio[f * hop:f * hop + win]
        power[f] = np.abs(np.fft.rfft(buf)) ** 2
    return np.log(np.maximum(power @ bank, keys["stt.frontend.log_clamp_min"]))


def fold(W, layer, eps=BN_EPS):
    p = f"enc.blocks.{layer}.conv_bn."
    scale = W[p + "weight"] / np.sqrt(W[p + "running_var"] + eps)
    return scale, W[p + "bias"] - W[p + "running_mean"] * scale


def rotate(x, positions, base, adjacent=False):
    """NeoX rotation of x (T, H, hd): dimension i pairs with i + hd/2 (2i
    with 2i + 1 when `adjacent`), angle p * base^(-2i/hd)."""
    hd = x.shape[-1]
    half = hd // 2
    inv = base ** (-2.0 * torch.arange(half, dtype=DT) / hd)
    ang = positions[:, None] * inv[None, :]
    cos, sin = torch.cos(ang)[:, None, :], torch.sin(ang)[:, None, :]
    if adjacent:
        x1, x2 = x[..., 0::2], x[..., 1::2]
        return torch.stack([x1 * cos - x2 * sin, x2 * cos + x1 * sin], dim=-1).reshape(x.shape)
    x1, x2 = x[..., :half], x[..., half:]
    return torch.cat([x1 * cos - x2 * sin, x2 * cos + x1 * sin], dim=-1)


def encoder(keys, W, mel, taps, rotary="proj", ff_weights="shared", pad="right", glu="value_first", ln_eps=None):
    """mel (T, n_mels) -> logits (T2, V); taps filled by name in the dump
    layouts. The keyword arguments select the misreadings of VARIANTS."""
    e = "stt.medasr.encoder."
    D, H, L = keys[e + "hidden"], keys[e + "n_heads"], keys[e + "n_layers"]
    K, S = keys[e + "conv_kernel"], keys[e + "sub_stride"]
    eps = keys[e + "layer_norm_eps"] if ln_eps is None else ln_eps
    base = keys[e + "rope_theta"]
    fw0, fw1 = keys[e + "ff_residual_w0"], keys[e + "ff_residual_w1"]
    cw0, cw1 = keys[e + "conv_residual_w0"], keys[e + "conv_residual_w1"]
    hd = D // H

    def ln(z, name):
        return F.layer_norm(z, (D,), t(W[name]), None, eps)

    x = F.relu(t(mel) @ t(W["enc.subsampling.dense_0.weight"]).T + t(W["enc.subsampling.dense_0.bias"]))
    taps["enc.subsampling.dense_0.out"] = x
    h = x.T[None]  # (1, D, T)
    h = F.relu(F.conv1d(h, t(W["enc.subsampling.conv_0.weight"]), t(W["enc.subsampling.conv_0.bias"]), stride=S))
    taps["enc.subsampling.conv_0.out"] = h[0]
    h = F.relu(F.conv1d(h, t(W["enc.subsampling.conv_1.weight"]), t(W["enc.subsampling.conv_1.bias"]), stride=S))
    taps["enc.subsampling.conv_1.out"] = h[0]
    x = h[0].T @ t(W["enc.subsampling.dense_1.weight"]).T + t(W["enc.subsampling.dense_1.bias"])
    taps["enc.subsampling.out"] = x
    T2 = x.shape[0]
    positions = torch.arange(T2, dtype=DT)
    for i in range(L):
        p = f"enc.blocks.{i}."

        def ffn(z, which):
            return F.silu(z @ t(W[p + which + "_up.weight"]).T) @ t(W[p + which + "_down.weight"]).T

        f = ffn(ln(x, p + "norm_ff1.weight"), "ff1")
        x = fw0 * x + fw1 * f if ff_weights == "shared" else x + fw0 * f
        if i == 0:
            taps["enc.block.0.post_ff1"] = x
        a = ln(x, p + "norm_attn.weight")
        if rotary == "input":
            ar = rotate(a.reshape(T2, H, hd), positions, base).reshape(T2, D)
            q = (ar @ t(W[p + "attn_q.weight"]).T).reshape(T2, H, hd)
            k = (ar @ t(W[p + "attn_k.weight"]).T).reshape(T2, H, hd)
        else:
            q = rotate((a @ t(W[p + "attn_q.weight"]).T).reshape(T2, H, hd), positions, base, rotary == "adjacent")
            k = rotate((a @ t(W[p + "attn_k.weight"]).T).reshape(T2, H, hd), positions, base, rotary == "adjacent")
        v = (a @ t(W[p + "attn_v.weight"]).T).reshape(T2, H, hd)
        att = torch.softmax(torch.einsum("qhd,khd->hqk", q, k) / math.sqrt(hd), dim=-1)
        ctx = torch.einsum("hqk,khd->qhd", att, v).reshape(T2, D)
        x = x + ctx @ t(W[p + "attn_o.weight"]).T
        if i == 0:
            taps["enc.block.0.post_attn"] = x
        c = ln(x, p + "norm_conv.weight")
        g = c @ t(W[p + "conv_pointwise1.weight"]).reshape(2 * D, D).T
        g = g[:, :D] * torch.sigmoid(g[:, D:]) if glu == "value_first" else g[:, D:] * torch.sigmoid(g[:, :D])
        left = (K - 1) // 2 if pad == "right" else K - 1 - (K - 1) // 2
        g = F.pad(g.T[None], (left, K - 1 - left))
        g = F.conv1d(g, t(W[p + "conv_depthwise.weight"]).reshape(D, 1, K), groups=D)[0].T
        scale, shift = fold(W, i)
        g = F.silu(g * t(scale) + t(shift))
        g = g @ t(W[p + "conv_pointwise2.weight"]).reshape(D, D).T
        x = cw0 * x + cw1 * g
        if i == 0:
            taps["enc.block.0.post_conv"] = x
        f = ffn(ln(x, p + "norm_ff2.weight"), "ff2")
        x = fw0 * x + fw1 * f if ff_weights == "shared" else x + fw1 * f
        if i == 0:
            taps["enc.block.0.post_ff2"] = x
        x = ln(x, p + "norm_post.weight")
        taps[f"enc.block.{i}.out"] = x
    y = ln(x, "enc.out_norm.weight")
    taps["enc.out_norm.out"] = y
    V = W["ctc.proj.bias"].shape[0]
    z = y @ t(W["ctc.proj.weight"]).reshape(V, D).T + t(W["ctc.proj.bias"])
    taps["enc.ctc_logits.raw"] = z
    taps["enc.ctc_logits"] = z.T
    return z


def greedy(logits, blank, reset_on_blank=True, skip_specials=True, specials_reset=True):
    ids, frames, prev = [], [], -1
    for f, e in enumerate(np.argmax(logits, axis=1)):
        e = int(e)
        if e == blank:
            if reset_on_blank:
                prev = -1
            continue
        special = e in SPECIALS
        if e != prev and not (skip_specials and special):
            ids.append(e)
            frames.append(f)
        if specials_reset or not special:
            prev = e
    return ids, frames


GREEDY_VARIANTS = {
    "repeats across a blank collapsed": {"reset_on_blank": False},
    "specials emitted": {"skip_specials": False},
    "specials keep the repeat": {"specials_reset": False},
}


def check_case(case, dump_dir):
    keys, W, types = read_gguf(case["weights"])
    # A quantised dense_1 is one coarse stage behind the subsampling; the
    # rest of the model sets the path of every tap.
    dense_1 = "enc.subsampling.dense_1.weight"
    path = dtype_path(types, [n for n in types if n != dense_1])
    coarse_dense_1 = dtype_path(types, [dense_1]) == "q8_0"
    stage = case["stage"]
    cmp = Comparator(dump_dir, stage + ".")
    audio = np.fromfile(case["audio"], dtype="<f4").astype(np.float64)
    mel = front_end(keys, W, audio)
    # Single-precision FFT error is relative to a frame's whole energy, so the
    # bands are compared as energies.
    cmp.check("mel.in", np.exp(mel), 1e-9, 2e-5, transform=np.exp)
    cmp.variant("filterbank read mel-major", {"mel.in": np.exp(front_end(keys, W, audio, "mel_major"))})

    L = keys["stt.medasr.encoder.n_layers"]
    D = keys["stt.medasr.encoder.hidden"]
    folded = np.fromfile(case["fold"], dtype="<f4").astype(np.float64).reshape(2, L, D)
    want = np.stack([np.stack(fold(W, i)) for i in range(L)], axis=1)  # (2, L, D)
    wrong = np.stack([np.stack(fold(W, i, keys["stt.medasr.encoder.layer_norm_eps"])) for i in range(L)], axis=1)
    err = np.max(np.abs(folded - want) / (np.abs(want) + 1e-6))
    wrong_err = np.max(np.abs(folded - wrong) / (np.abs(wrong) + 1e-6))
    # float32 division, square root and the shift's difference against float64.
    if not err <= 1e-5:
        cmp._fail("fold", f"fold: relative error {err:.3g} against numpy")
    else:
        cmp.lines.append(f"ok   fold: relative error {err:.3g} against numpy")
    if not wrong_err >= 1e-3:
        cmp._fail("variant fold eps", f"variant fold with layer_norm_eps: only {wrong_err:.3g} away")
    else:
        cmp.lines.append(f"far  variant fold with layer_norm_eps: {wrong_err:.3g} away")

    engine_mel = load_tap(dump_dir, stage + ".mel.in").reshape(mel.shape)
    taps = {}
    encoder(keys, W, engine_mel, taps)
    for name, value in taps.items():
        if name in STAGES:
            stages = STAGES[name]
        elif name.startswith("enc.block."):
            stages = 18 + 12 * int(name.split(".")[2])
        else:
            stages = 18 + 12 * L
        if coarse_dense_1 and stages >= STAGES["enc.subsampling.out"]:
            stages = {path: stages, "q8_0": 1}
        cmp.check(name, value.numpy(), path=path, stages=stages)
    # The misreadings stand out only above float32 noise; the f16 and q8_0
    # cases check the paths, the f32 ones the variants.
    for label, options in VARIANTS.items() if path == "f32" and not coarse_dense_1 else ():
        if options.get("pad") == "left" and keys["stt.medasr.encoder.conv_kernel"] % 2 == 1:
            continue  # an odd kernel pads both sides alike
        if "ln_eps" in options and keys["stt.medasr.encoder.layer_norm_eps"] < 1e-3:
            continue  # too close to 1e-5 to tell apart
        wrong_taps = {}
        encoder(keys, W, engine_mel, wrong_taps, **options)
        cmp.variant(label, {name: v.numpy() for name, v in wrong_taps.items()})

    logits = load_tap(dump_dir, stage + ".enc.ctc_logits.raw").reshape(-1, W["ctc.proj.bias"].shape[0])
    ids, frames = greedy(logits, keys["stt.medasr.ctc.blank_id"])
    if (ids, frames) != (case["tokens"], case["frames"]):
        cmp._fail("greedy", f"greedy: reference {ids} at {frames}, engine {case['tokens']} at {case['frames']}")
    else:
        cmp.lines.append(f"ok   greedy: {len(ids)} tokens equal")
    return cmp.finish(sys.stderr)


def check_greedy_tables(tables):
    failed = 0
    caught = {label: False for label in GREEDY_VARIANTS}
    for n, table in enumerate(tables):
        logits = np.asarray(table["logits"], dtype=np.float64).reshape(-1, table["vocab"])
        want = greedy(logits, table["blank"])
        if want != (table["ids"], table["frames"]):
            print(f"FAIL greedy table {n}: reference {want}, engine {(table['ids'], table['frames'])}", file=sys.stderr)
            failed = 1
        for label, options in GREEDY_VARIANTS.items():
            caught[label] |= greedy(logits, table["blank"], **options) != want
    for label, hit in caught.items():
        print(("far  " if hit else "FAIL ") + f"greedy variant {label}: " + ("decodes other ids" if hit else "never differs"),
              file=sys.stderr)
        failed |= not hit
    if not failed:
        print(f"ok   greedy: {len(tables)} tables equal", file=sys.stderr)
    return failed


def main():
    with open(sys.argv[1], encoding="utf-8") as fh:
        manifest = json.load(fh)
    dump_dir = sys.argv[2]
    failed = check_greedy_tables(manifest["greedy"])
    for case in manifest["cases"]:
        failed |= check_case(case, dump_dir)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
