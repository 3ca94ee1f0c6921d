"""Times the torch reference of the parakeet TDT head (the model of
tests/refs/parakeet_ref.py, float32) with the benchmark's geometry: predictor
640 with 2 LSTM layers, joint 640, 1025 tokens and 5 durations, encoder width
1024: one predictor step, one joint call and the greedy TDT decode of 125
encoder frames. Random weights: only the time matters.

  /usr/bin/python3 torch_reference_time.py [runs]
"""
import math
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "../../../../testing/refkit"))
from orlay_refkit import blas_name, need  # noqa: E402

torch = need("torch")

H, LAYERS, J, V, DURATIONS, D, T = 640, 2, 640, 1025, [0, 1, 2, 3, 4], 1024, 125


def rand(*shape, fan_in=1.0):
    return torch.randn(*shape) / math.sqrt(fan_in)


class Head:
    def __init__(self):
        self.lstm = torch.nn.LSTM(H, H, num_layers=LAYERS)
        self.embed = rand(V, H)
        self.je, self.jeb = rand(J, D, fan_in=D), torch.zeros(J)
        self.jp, self.jpb = rand(J, H, fan_in=H), torch.zeros(J)
        self.jo = rand(V + len(DURATIONS), J, fan_in=J)
        self.job = torch.zeros(V + len(DURATIONS))
        self.job[V - 1] = 2.0  # the blank leans as in the benchmark

    def step(self, token, state):
        x = torch.zeros(1, 1, H) if token < 0 else self.embed[token].reshape(1, 1, H)
        out, state = self.lstm(x, state)
        return out.reshape(H), state

    def joint(self, proj, pred):
        return self.jo @ torch.relu(proj + self.jp @ pred + self.jpb) + self.job

    def decode(self, enc, max_symbols=10):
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


def timed(fn, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    times.sort()
    return times[0], times[len(times) // 2]


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    torch.manual_seed(0)
    head = Head()
    enc = torch.randn(T, D)
    state = (torch.zeros(LAYERS, 1, H), torch.zeros(LAYERS, 1, H))
    pred = torch.randn(H)
    proj = enc @ head.je.T
    print(f"torch {torch.__version__}, BLAS: {blas_name()}")
    with torch.no_grad():
        for threads in (1, 4):
            torch.set_num_threads(threads)
            best, median = timed(lambda: [head.step(7, state) for _ in range(200)], runs)
            print(f"{threads} thread(s): predictor step best {best / 200 * 1e6:.0f} us, median {median / 200 * 1e6:.0f} us")
            best, median = timed(lambda: [head.joint(proj[i % T], pred) for i in range(200)], runs)
            print(f"{threads} thread(s): joint call best {best / 200 * 1e6:.0f} us, median {median / 200 * 1e6:.0f} us")
            tokens = head.decode(enc)
            best, median = timed(lambda: head.decode(enc), runs)
            print(f"{threads} thread(s): TDT decode of {T} frames ({tokens} tokens) best {best * 1000:.1f} ms, "
                  f"median {median * 1000:.1f} ms")


if __name__ == "__main__":
    main()
