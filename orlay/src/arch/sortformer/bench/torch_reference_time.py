"""Times a torch float32 model of the benchmark's diarizer: per chunk, the
pre-encoder over one chunk's mel window and the infer pass (conformer layers
with full-context relative-position attention, projection, post-norm
transformer, head) over the frames each of the 60 s run's four chunks sees
(speaker cache, FIFO and chunk of 188 with its context frames: the FIFO
fills after the first chunk, the speaker cache after the second), averaged
per chunk as the benchmark's counters are. Random weights: only the time
matters.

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


def build():
    w = {"c0": rand(C, 1, 3, 3), "dw": [rand(C, 1, 3, 3) for _ in range(2)], "pw": [rand(C, C, 1, 1) for _ in range(2)],
         "out": rand(D, C * 16), "layers": [], "tf": [], "proj": rand(TD, D), "fc1": rand(TD, TD), "head": rand(S, TD)}
    for _ in range(L):
        w["layers"].append({n: rand(*s) for n, s in {
            "f1a": (FF, D), "f1b": (D, FF), "f2a": (FF, D), "f2b": (D, FF), "q": (D, D), "k": (D, D), "v": (D, D),
            "o": (D, D), "pos": (D, D), "pw1": (2 * D, D), "dw": (D, 1, K), "pw2": (D, D)}.items()})
    for _ in range(TL):
        w["tf"].append({n: rand(*s) for n, s in {
            "q": (TD, TD), "k": (TD, TD), "v": (TD, TD), "o": (TD, TD), "fi": (TFF, TD), "fo": (TD, TFF)}.items()})
    return w


def pre_encode(w, mel):
    x = F.relu(F.conv2d(mel[None, None], w["c0"], stride=2, padding=1))
    for dw, pw in zip(w["dw"], w["pw"]):
        x = F.relu(F.conv2d(F.conv2d(x, dw, stride=2, padding=1, groups=C), pw))
    x = x[0].permute(2, 0, 1).reshape(x.shape[-1], -1)
    return x @ w["out"].T


def infer(w, x, pos):
    ln = lambda z: F.layer_norm(z, (z.shape[-1],))  # noqa: E731
    T = x.shape[0]
    hd = D // H
    x = x * math.sqrt(D)
    for l in w["layers"]:
        x = x + 0.5 * (F.silu(ln(x) @ l["f1a"].T) @ l["f1b"].T)
        a = ln(x)
        q = (a @ l["q"].T).reshape(T, H, hd).transpose(0, 1)
        k = (a @ l["k"].T).reshape(T, H, hd).transpose(0, 1)
        v = (a @ l["v"].T).reshape(T, H, hd).transpose(0, 1)
        p = (pos @ l["pos"].T).reshape(-1, H, hd).transpose(0, 1)
        bd = q @ p.transpose(1, 2)  # (H, T, 2T - 1), then the relative shift
        bd = bd.as_strided((H, T, T), (bd.stride(0), bd.stride(1) - 1, 1), T - 1)
        att = torch.softmax((q @ k.transpose(1, 2) + bd) / math.sqrt(hd), -1)
        x = x + ((att @ v).transpose(0, 1).reshape(T, D) @ l["o"].T)
        c = F.glu(ln(x) @ l["pw1"].T, -1).T[None]
        c = F.silu(F.conv1d(c, l["dw"], padding=K // 2, groups=D))[0].T
        x = x + c @ l["pw2"].T
        x = ln(x + 0.5 * (F.silu(ln(x) @ l["f2a"].T) @ l["f2b"].T))
    y = x @ w["proj"].T
    th = TD // TH
    for l in w["tf"]:
        q = (y @ l["q"].T).reshape(T, TH, th).transpose(0, 1) * th ** -0.25
        k = (y @ l["k"].T).reshape(T, TH, th).transpose(0, 1) * th ** -0.25
        v = (y @ l["v"].T).reshape(T, TH, th).transpose(0, 1)
        y = ln(y + (torch.softmax(q @ k.transpose(1, 2), -1) @ v).transpose(0, 1).reshape(T, TD) @ l["o"].T)
        y = ln(y + F.relu(y @ l["fi"].T) @ l["fo"].T)
    return torch.sigmoid(F.relu(F.relu(y) @ w["fc1"].T) @ w["head"].T)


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
