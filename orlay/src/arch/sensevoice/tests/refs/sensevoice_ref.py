"""Independent references of the sensevoice family, written from its
definition: a torch SAN-M encoder in float64 (prompt rows from the 16-row
embedding table in front of the features, scaled by sqrt(d_model), sinusoidal
positions from 1; layers of LayerNorm (eps 1e-12), fused QKV split into
Q, K, V, an FSMN memory (depthwise convolution of V over time, symmetric
padding, plus V) added to multi-head attention, ReLU feed-forward; a CTC head
and log-soft-max) and a numpy greedy CTC (blank 0, repeats collapsed).
Checked against the engine's dumps with the reference kit, with tolerances
from the weights' types; misreadings of the encoder (VARIANTS) and of the CTC
(CTC_VARIANTS) must each fail.

  sensevoice_ref.py MANIFEST DUMP_DIR

MANIFEST: {"runs": [{stage, weights, language, itn, tokens, detected,
variants, quiet}], "ctc": [{matrix (raw f32 rows), vocab, tokens}]} written by the
C++ test after its runs.
"""
import json
import math
import sys

from orlay_refkit import Comparator, blas_report, dtype_path, load_tap, need, read_gguf

np = need("numpy")
torch = need("torch")
F = torch.nn.functional
DT = torch.float64

LANGUAGES = ("zh", "en", "yue", "ja", "ko", "nospeech")

# Misreadings of the encoder a port could make; each must fail the comparison.
# The epsilon shows only where a norm's input varies little: the cases whose
# attention projections are scaled down ("quiet").
QUIET_ONLY = {"LayerNorm epsilon 1e-5"}
VARIANTS = {
    "LayerNorm epsilon 1e-5": {"eps": 1e-5},
    "FSMN padding one frame to the left": {"fsmn_shift": 1},
    "positions counted from 0": {"first_position": 0},
    "input scaled by sqrt(d_input)": {"scale_by_input": True},
}


def t(a):
    return torch.as_tensor(np.asarray(a), dtype=DT)


def prompt_rows(keys, language, itn):
    """The embedding rows of the language, event, emotion and text
    normalisation prompts."""
    special = "stt.sensevoice.special."
    lid = keys[special + "lang_" + language] if language in LANGUAGES else keys[special + "lang_auto"]
    textnorm = keys[special + "woitn"] if itn == 1 else keys[special + "withitn"]
    return [lid, 1, 2, textnorm]


def positions(count, width, first=1):
    half = width // 2
    p = torch.arange(first, first + count, dtype=DT)[:, None]
    inv = torch.exp(-torch.arange(half, dtype=DT) * math.log(10000.0) / (half - 1))
    return torch.cat([torch.sin(p * inv), torch.cos(p * inv)], dim=1)


def encoder(keys, W, feats, rows, taps, eps=1e-12, fsmn_shift=0, first_position=1, scale_by_input=False):
    """feats (T, d_input) -> log-probabilities (T + 4, V); taps filled by
    name. The keyword arguments select the misreadings of VARIANTS."""
    D = keys["stt.sensevoice.encoder.d_model"]
    H = keys["stt.sensevoice.encoder.n_heads"]
    K = keys["stt.sensevoice.encoder.kernel_size"]
    n_blocks = keys["stt.sensevoice.encoder.n_blocks"]
    tp_blocks = keys["stt.sensevoice.encoder.tp_blocks"]
    d_in = keys["stt.sensevoice.encoder.d_input"]
    embed = t(W["enc.embed.weight"])  # (16, d_input)
    taps["enc.prefix.lid_emb"] = embed[rows[0]]
    taps["enc.prefix.event_emo_emb"] = embed[[rows[1], rows[2]]]
    taps["enc.prefix.textnorm_emb"] = embed[rows[3]]
    x = torch.cat([embed[rows], t(feats)], dim=0)
    taps["enc.input.with_prefix"] = x
    x = x * math.sqrt(d_in if scale_by_input else D) + positions(x.shape[0], d_in, first_position)
    taps["enc.embed.out"] = x
    hd = D // H

    def ln(z, name):
        return F.layer_norm(z, (z.shape[-1],), t(W[name + ".weight"]), t(W[name + ".bias"]), eps)

    def lin(z, name):
        return z @ t(W[name + ".weight"]).T + t(W[name + ".bias"])

    def attention(z, p):
        qkv = lin(z, p + ".attn.qkv")
        q, k, v = qkv[:, :D], qkv[:, D:2 * D], qkv[:, 2 * D:]
        kernel = t(W[p + ".attn.fsmn.weight"]).reshape(D, 1, K)
        left, right = (K - 1) // 2 + fsmn_shift, (K - 1) // 2 - fsmn_shift
        padded = F.pad(v.T[None], (left, right))
        memory = F.conv1d(padded, kernel, groups=D)[0].T + v
        qh, kh, vh = (m.reshape(-1, H, hd).transpose(0, 1) for m in (q, k, v))
        att = torch.softmax(qh @ kh.transpose(1, 2) / math.sqrt(hd), dim=-1) @ vh
        return lin(att.transpose(0, 1).reshape(-1, D), p + ".attn.out") + memory

    def ffn(z, p):
        return lin(F.relu(lin(z, p + ".ffn.fc1")), p + ".ffn.fc2")

    def layer(z, p, first=False):
        a = attention(ln(z, p + ".norm_attn"), p)
        y = a if first else z + a
        return y + ffn(ln(y, p + ".norm_ffn"), p)

    x = layer(x, "enc.encoders0.0", first=True)
    taps["enc.encoders0.0.out"] = x
    stacks = (("enc.encoders", n_blocks - 1, "enc.after_norm"), ("enc.tp_encoders", tp_blocks, "enc.tp_norm"))
    for prefix, count, norm in stacks:
        mid = count // 2
        for i in range(count):
            x = layer(x, f"{prefix}.{i}")
            if i in (0, mid, count - 1):
                taps[f"{prefix}.{i}.out"] = x
        x = ln(x, norm)
        taps[norm + ".out"] = x
    logits = lin(x, "ctc.head")
    taps["ctc.logits.raw"] = logits
    taps["ctc.log_probs"] = torch.log_softmax(logits, dim=-1)
    return taps["ctc.log_probs"]


def greedy_ctc(logp, collapse=True, blank=0):
    ids, prev = [], -1
    for k in np.argmax(logp, axis=1):
        k = int(k)
        if k != blank and (k != prev or not collapse):
            ids.append(k)
        prev = k
    return ids


CTC_VARIANTS = {
    "repeats not collapsed": {"collapse": False},
    "blank as the last id": {"blank": -1},
}


def decode(logp, collapse=True, blank=0):
    return greedy_ctc(logp, collapse, logp.shape[1] - 1 if blank == -1 else blank)


# Stages of each tap: products and norms behind it.
def stages_of(name, n_blocks):
    if name.startswith("enc.prefix") or name in ("enc.input.with_prefix", "enc.embed.out"):
        return 1
    if name == "enc.encoders0.0.out":
        return 12
    parts = name.split(".")
    if name.startswith("enc.encoders."):
        return 12 * (int(parts[2]) + 2)
    if name == "enc.after_norm.out":
        return 12 * n_blocks
    if name.startswith("enc.tp_encoders."):
        return 12 * (n_blocks + int(parts[2]) + 1)
    return 12 * n_blocks + 40


def main():
    with open(sys.argv[1], encoding="utf-8") as fh:
        manifest = json.load(fh)
    dump_dir = sys.argv[2]
    failed = 0
    for case in manifest["runs"]:
        keys, W, types = read_gguf(case["weights"])
        path = dtype_path(types)
        cmp = Comparator(dump_dir, case["stage"] + ".")
        feats = load_tap(dump_dir, case["stage"] + ".frontend.fbank.lfr.cmvn.out").reshape(
            -1, keys["stt.sensevoice.encoder.d_input"])
        rows = prompt_rows(keys, case["language"], case["itn"])
        taps = {}
        logp = encoder(keys, W, feats, rows, taps)
        n_blocks = keys["stt.sensevoice.encoder.n_blocks"] + keys["stt.sensevoice.encoder.tp_blocks"]
        for name, want in taps.items():
            cmp.check(name, want.numpy(), path=path, stages=stages_of(name, n_blocks))
        if case["variants"]:
            for label, options in VARIANTS.items():
                if label in QUIET_ONLY and not case["quiet"]:
                    continue
                wrong = {}
                encoder(keys, W, feats, rows, wrong, **options)
                cmp.variant(label, {n: v.numpy() for n, v in wrong.items()})
        engine_logp = load_tap(dump_dir, case["stage"] + ".ctc.log_probs").reshape(logp.shape)
        tokens = greedy_ctc(engine_logp)
        if tokens != case["tokens"]:
            cmp._fail("ctc", f"ctc: reference tokens {tokens}, engine {case['tokens']}")
        else:
            cmp.lines.append(f"ok   ctc: {len(tokens)} tokens equal")
        failed |= cmp.finish(sys.stderr)

    cmp = Comparator(dump_dir, "")
    for i, case in enumerate(manifest["ctc"]):
        logp = np.fromfile(case["matrix"], dtype="<f4").astype(np.float64).reshape(-1, case["vocab"])
        tokens = greedy_ctc(logp)
        if tokens != case["tokens"]:
            cmp._fail(f"ctc {i}", f"crafted ctc {i}: reference {tokens}, engine {case['tokens']}")
        else:
            cmp.lines.append(f"ok   crafted ctc {i}: {len(tokens)} tokens equal")
    for label, options in CTC_VARIANTS.items():
        if all(decode(np.fromfile(c["matrix"], dtype="<f4").astype(np.float64).reshape(-1, c["vocab"]), **options)
               == c["tokens"] for c in manifest["ctc"]):
            cmp._fail(f"variant {label}", f"variant {label}: decodes the engine's tokens on every matrix")
        else:
            cmp.lines.append(f"far  variant {label}: other tokens")
    failed |= cmp.finish(sys.stderr)
    return failed


if __name__ == "__main__":
    sys.exit(main())
