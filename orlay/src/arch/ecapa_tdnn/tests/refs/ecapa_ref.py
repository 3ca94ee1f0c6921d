"""Independent torch model of the ecapa-tdnn language identifier, in float64,
run on the same model file as the engine from the engine's dumped log-mel
features; every dumped tap is compared with it through the reference kit,
and a few misreadings of the model are shown to land far outside the
tolerances.

usage: ecapa_ref.py MODEL.gguf AUDIO.f32 DUMP_DIR
(bench/torch_reference_time.py times this model doing the benchmark's work)

The log-mel features are computed from the audio and compared with the
engine's; the network then starts from the engine's features, so each stage
is checked on its own. Each tap's tolerance follows the types of the weights
it depends on (f32, f16, q8_0).
exit 0: every tap within tolerance and every variant far away; 1: a tap
differs or is missing, or a variant passes; 77: python modules missing."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../../../testing/refkit"))
from orlay_refkit import Comparator, blas_report, dtype_path, load_tap, need, read_gguf  # noqa: E402

np, torch = need("numpy", "torch")
F = torch.nn.functional

# Misreadings of the model a port could make; each must fail the comparison.
VARIANTS = {
    "zero padding instead of reflection": {"pad": "constant"},
    "batch norm before the relu": {"bn_first": True},
    "res2 groups without the running sum": {"res2_sum": False},
    "statistics pooled without the attention weights": {"uniform_pooling": True},
}


class Reference:
    def __init__(self, path, pad="reflect", bn_first=False, res2_sum=True, uniform_pooling=False):
        self.k, tensors, self.types = read_gguf(path)
        self.t = {n: torch.from_numpy(v) for n, v in tensors.items()}
        self.kernels = self.k["stt.ecapa_tdnn.kernel_sizes"]
        self.dilations = self.k["stt.ecapa_tdnn.dilations"]
        self.eps = self.k["stt.ecapa_tdnn.asp_eps"]
        self.slope = self.k["stt.ecapa_tdnn.classifier_leaky_slope"]
        self.pad, self.bn_first, self.res2_sum, self.uniform_pooling = pad, bn_first, res2_sum, uniform_pooling

    def w(self, name):
        return self.t[name]

    def conv(self, x, weight, bias, k, d):
        # ggml [in, out, k] reads back as (k, out, in); torch wants (out, in, k).
        wt = weight.permute(1, 2, 0)
        pad = (k - 1) * d // 2
        xp = F.pad(x.unsqueeze(0), (pad, pad), mode=self.pad) if pad > 0 else x.unsqueeze(0)
        return F.conv1d(xp, wt, bias, dilation=d).squeeze(0)

    def bn_relu(self, y, prefix):
        scale, shift = self.w(prefix + ".bn.scale")[:, None], self.w(prefix + ".bn.shift")[:, None]
        return torch.relu(y * scale + shift) if self.bn_first else torch.relu(y) * scale + shift

    def linear_bn(self, x, prefix):
        return self.bn_relu(self.w(prefix + ".weight") @ x + self.w(prefix + ".bias")[:, None], prefix)

    def features(self, audio):  # (F, T) log-mel, sentence-mean normalised
        k = self.k
        n_fft, hop, win = k["stt.frontend.n_fft"], k["stt.frontend.hop_length"], k["stt.frontend.win_length"]
        x = F.pad(audio, (n_fft // 2, n_fft // 2))
        frames = x.unfold(0, n_fft, hop)[: audio.numel() // hop + 1]
        window = torch.zeros(n_fft, dtype=torch.float64)
        left = (n_fft - win) // 2
        window[left:left + win] = torch.hamming_window(win, periodic=True, dtype=torch.float64)
        power = torch.fft.rfft(frames * window, dim=1).abs() ** 2  # (T, bins)
        mel = self.w("frontend.mel_filterbank").double() @ power.T  # (F, T)
        clamp = k["stt.frontend.log_clamp_min"]
        logmel = 10.0 * torch.log10(torch.clamp(mel, min=clamp if clamp > 0 else 1e-10))
        top_db = k["stt.frontend.top_db"]
        if top_db > 0:
            logmel = torch.maximum(logmel, logmel.max() - top_db)
        return logmel - logmel.mean(dim=1, keepdim=True)

    def forward(self, mel):  # mel (F, T)
        taps = {}
        x = self.conv(mel, self.w("blk.0.conv.weight"), self.w("blk.0.conv.bias"), self.kernels[0], self.dilations[0])
        x = self.bn_relu(x, "blk.0")
        taps["enc.blk.0.out"] = x
        outs = []
        for n in (1, 2, 3):
            p = f"blk.{n}"
            h = self.linear_bn(x, p + ".tdnn1")
            if n == 1:
                taps["enc.blk.1.tdnn1.out"] = h
            chunks = list(torch.chunk(h, 8, dim=0))
            ys = [chunks[0]]
            for i in range(1, 8):
                inp = chunks[i] if i == 1 or not self.res2_sum else chunks[i] + ys[-1]
                q = f"{p}.res2.{i - 1}"
                y = self.conv(inp, self.w(q + ".conv.weight"), self.w(q + ".conv.bias"), self.kernels[n],
                              self.dilations[n])
                ys.append(self.bn_relu(y, q))
            h = torch.cat(ys, dim=0)
            if n == 1:
                taps["enc.blk.1.res2.out"] = h
            h = self.linear_bn(h, p + ".tdnn2")
            s = h.mean(dim=1)
            s = torch.relu(self.w(p + ".se.c1.weight") @ s + self.w(p + ".se.c1.bias"))
            s = torch.sigmoid(self.w(p + ".se.c2.weight") @ s + self.w(p + ".se.c2.bias"))
            h = h * s[:, None]
            if n == 1:
                taps["enc.blk.1.se.out"] = h
            x = h + x
            taps[f"enc.blk.{n}.out"] = x
            outs.append(x)
        cat = torch.cat(outs, dim=0)
        wm = torch.cat([self.w(f"mfa.w{i}.weight") for i in (1, 2, 3)], dim=1)
        f = self.bn_relu(wm @ cat + self.w("mfa.bias")[:, None], "mfa")
        taps["enc.mfa.out"] = f
        mu = f.mean(dim=1)
        sd = torch.sqrt(torch.clamp(((f - mu[:, None]) ** 2).mean(dim=1), min=self.eps))
        ctx = (self.w("asp.tdnn.x.weight") @ f + (self.w("asp.tdnn.mean.weight") @ mu)[:, None]
               + (self.w("asp.tdnn.std.weight") @ sd)[:, None] + self.w("asp.tdnn.bias")[:, None])
        u = torch.tanh(self.bn_relu(ctx, "asp.tdnn"))
        e = self.w("asp.attn.weight") @ u + self.w("asp.attn.bias")[:, None]  # the bias kept: it cancels
        taps["enc.asp.attn_logits"] = e
        alpha = torch.full_like(e, 1.0 / e.shape[1]) if self.uniform_pooling else torch.softmax(e, dim=1)
        mean = (alpha * f).sum(dim=1)
        std = torch.sqrt(torch.clamp((alpha * (f - mean[:, None]) ** 2).sum(dim=1), min=self.eps))
        pooled = torch.cat([mean, std])
        taps["enc.asp.out"] = pooled
        emb = self.w("fc.weight") @ pooled + self.w("fc.bias")
        taps["enc.emb"] = emb
        h = F.leaky_relu(emb, self.slope)
        h = F.leaky_relu(self.w("cls.l1.weight") @ h + self.w("cls.l1.bias"), self.slope)
        taps["cls.hidden"] = h
        taps["cls.logits_raw"] = self.w("cls.out.weight") @ h + self.w("cls.out.bias")
        return taps


def main():
    model, audio_path, dump_dir = sys.argv[1], sys.argv[2], sys.argv[3]
    torch.set_num_threads(1)
    ref = Reference(model)
    audio = torch.from_numpy(np.fromfile(audio_path, dtype="<f4").astype(np.float64))
    mel = torch.from_numpy(load_tap(dump_dir, "fe.mel")).T.contiguous()  # (F, T)
    print(f"python-ref: {blas_report()}, T={mel.shape[1]}")
    cmp = Comparator(dump_dir)
    # Single-precision FFT and logarithm: no weights on this path.
    cmp.check("fe.mel", ref.features(audio).numpy().T, atol=1e-4, rtol=1e-4)
    # The encoder's taps depend on every weight but the embedding's and the
    # classifier's; the stages count the products and norms a tap sits behind.
    encoder = dtype_path(ref.types, [n for n in ref.types if not n.startswith(("fc.", "cls."))])
    head = dtype_path(ref.types)
    stages = {"enc.blk.0.out": 1, "enc.blk.1.tdnn1.out": 2, "enc.blk.1.res2.out": 9, "enc.blk.1.se.out": 12,
              "enc.blk.1.out": 12, "enc.blk.2.out": 24, "enc.blk.3.out": 36, "enc.mfa.out": 37,
              "enc.asp.attn_logits": 39, "enc.asp.out": 40, "enc.emb": 41, "cls.hidden": 42, "cls.logits_raw": 43}

    def frame_major(taps):
        return {name: (v.numpy().T if v.ndim == 2 else v.numpy()) for name, v in taps.items()}

    encoder_stages = stages["enc.asp.out"]
    for name, want in frame_major(ref.forward(mel)).items():
        if name.startswith(("enc.emb", "cls.")):
            # The encoder's path, then the embedding's and classifier's.
            mix = {encoder: encoder_stages}
            mix[head] = mix.get(head, 0) + stages[name] - encoder_stages
            cmp.check(name, want, stages=mix)
        else:
            cmp.check(name, want, path=encoder, stages=stages[name])
    for label, options in VARIANTS.items():
        wrong = Reference(model, **options)
        cmp.variant(label, frame_major(wrong.forward(mel)))
    sys.exit(cmp.finish(sys.stdout))


if __name__ == "__main__":
    main()
