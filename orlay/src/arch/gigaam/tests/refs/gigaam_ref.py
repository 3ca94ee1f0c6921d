"""Independent references of the gigaam family, written from its definition:
a numpy front end (rfft of windowed frames times the file's filterbank, ln of
the clamped energies), a torch encoder (conv1d stem, rotary rotation of the
normalised input, conv module with GLU and LayerNorm, half-step feed-forwards)
in float64, a numpy CTC decoder and a greedy RNN-T decoder on
torch.nn.LSTMCell. Checked against the engine's dumps with the reference kit,
with tolerances from the weights' types; misreadings of the encoder and the
decoders (VARIANTS, DECODER_VARIANTS) must each fail.

  gigaam_ref.py MANIFEST DUMP_DIR

MANIFEST: a JSON list of cases {stage, weights, audio (raw f32 file), head,
tokens, frames, decoder_variants (whether the case is long enough to tell
the decoders' misreadings apart)} written by the C++ test after its run.
"""
import json
import math
import sys

from orlay_refkit import Comparator, blas_report, dtype_path, load_tap, need, read_gguf

np = need("numpy")
torch = need("torch")
F = torch.nn.functional
DT = torch.float64

# Misreadings of the encoder a port could make, with the encoder frames a
# case needs to show each (one frame has no rotation); each must fail the
# comparison.
VARIANTS = {
    "rotary pairs adjacent dimensions": ({"rotary": "adjacent"}, 2),
    "rotary applied after the projections": ({"rotary": "after"}, 2),
    "full-step feed-forwards": ({"ff_scale": 1.0}, 1),
    "GLU gate on the first half": ({"glu": "swapped"}, 1),
    "no final norm of a block": ({"norm_out": False}, 1),
}
# Stages behind each tap (products and norms).
STAGES = {"enc.subsample.out": 2, "enc.block.0.after_attn": 6, "enc.block.0.after_conv": 10}


def t(a):
    return torch.as_tensor(np.asarray(a), dtype=DT)


def front_end(keys, W, audio):
    n_fft = keys["stt.frontend.n_fft"]
    win = keys["stt.frontend.win_length"]
    hop = keys["stt.frontend.hop_length"]
    window = W["frontend.window"]
    bank = W["frontend.mel_filterbank"]  # (n_mels, n_bins)
    frames = (len(audio) - win) // hop + 1
    spec = np.empty((frames, n_fft // 2 + 1))
    for f in range(frames):
        buf = np.zeros(n_fft)
        buf[:win] = window * audio[f * hop:f * hop + win]
        spec[f] = np.abs(np.fft.rfft(buf)) ** 2
    mel = bank @ spec.T  # (n_mels, frames)
    return np.log(np.clip(mel, 1e-9, 1e9))


def layer_norm(x, w, b, eps=1e-5):
    return F.layer_norm(x, (x.shape[-1],), w, b, eps)


def linear(x, W, name):
    return x @ t(W[name + ".weight"]).T + t(W[name + ".bias"])


def rotate(x, n_heads, base=5000.0, adjacent=False):
    """Rotary position rotation of x (T, D) per head: dimension i pairs with
    i + hd/2 (2i with 2i + 1 when `adjacent`), angle p * base^(-2i/hd) at
    position p."""
    T, D = x.shape
    hd = D // n_heads
    half = hd // 2
    xh = x.reshape(T, n_heads, hd)
    pos = torch.arange(T, dtype=DT)[:, None]
    inv = base ** (-2.0 * torch.arange(half, dtype=DT) / hd)
    ang = pos * inv[None, :]
    cos, sin = torch.cos(ang)[:, None, :], torch.sin(ang)[:, None, :]
    if adjacent:
        x1, x2 = xh[..., 0::2], xh[..., 1::2]
        return torch.stack([x1 * cos - x2 * sin, x2 * cos + x1 * sin], dim=-1).reshape(T, D)
    x1, x2 = xh[..., :half], xh[..., half:]
    return torch.cat([x1 * cos - x2 * sin, x2 * cos + x1 * sin], dim=-1).reshape(T, D)


def encoder(keys, W, mel, taps, rotary="input", ff_scale=0.5, glu="value_first", norm_out=True):
    """mel (n_mels, T) -> (T', D); taps filled by name. The keyword
    arguments select the misreadings of VARIANTS."""
    D = keys["stt.gigaam.encoder.d_model"]
    H = keys["stt.gigaam.encoder.n_heads"]
    K = keys["stt.gigaam.encoder.conv_kernel"]
    k = keys["stt.gigaam.encoder.subs_kernel_size"]
    L = keys["stt.gigaam.encoder.n_layers"]
    x = t(mel)[None]
    x = F.relu(F.conv1d(x, t(W["enc.pre_encode.conv.0.weight"]), t(W["enc.pre_encode.conv.0.bias"]), stride=2, padding=(k - 1) // 2))
    x = F.relu(F.conv1d(x, t(W["enc.pre_encode.conv.2.weight"]), t(W["enc.pre_encode.conv.2.bias"]), stride=2, padding=(k - 1) // 2))
    x = x[0].T  # (T', D)
    taps["enc.subsample.out"] = x
    hd = D // H
    for i in range(L):
        p = f"enc.blocks.{i}."

        def ln(z, name):
            return layer_norm(z, t(W[p + name + ".weight"]), t(W[p + name + ".bias"]))

        def ff(z, which):
            h = F.silu(linear(ln(z, "norm_" + which), W, p + which + ".linear1"))
            return z + ff_scale * linear(h, W, p + which + ".linear2")

        x = ff(x, "ff1")
        a = ln(x, "norm_attn")
        if rotary == "after":
            q = rotate(linear(a, W, p + "attn.linear_q"), H).reshape(-1, H, hd).transpose(0, 1)
            kk = rotate(linear(a, W, p + "attn.linear_k"), H).reshape(-1, H, hd).transpose(0, 1)
        else:
            r = rotate(a, H, adjacent=rotary == "adjacent")
            q = linear(r, W, p + "attn.linear_q").reshape(-1, H, hd).transpose(0, 1)
            kk = linear(r, W, p + "attn.linear_k").reshape(-1, H, hd).transpose(0, 1)
        v = linear(a, W, p + "attn.linear_v").reshape(-1, H, hd).transpose(0, 1)
        att = torch.softmax(q @ kk.transpose(1, 2) / math.sqrt(hd), dim=-1) @ v  # (H, T, hd)
        x = x + linear(att.transpose(0, 1).reshape(-1, D), W, p + "attn.linear_out")
        if i == 0:
            taps["enc.block.0.after_attn"] = x
        c = ln(x, "norm_conv")
        g = c @ t(W[p + "conv.pointwise1.weight"]).reshape(2 * D, D).T + t(W[p + "conv.pointwise1.bias"])
        g = g[:, :D] * torch.sigmoid(g[:, D:]) if glu == "value_first" else g[:, D:] * torch.sigmoid(g[:, :D])
        g = F.conv1d(g.T[None], t(W[p + "conv.depthwise.weight"]).reshape(D, 1, K), t(W[p + "conv.depthwise.bias"]),
                     padding=(K - 1) // 2, groups=D)[0].T
        g = F.silu(ln(g, "conv.ln"))
        g = g @ t(W[p + "conv.pointwise2.weight"]).reshape(D, D).T + t(W[p + "conv.pointwise2.bias"])
        x = x + g
        if i == 0:
            taps["enc.block.0.after_conv"] = x
        x = ff(x, "ff2")
        if norm_out:
            x = ln(x, "norm_out")
        if i in (0, L // 2 - 1, L - 1):
            taps[f"enc.block.{i}.out"] = x
    taps["enc.out"] = x.T
    return x


def decode_ctc(W, enc, collapse=True):
    w = W["head.ctc.weight"].reshape(W["head.ctc.weight"].shape[0], -1)  # (classes, D)
    logits = enc @ w.T + W["head.ctc.bias"]
    logp = logits - logits.max(1, keepdims=True)
    logp = logp - np.log(np.exp(logp).sum(1, keepdims=True))
    blank = w.shape[0] - 1
    tokens, frames, prev = [], [], -1
    for f, k in enumerate(np.argmax(logp, axis=1)):
        if (k != prev or not collapse) and k != blank:
            tokens.append(int(k))
            frames.append(f)
        prev = int(k)
    return tokens, frames


def decode_rnnt(W, enc, max_symbols=10, out_bias=True):
    Hh = W["pred.embed.weight"].shape[1]
    cell = torch.nn.LSTMCell(Hh, Hh).double()
    wx, wh = t(W["pred.lstm.0.Wx"]), t(W["pred.lstm.0.Wh"])  # (4H, H), gates i, f, g, o as torch
    with torch.no_grad():
        cell.weight_ih.copy_(wx)
        cell.weight_hh.copy_(wh)
        cell.bias_ih.copy_(t(W["pred.lstm.0.bias"]))
        cell.bias_hh.zero_()
    embed = t(W["pred.embed.weight"])
    e = t(enc) @ t(W["joint.enc.weight"]).T + t(W["joint.enc.bias"])
    classes = W["joint.out.weight"].shape[0]
    blank = classes - 1

    def joint(ef, g):
        z = F.relu(ef + g @ t(W["joint.pred.weight"]).T + t(W["joint.pred.bias"]))
        logits = z @ t(W["joint.out.weight"]).T
        return int(torch.argmax(logits + t(W["joint.out.bias"]) if out_bias else logits))

    h = torch.zeros(1, Hh, dtype=DT)
    c = torch.zeros(1, Hh, dtype=DT)
    last = None
    tokens, frames = [], []
    with torch.no_grad():
        for f in range(e.shape[0]):
            emitted = 0
            while max_symbols <= 0 or emitted < max_symbols:
                x = torch.zeros(1, Hh, dtype=DT) if last is None else embed[last][None]
                h2, c2 = cell(x, (h, c))
                k = joint(e[f], h2[0])
                if k == blank:
                    break
                tokens.append(k)
                frames.append(f)
                last = k
                h, c = h2, c2
                emitted += 1
    return tokens, frames


# Misreadings of the decoders: each must decode other tokens than the engine.
DECODER_VARIANTS = {
    "ctc": {"repeats not collapsed": {"collapse": False}},
    "rnnt": {"joint output bias dropped": {"out_bias": False}},
}


def main():
    with open(sys.argv[1], encoding="utf-8") as fh:
        cases = json.load(fh)
    dump_dir = sys.argv[2]
    failed = 0
    for case in cases:
        keys, W, types = read_gguf(case["weights"])
        path = dtype_path(types)
        cmp = Comparator(dump_dir, case["stage"] + ".")
        audio = np.fromfile(case["audio"], dtype="<f4").astype(np.float64)
        mel = front_end(keys, W, audio)
        # Single-precision FFT error is relative to a frame's whole energy, so
        # the bands are compared as energies, not as their logarithms.
        cmp.check("frontend.mel.out", np.exp(mel), 1e-9, 2e-5, transform=np.exp)
        engine_mel = load_tap(dump_dir, case["stage"] + ".enc.mel.in").reshape(mel.shape)
        taps = {}
        encoder(keys, W, engine_mel, taps)
        for name, want in taps.items():
            block = name.split(".")[2] if name.startswith("enc.block.") else None
            stages = STAGES.get(name, 12 * (int(block) + 1) if block is not None else 12 * keys["stt.gigaam.encoder.n_layers"])
            cmp.check(name, want.numpy(), path=path, stages=stages)
        for label, (options, frames_needed) in VARIANTS.items():
            if taps["enc.subsample.out"].shape[0] < frames_needed:
                continue
            wrong = {}
            encoder(keys, W, engine_mel, wrong, **options)
            cmp.variant(label, {name: v.numpy() for name, v in wrong.items()})
        enc = load_tap(dump_dir, case["stage"] + ".dec.enc_out").reshape(-1, keys["stt.gigaam.encoder.d_model"])
        decode = decode_ctc if case["head"] == "ctc" else decode_rnnt
        tokens, frames = decode(W, enc)
        if (tokens, frames) != (case["tokens"], case["frames"]):
            cmp._fail("decoder", f"decoder: reference tokens {tokens} at {frames}, engine {case['tokens']} at {case['frames']}")
        else:
            cmp.lines.append(f"ok   decoder: {len(tokens)} tokens equal")
        for label, options in DECODER_VARIANTS[case["head"]].items() if case["decoder_variants"] else ():
            if decode(W, enc, **options) == (tokens, frames):
                cmp._fail(f"variant {label}", f"variant {label}: decodes the engine's tokens")
            else:
                cmp.lines.append(f"far  variant {label}: other tokens")
        failed |= cmp.finish(sys.stderr)
    return failed


if __name__ == "__main__":
    sys.exit(main())
