"""Independent references of the parakeet heads, written from the model's
definition: the predictor as torch.nn.LSTM (gates i, f, g, o; one bias per
gate row, here all in bias_ih), the joint in numpy (joint.enc and joint.pred
added, the activation, joint.out), and the greedy decoders (TDT with
per-frame or global symbol budget, RNN-T, CTC) as plain loops with the
entropy confidence. Computed in float64 and compared with what the engine
decoded; misreadings of the predictor and joint must land far away.

  parakeet_ref.py MANIFEST

MANIFEST: a JSON list of cases {name, weights, head, global, frames, dim,
enc, status, steps [[token, frame, duration, confidence]...], and for the
transducers lstm_tokens, lstm [{h, c}...] and joint [{frame, pred,
logits}...]} written by the C++ test.
"""
import json
import math
import sys

from orlay_refkit import blas_report, need, read_gguf

np = need("numpy")
torch = need("torch")

TOL = 2e-5      # f32 engine against float64, relative to the largest value
CONF_TOL = 1e-5
FAR = 1e-3      # a misreading must differ at least this much


class Head:
    def __init__(self, path, case):
        self.keys, self.w, _ = read_gguf(path)
        self.head = case["head"]
        self.glob = case["global"]
        k = self.keys
        if self.head == "ctc":
            self.ctc_w = self.w["head.ctc.weight"].reshape(self.w["head.ctc.weight"].shape[0], -1)
            self.ctc_b = self.w["head.ctc.bias"]
            return
        self.H = k["stt.parakeet.predictor.hidden"]
        self.layers = k["stt.parakeet.predictor.n_layers"]
        self.V = k["stt.parakeet.predictor.vocab"]
        self.durations = list(k.get("stt.parakeet.tdt.durations", [])) if self.head == "tdt" else []
        self.max_symbols = k.get("stt.parakeet.tdt.max_symbols", 10) if self.head == "tdt" else 10
        self.activation = k["stt.parakeet.joint.activation"]
        self.embed = self.w["pred.embed.weight"]  # (V, H)
        self.lstm = self.make_lstm(order=(0, 1, 2, 3))

    def make_lstm(self, order, bias_twice=False):
        lstm = torch.nn.LSTM(self.H, self.H, num_layers=self.layers).double()
        with torch.no_grad():
            for i in range(self.layers):
                wx = self.w[f"pred.lstm.{i}.Wx"]  # (4H, H): torch's weight_ih
                wh = self.w[f"pred.lstm.{i}.Wh"]
                b = self.w[f"pred.lstm.{i}.bias"]  # bias_ih + bias_hh, stored as one
                perm = np.concatenate([np.arange(g * self.H, (g + 1) * self.H) for g in order])
                getattr(lstm, f"weight_ih_l{i}").copy_(torch.tensor(wx[perm]))
                getattr(lstm, f"weight_hh_l{i}").copy_(torch.tensor(wh[perm]))
                getattr(lstm, f"bias_ih_l{i}").copy_(torch.tensor(b[perm]))
                getattr(lstm, f"bias_hh_l{i}").copy_(torch.tensor(b[perm] if bias_twice else np.zeros_like(b)))
        return lstm

    def zero_state(self):
        z = torch.zeros(self.layers, 1, self.H, dtype=torch.float64)
        return (z, z.clone())

    def embed_of(self, token, minus_one_as_zero_row=False):
        if token < 0:
            return self.embed[0] if minus_one_as_zero_row else np.zeros(self.H)
        return self.embed[token]

    def predict(self, token, state, lstm=None, **kw):
        x = torch.tensor(self.embed_of(token, **kw)).reshape(1, 1, self.H)
        with torch.no_grad():
            out, (h, c) = (lstm or self.lstm)(x, state)
        return out.reshape(-1).numpy(), (h, c)

    def joint(self, proj, pred, activation=None):
        z = proj + self.w["joint.pred.weight"] @ pred + self.w["joint.pred.bias"]
        act = activation or self.activation
        if act == "relu":
            z = np.maximum(z, 0.0)
        elif act == "sigmoid":
            z = 1.0 / (1.0 + np.exp(-z))
        else:
            z = np.tanh(z)
        return self.w["joint.out.weight"] @ z + self.w["joint.out.bias"]

    def project(self, frame):
        return self.w["joint.enc.weight"] @ frame + self.w["joint.enc.bias"]


def argmax_first(v):
    return int(np.argmax(v))  # numpy takes the first of equal maxima


def confidence(logits):
    p = np.exp(logits - np.max(logits))
    p /= p.sum()
    h = -np.sum(p * np.log(p + 1e-10))
    n = len(logits)
    return 1.0 if math.log(n) <= 0 else 1.0 - h / math.log(n)


def greedy_transducer(head, enc):
    """The greedy loops written from the decoders' definition."""
    T = len(enc)
    proj = [head.project(f) for f in enc]
    cap = 16 * (T + 64)
    blank = head.V - 1
    out = []
    committed = head.zero_state()
    last = -1
    pred, candidate = head.predict(last, committed)
    iterations, v, n = 0, 0, 0
    budget = T * head.max_symbols
    need_pred = False
    while v < T and iterations < cap and (not head.glob or budget > 0):
        iterations += 1
        if need_pred:
            pred, candidate = head.predict(last, committed)
            need_pred = False
        logits = head.joint(proj[v], pred)
        token = argmax_first(logits[:head.V])
        dur = head.durations[argmax_first(logits[head.V:])] if head.head == "tdt" else 1
        if token != blank:
            out.append((token, v, dur, confidence(logits[:head.V])))
            last = token
            committed = candidate
            need_pred = True
        if head.head == "rnnt":
            if token == blank:
                v, n = v + 1, 0
            else:
                n += 1
                if n >= head.max_symbols:
                    v, n = v + 1, 0
            continue
        if head.glob:
            budget -= 1
            v += 1 if (token == blank and dur == 0) else dur
            continue
        v += dur
        n += 1
        if dur > 0:
            n = 0
        elif n >= head.max_symbols:
            v, n = v + 1, 0
        elif token == blank:
            r = head.max_symbols - n
            if iterations + r < cap:
                iterations += r
                v, n = v + 1, 0
    return out


def greedy_ctc(head, enc):
    logits = enc @ head.ctc_w.T + head.ctc_b
    logp = logits - logits.max(axis=1, keepdims=True)
    logp -= np.log(np.exp(logp).sum(axis=1, keepdims=True))
    blank = head.ctc_w.shape[0] - 1
    out, prev = [], -1
    for t, row in enumerate(logp):
        k = argmax_first(row)
        if k != prev and k != blank:
            out.append((k, t, 1, math.exp(row[k])))
        prev = k
    return out


def rel_err(got, want):
    got, want = np.asarray(got, dtype=np.float64), np.asarray(want, dtype=np.float64)
    return float(np.max(np.abs(got - want)) / max(1e-12, float(np.max(np.abs(want)))))


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        cases = json.load(f)
    print(f"reference: {blas_report()}")
    failures = []

    def check(label, ok, line):
        print(("ok   " if ok else "FAIL ") + f"{label}: {line}")
        if not ok:
            failures.append(label)

    for case in cases:
        name = case["name"]
        head = Head(case["weights"], case)
        enc = np.asarray(case["enc"], dtype=np.float32).astype(np.float64).reshape(case["frames"], case["dim"])
        if head.head != "ctc":
            # Predictor: every layer's h and c after each step of a sequence.
            state = head.zero_state()
            want_h, want_c = [], []
            for token in case["lstm_tokens"]:
                _, state = head.predict(token, state)
                want_h.append(state[0].reshape(head.layers, head.H).numpy())
                want_c.append(state[1].reshape(head.layers, head.H).numpy())
            got_h = [np.asarray(s["h"]) for s in case["lstm"]]
            got_c = [np.asarray(s["c"]) for s in case["lstm"]]
            err = max(rel_err(got_h, want_h), rel_err(got_c, want_c))
            check(f"{name} lstm", err <= TOL, f"max rel error {err:.3g} over {len(got_h)} steps, {head.layers} layers")
            variants = {
                "gates i, g, f, o": dict(lstm=head.make_lstm(order=(0, 2, 1, 3))),
                "bias added twice": dict(lstm=head.make_lstm(order=(0, 1, 2, 3), bias_twice=True)),
                "token -1 as row 0": dict(minus_one_as_zero_row=True),
            }
            for label, kw in variants.items():
                state = head.zero_state()
                wrong = []
                for token in case["lstm_tokens"]:
                    _, state = head.predict(token, state, **kw)
                    wrong.append(state[0].reshape(head.layers, head.H).numpy())
                far = rel_err(got_h, wrong)
                check(f"{name} variant {label}", far >= FAR, f"{far:.3g} away (needs {FAR})")
            # Joint on projected frames.
            for j in case["joint"]:
                proj = head.project(enc[j["frame"]])
                want = head.joint(proj, np.asarray(j["pred"], dtype=np.float32).astype(np.float64))
                err = rel_err(j["logits"], want)
                check(f"{name} joint frame {j['frame']}", err <= TOL, f"max rel error {err:.3g}")
                other = "relu" if head.activation != "relu" else "tanh"
                far = rel_err(j["logits"], head.joint(proj, np.asarray(j["pred"]), activation=other))
                check(f"{name} joint variant {other}", far >= FAR, f"{far:.3g} away")
            want_steps = greedy_transducer(head, enc)
        else:
            want_steps = greedy_ctc(head, enc)
        got_steps = case["steps"]
        same = [(s[0], s[1], s[2]) for s in got_steps] == [(s[0], s[1], s[2]) for s in want_steps]
        check(f"{name} decode", same, f"{len(got_steps)} steps, reference {len(want_steps)}")
        if not same:
            for g, w in zip(got_steps, want_steps):
                if (g[0], g[1], g[2]) != (w[0], w[1], w[2]):
                    print(f"     first difference: engine {g[:3]}, reference {w[:3]}")
                    break
        else:
            worst = max((abs(g[3] - w[3]) for g, w in zip(got_steps, want_steps)), default=0.0)
            check(f"{name} confidence", worst <= CONF_TOL, f"max abs error {worst:.3g}")
        blanks = len(set(s[1] for s in want_steps))
        print(f"     {name}: {len(want_steps)} tokens on {blanks} of {case['frames']} frames")
    if failures:
        print(f"first failure: {failures[0]}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
