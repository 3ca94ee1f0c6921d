"""Times a torch float32 model of the benchmark's diarizer: per chunk, the
pre-encoder over one chunk's mel window and the infer pass (conformer layers
with full-context relative-position attention, projection, post-norm
transformer, head) over the frames each of the 60 s run's four chunks sees
(speaker cache, FIFO and chunk of 188 with its context frames: the FIFO
fills after the first chunk, the speaker cache after the second), averaged
per chunk as the benchmark's counters are. Like the benchmark's model,
every product has its bias, every norm its weight and bias, the attention
its per-head position biases and the convolution module its folded batch
norm. Random weights: only the time matters.

  /usr/bin/python3 torch_reference_time.py [runs]
"""
import math
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "../../../../testing/refkit"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../../bench"))
from orlay_refkit import blas_name, need  # noqa: E402
import torch_timing as tt  # noqa: E402

torch = need("torch")
F = torch.nn.functional

D, H, L, FF, K, C, MELS = 512, 8, 17, 2048, 9, 256, 128
TD, TH, TL, TFF, S = 192, 8, 18, 768, 4
FRAMES = [190, 378, 566, 564]  # the infer pass of each chunk of 60 s
WINDOW = 8 * 190  # a chunk's mel columns with its contexts


def rand(*shape):
    return torch.randn(*shape) / math.sqrt(shape[-1])


def bias(n):
    return 0.1 * torch.randn(n)


def build():
    w = {"c0": rand(C, 1, 3, 3), "dw": [rand(C, 1, 3, 3) for _ in range(2)], "pw": [rand(C, C, 1, 1) for _ in range(2)],
         "out": rand(D, C * 16), "layers": [], "tf": [], "proj": rand(TD, D), "fc1": rand(TD, TD), "head": rand(S, TD)}
    w.update({"c0_b": bias(C), "dw_b": [bias(C) for _ in range(2)], "pw_b": [bias(C) for _ in range(2)],
              "out_b": bias(D), "proj_b": bias(TD), "fc1_b": bias(TD), "head_b": bias(S)})
    for _ in range(L):
        layer = {n: rand(*s) for n, s in {
            "f1a": (FF, D), "f1b": (D, FF), "f2a": (FF, D), "f2b": (D, FF), "q": (D, D), "k": (D, D), "v": (D, D),
            "o": (D, D), "pos": (D, D), "pw1": (2 * D, D), "dw": (D, 1, K), "pw2": (D, D)}.items()}
        layer.update({n + "_b": bias(n_out) for n, n_out in {
            "f1a": FF, "f1b": D, "f2a": FF, "f2b": D, "q": D, "k": D, "v": D, "o": D, "pw1": 2 * D, "dw": D,
            "pw2": D}.items()})
        layer.update({n: (1.0 + bias(D), bias(D)) for n in ("ln_f1", "ln_att", "ln_conv", "ln_f2", "ln_out", "bn")})
        layer["u"], layer["v_pos"] = bias(D).reshape(H, 1, D // H), bias(D).reshape(H, 1, D // H)
        w["layers"].append(layer)
    for _ in range(TL):
        block = {n: rand(*s) for n, s in {
            "q": (TD, TD), "k": (TD, TD), "v": (TD, TD), "o": (TD, TD), "fi": (TFF, TD), "fo": (TD, TFF)}.items()}
        block.update({n + "_b": bias(TFF if n == "fi" else TD) for n in ("q", "k", "v", "o", "fi", "fo")})
        block.update({n: (1.0 + bias(TD), bias(TD)) for n in ("ln1", "ln2")})
        w["tf"].append(block)
    return w


def pre_encode(w, mel):
    x = F.relu(F.conv2d(mel[None, None], w["c0"], w["c0_b"], stride=2, padding=1))
    for dw, dw_b, pw, pw_b in zip(w["dw"], w["dw_b"], w["pw"], w["pw_b"]):
        x = F.relu(F.conv2d(F.conv2d(x, dw, dw_b, stride=2, padding=1, groups=C), pw, pw_b))
    x = x[0].permute(2, 0, 1).reshape(x.shape[-1], -1)
    return F.linear(x, w["out"], w["out_b"])


def infer(w, x, pos):
    ln = lambda z, wb: F.layer_norm(z, (z.shape[-1],), wb[0], wb[1])  # noqa: E731
    lin = lambda z, l, n: F.linear(z, l[n], l[n + "_b"])  # noqa: E731
    T = x.shape[0]
    hd = D // H
    x = x * math.sqrt(D)
    for l in w["layers"]:
        x = x + 0.5 * lin(F.silu(lin(ln(x, l["ln_f1"]), l, "f1a")), l, "f1b")
        a = ln(x, l["ln_att"])
        q = lin(a, l, "q").reshape(T, H, hd).transpose(0, 1)
        k = lin(a, l, "k").reshape(T, H, hd).transpose(0, 1)
        v = lin(a, l, "v").reshape(T, H, hd).transpose(0, 1)
        p = (pos @ l["pos"].T).reshape(-1, H, hd).transpose(0, 1)
        bd = (q + l["v_pos"]) @ p.transpose(1, 2)  # (H, T, 2T - 1), then the relative shift
        bd = bd.as_strided((H, T, T), (bd.stride(0), bd.stride(1) - 1, 1), T - 1)
        att = torch.softmax(((q + l["u"]) @ k.transpose(1, 2) + bd) / math.sqrt(hd), -1)
        x = x + lin((att @ v).transpose(0, 1).reshape(T, D), l, "o")
        c = F.glu(lin(ln(x, l["ln_conv"]), l, "pw1"), -1).T[None]
        c = F.conv1d(c, l["dw"], l["dw_b"], padding=K // 2, groups=D)[0]
        c = F.silu(c * l["bn"][0][:, None] + l["bn"][1][:, None]).T
        x = x + lin(c, l, "pw2")
        x = ln(x + 0.5 * lin(F.silu(lin(ln(x, l["ln_f2"]), l, "f2a")), l, "f2b"), l["ln_out"])
    y = F.linear(x, w["proj"], w["proj_b"])
    th = TD // TH
    for l in w["tf"]:
        q = lin(y, l, "q").reshape(T, TH, th).transpose(0, 1) * th ** -0.25
        k = lin(y, l, "k").reshape(T, TH, th).transpose(0, 1) * th ** -0.25
        v = lin(y, l, "v").reshape(T, TH, th).transpose(0, 1)
        y = ln(y + lin((torch.softmax(q @ k.transpose(1, 2), -1) @ v).transpose(0, 1).reshape(T, TD), l, "o"), l["ln1"])
        y = ln(y + lin(F.relu(lin(y, l, "fi")), l, "fo"), l["ln2"])
    z = F.relu(F.linear(F.relu(y), w["fc1"], w["fc1_b"]))
    return torch.sigmoid(F.linear(z, w["head"], w["head_b"]))


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    torch.manual_seed(0)
    w = build()
    mel = torch.randn(MELS, WINDOW)
    xs = [(torch.randn(n, D), torch.randn(2 * n - 1, D)) for n in FRAMES]
    print(f"torch {torch.__version__}, BLAS: {blas_name()}")
    for threads in tt.thread_counts():
        torch.set_num_threads(threads)
        pre, inf = [], []
        with torch.no_grad():
            for _ in range(runs):
                t0 = time.perf_counter()
                pre_encode(w, mel)
                t1 = time.perf_counter()
                for x, pos in xs:
                    infer(w, x, pos)
                t2 = time.perf_counter()
                pre.append(t1 - t0)
                inf.append((t2 - t1) / len(xs))
        print(f"{threads} thread(s): pre-encode per chunk best {min(pre) * 1e3:.0f} ms, "
              f"infer per chunk best {min(inf) * 1e3:.0f} ms (of {runs} runs)")
        label = f"Diarize60s, {tt.threads_label(threads)}"
        tt.figure(label, "pre_encode_ms_per_chunk", min(pre) * 1e3)
        tt.figure(label, "infer_ms_per_chunk", min(inf) * 1e3)
    return 0


if __name__ == "__main__":
    sys.exit(main())
