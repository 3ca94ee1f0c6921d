"""Times torch references of parakeet (float32, random weights: only the
time matters), with the benchmarks' geometry:

- the TDT head of tests/refs/parakeet_ref.py (predictor 640 with 2 LSTM
  layers, joint 640, 1025 tokens and 5 durations, encoder width 1024): one
  predictor step, one joint call and the greedy TDT decode of 125 frames.
  Given the head's model file the benchmark writes (PARAKEET_BENCH_KEEP=PATH),
  its weights and the benchmark's encoder frames (PATH.enc) make the decode
  take the same tokens, so both do the same number of predictor steps and
  joint calls; without it the head's rows are left out;
- the whole model of the run benchmark (log-mel front end over 128 mels,
  subsampling by 8 with 256 channels, 17 conformer layers of width 512, 8
  heads, d_ff 2048, kernel 9, the same TDT head over width 512, a
  voice-activity head of 64 with kernel 5): 10 s in one pass, and 60 s as the
  long-form run does it (the scan of 60 s, then two 30 s segments), split
  into front end, encoder and scan (the decode is the head's work above,
  per frame: too slow in the torch loop to repeat over a whole recording).

  /usr/bin/python3 torch_reference_time.py [HEAD.gguf] [runs] [seconds of the whole model...]
"""
import math
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../../bench"))
import torch_timing as tt  # noqa: E402
from orlay_refkit import read_gguf  # noqa: E402

torch = tt.torch

H, LAYERS, J, V, DURATIONS, D, T = 640, 2, 640, 1025, [0, 1, 2, 3, 4], 1024, 125


def rand(*shape, fan_in=1.0):
    return torch.randn(*shape) / math.sqrt(fan_in)


class Head:
    """The TDT head on the weights of the benchmark's model file, float32."""

    def __init__(self, path):
        keys, w, _ = read_gguf(path)
        assert keys["stt.parakeet.predictor.hidden"] == H and keys["stt.parakeet.predictor.n_layers"] == LAYERS
        assert keys["stt.parakeet.predictor.vocab"] == V and list(keys["stt.parakeet.tdt.durations"]) == DURATIONS
        assert keys["stt.parakeet.joint.activation"] == "relu"
        self.max_symbols = keys.get("stt.parakeet.tdt.max_symbols", 10)
        f32 = lambda name: torch.tensor(w[name], dtype=torch.float32)  # noqa: E731
        self.lstm = torch.nn.LSTM(H, H, num_layers=LAYERS)
        with torch.no_grad():
            for i in range(LAYERS):
                # Gates i, f, g, o as torch orders them; one bias for both products.
                getattr(self.lstm, f"weight_ih_l{i}").copy_(f32(f"pred.lstm.{i}.Wx"))
                getattr(self.lstm, f"weight_hh_l{i}").copy_(f32(f"pred.lstm.{i}.Wh"))
                getattr(self.lstm, f"bias_ih_l{i}").copy_(f32(f"pred.lstm.{i}.bias"))
                getattr(self.lstm, f"bias_hh_l{i}").zero_()
        self.embed = f32("pred.embed.weight")
        self.je, self.jeb = f32("joint.enc.weight"), f32("joint.enc.bias")
        self.jp, self.jpb = f32("joint.pred.weight"), f32("joint.pred.bias")
        self.jo, self.job = f32("joint.out.weight"), f32("joint.out.bias")
        assert tuple(self.je.shape) == (J, D) and tuple(self.jo.shape) == (V + len(DURATIONS), J)

    def step(self, token, state):
        x = torch.zeros(1, 1, H) if token < 0 else self.embed[token].reshape(1, 1, H)
        out, state = self.lstm(x, state)
        return out.reshape(H), state

    def joint(self, proj, pred):
        return self.jo @ torch.relu(proj + self.jp @ pred + self.jpb) + self.job

    def decode(self, enc):
        T, max_symbols = enc.shape[0], self.max_symbols
        proj = enc @ self.je.T + self.jeb
        state = (torch.zeros(LAYERS, 1, H), torch.zeros(LAYERS, 1, H))
        pred, cand = self.step(-1, state)
        v = n = tokens = 0
        while v < T:
            logits = self.joint(proj[v], pred)
            token = int(torch.argmax(logits[:V]))
            dur = DURATIONS[int(torch.argmax(logits[V:]))]
            if token != V - 1:
                tokens += 1
                state = cand
                pred, cand = self.step(token, state)
            v += dur
            n += 1
            if dur > 0:
                n = 0
            elif n >= max_symbols or token == V - 1:
                v, n = v + 1, 0
        return tokens


F = torch.nn.functional
MELS, CH, DM, HEADS, FF, KERNEL, LAYERS_ENC, VAD_G, VAD_K = 128, 256, 512, 8, 2048, 9, 17, 64, 5


class Encoder:
    """A FastConformer of the run benchmark's shapes, vectorised."""

    def __init__(self):
        self.fb = torch.rand(MELS, 257) / 257
        self.window = torch.hann_window(400, periodic=False)
        self.c0 = rand(CH, 1, 3, 3, fan_in=9)
        self.dw = [rand(CH, 1, 3, 3, fan_in=9) for _ in range(2)]
        self.pw = [rand(CH, CH, 1, 1, fan_in=CH) for _ in range(2)]
        self.out = rand(DM, CH * 16, fan_in=CH * 16)
        self.layers = []
        for _ in range(LAYERS_ENC):
            self.layers.append({
                "ff1": (rand(FF, DM, fan_in=DM), rand(DM, FF, fan_in=FF)),
                "ff2": (rand(FF, DM, fan_in=DM), rand(DM, FF, fan_in=FF)),
                "qkvo": [rand(DM, DM, fan_in=DM) for _ in range(4)], "pos": rand(DM, DM, fan_in=DM),
                "u": rand(HEADS, DM // HEADS), "v": rand(HEADS, DM // HEADS),
                "pw1": rand(2 * DM, DM, fan_in=DM), "dw": rand(DM, 1, KERNEL, fan_in=KERNEL),
                "pw2": rand(DM, DM, fan_in=DM), "bn": (torch.ones(DM), torch.zeros(DM)),
            })
        self.vad = (rand(VAD_G, DM, fan_in=DM), rand(VAD_G, VAD_G, VAD_K, fan_in=VAD_G * VAD_K), rand(1, VAD_G))

    def mel(self, audio):
        spec = torch.stft(audio, 512, 160, 400, self.window, center=True, pad_mode="constant", return_complex=True)
        m = torch.log(self.fb @ spec.abs() ** 2 + 2 ** -24)
        return (m - m.mean(1, keepdim=True)) / (m.std(1, keepdim=True) + 1e-5)

    def subsample(self, mel):
        x = F.relu(F.conv2d(mel.T.reshape(1, 1, mel.shape[1], MELS), self.c0, stride=2, padding=1))
        for dw, pw in zip(self.dw, self.pw):
            x = F.relu(F.conv2d(F.conv2d(x, dw, stride=2, padding=1, groups=CH), pw))
        b, c, t, f = x.shape
        return x.permute(0, 2, 1, 3).reshape(t, c * f) @ self.out.T

    @staticmethod
    def positions(T):
        p = torch.arange(T - 1, -T, -1, dtype=torch.float32).unsqueeze(1)
        inv = torch.exp(torch.arange(0, DM, 2, dtype=torch.float32) * (-math.log(10000.0) / DM))
        pe = torch.zeros(2 * T - 1, DM)
        pe[:, 0::2], pe[:, 1::2] = torch.sin(p * inv), torch.cos(p * inv)
        return pe

    def layer(self, x, w, pe):
        T, dk = x.shape[0], DM // HEADS
        ln = lambda z: F.layer_norm(z, (DM,))  # noqa: E731
        x = x + 0.5 * (F.silu(ln(x) @ w["ff1"][0].T) @ w["ff1"][1].T)
        a = ln(x)
        q, k, v = (a @ m.T for m in w["qkvo"][:3])
        q = q.reshape(T, HEADS, dk).transpose(0, 1)
        k = k.reshape(T, HEADS, dk).transpose(0, 1)
        v = v.reshape(T, HEADS, dk).transpose(0, 1)
        p = (pe @ w["pos"].T).reshape(-1, HEADS, dk).transpose(0, 1)
        ac = (q + w["u"].unsqueeze(1)) @ k.transpose(1, 2)
        bd = (q + w["v"].unsqueeze(1)) @ p.transpose(1, 2)  # (H, T, 2T-1)
        bd = torch.as_strided(bd, (HEADS, T, T), (bd.stride(0), bd.stride(1) - 1, 1), T - 1)
        att = torch.softmax((ac + bd) / math.sqrt(dk), -1) @ v
        x = x + att.transpose(0, 1).reshape(T, DM) @ w["qkvo"][3].T
        c = F.glu(ln(x) @ w["pw1"].T, dim=-1).T.unsqueeze(0)
        c = F.conv1d(c, w["dw"], padding=KERNEL // 2, groups=DM)[0].T * w["bn"][0] + w["bn"][1]
        x = x + F.silu(c) @ w["pw2"].T
        x = x + 0.5 * (F.silu(ln(x) @ w["ff2"][0].T) @ w["ff2"][1].T)
        return ln(x)

    def encode(self, sub):
        pe = self.positions(sub.shape[0])
        for w in self.layers:
            sub = self.layer(sub, w, pe)
        return sub

    def vad_scan(self, sub):
        proj = F.silu(sub @ self.vad[0].T)
        ctx = F.silu(F.conv1d(proj.T.unsqueeze(0), self.vad[1], padding=VAD_K // 2))[0].T
        return torch.sigmoid(ctx @ self.vad[2].T)


def whole_model(runs, lengths):
    torch.manual_seed(1)
    enc = Encoder()
    audio = 0.3 * torch.sin(torch.arange(60 * 16000, dtype=torch.float32) * 0.01)
    for threads in tt.thread_counts():
        torch.set_num_threads(threads)
        for seconds in lengths:
            parts = {"front end": [], "encoder": [], "scan": []}
            for _ in range(runs):
                pieces = [audio[:seconds * 16000]]
                if seconds > 30:
                    t0 = time.perf_counter()
                    enc.vad_scan(enc.subsample(enc.mel(audio[:seconds * 16000])))
                    parts["scan"].append(time.perf_counter() - t0)
                    pieces = [audio[i * 30 * 16000:(i + 1) * 30 * 16000] for i in range(seconds // 30)]
                fe = en = 0.0
                for piece in pieces:
                    t0 = time.perf_counter()
                    m = enc.mel(piece)
                    t1 = time.perf_counter()
                    enc.encode(enc.subsample(m))
                    t2 = time.perf_counter()
                    fe, en = fe + t1 - t0, en + t2 - t1
                parts["front end"].append(fe)
                parts["encoder"].append(en)
            line = ", ".join(f"{k} {sorted(v)[len(v) // 2] * 1000:.0f} ms" for k, v in parts.items() if v)
            print(f"{threads} thread(s), {seconds} s: median {line}")
            if seconds == 10:
                label = f"Run10s, {tt.threads_label(threads)}"
                tt.figure(label, "front_end_ms", min(parts["front end"]) * 1000)
                tt.figure(label, "encoder_ms", min(parts["encoder"]) * 1000)


def time_head(path, runs):
    torch.manual_seed(0)
    head = Head(path)
    enc = torch.from_numpy(np.fromfile(path + ".enc", dtype=np.float32)).reshape(T, D)
    state = (torch.zeros(LAYERS, 1, H), torch.zeros(LAYERS, 1, H))
    pred = torch.randn(H)
    proj = enc @ head.je.T
    for threads in tt.thread_counts():
        torch.set_num_threads(threads)
        label = tt.threads_label(threads)
        best, median = tt.best_and_median(lambda: [head.step(7, state) for _ in range(200)], runs)
        print(f"{threads} thread(s): predictor step best {best / 200 * 1e3:.0f} us, median {median / 200 * 1e3:.0f} us")
        tt.figure(f"PredictorStep, {label}", "time", best / 200)
        best, median = tt.best_and_median(lambda: [head.joint(proj[i % T], pred) for i in range(200)], runs)
        print(f"{threads} thread(s): joint call best {best / 200 * 1e3:.0f} us, median {median / 200 * 1e3:.0f} us")
        tt.figure(f"JointCall, {label}", "time", best / 200)
        tokens = head.decode(enc)
        best, median = tt.best_and_median(lambda: head.decode(enc), runs)
        print(f"{threads} thread(s): TDT decode of {T} frames ({tokens} tokens) best {best:.1f} ms, "
              f"median {median:.1f} ms")
        tt.figure(f"TdtDecode125Frames, {label}", "time", best)


def main():
    args = sys.argv[1:]
    path = args.pop(0) if args and args[0].endswith(".gguf") else None
    runs = int(args[0]) if args else 5
    print(f"torch {torch.__version__}, BLAS: {tt.blas_name()}")
    with torch.no_grad():
        if path is not None and os.path.isfile(path) and os.path.isfile(path + ".enc"):
            time_head(path, runs)
        else:
            print(f"no head model {path}: the head's rows are left out (PARAKEET_BENCH_KEEP writes it)")
        whole_model(max(1, runs // 2), [int(a) for a in args[1:]] or [10, 60])


if __name__ == "__main__":
    main()
