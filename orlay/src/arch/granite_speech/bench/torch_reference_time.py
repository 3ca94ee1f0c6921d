"""Times a torch model of the benchmark's granite_speech shape doing the same
work: log-mel of 10 s of audio (torchaudio, 80 bands) stacked in pairs to 160
values, the conformer encoder (hidden 512, 8 heads, 10 blocks, block
attention over 200 frames with Shaw relative positions, depthwise kernel 15
over 1024 channels, block 5 captured, self-conditioning after block 5), the
Q-Former (2 layers of 1024, 16 heads, windows of 15 frames, 3 queries each),
the prefill of the prompt and the same number of greedy decode steps with a
key/value cache (hidden 1024, 8 layers, 16 query and 8 key/value heads of 64,
intermediate 3072, 32k vocabulary), in float32 on 1 and 4 torch threads.
Prints the BLAS torch runs on first.

usage: /usr/bin/python3 torch_reference_time.py [RUNS] [STEPS]
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../../bench"))
import torch_timing as tt  # noqa: E402

torch, F, rnd = tt.torch, tt.F, tt.rnd
runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
STEPS = int(sys.argv[2]) if len(sys.argv) > 2 else 255
tt.start()

EH, EL, EHEADS, CTX, MAXPOS, K, CONV, FF, CLASSES = 512, 10, 8, 200, 512, 15, 1024, 2048, 348
P, PL, PHEADS, PI, WIN, Q = 1024, 2, 16, 4096, 15, 3
PROMPT_TEXT = 120

enc = [tt.granite_block_weights(EH, EHEADS, MAXPOS, CONV, K, FF) for _ in range(EL)]
inp, ctc, byp = rnd(EH, 160), rnd(CLASSES, EH), rnd(EH, CLASSES)
inp_b, ctc_b, byp_b = rnd(EH), rnd(CLASSES), rnd(EH)
query = rnd(Q, P)
prj = [dict(sq=rnd(P, P), sk=rnd(P, P), sv=rnd(P, P), so=rnd(P, P), cq=rnd(P, P), ck=rnd(P, 2 * EH),
            cv=rnd(P, 2 * EH), co=rnd(P, P), up=rnd(PI, P), down=rnd(P, PI)) for _ in range(PL)]
plin = rnd(1024, P)
lm = tt.CausalLm(head_dim=64, qk_norm=False, theta=1e4, eps=1e-5, residual=0.2, attention_scale=0.015625,
                 logit_scale=1 / 8.0, embed_scale=12.0)
audio = torch.randn(160000) * 0.1


def ln(x):
    return F.layer_norm(x, (x.shape[-1],))


def encoder(x):
    x = F.linear(x, inp, inp_b)
    captured = []
    for j, b in enumerate(enc):
        x = tt.granite_conformer_block(x, b, EHEADS, CTX, MAXPOS)
        if j + 1 == 5:
            captured.append(x)
            x = x + F.linear(torch.softmax(F.linear(x, ctc, ctc_b), -1), byp, byp_b)
    return torch.cat(captured + [x], -1)


def projector(e):
    T = e.shape[0]
    nw = -(-T // WIN)
    fr = torch.cat([e, e.new_zeros(nw * WIN - T, e.shape[1])]).reshape(nw, WIN, -1)
    q = ln(query)[None].repeat(nw, 1, 1)
    for b in prj:
        h = ln(q + tt.multi_head(q @ b["sq"].T, q @ b["sk"].T, q @ b["sv"].T, PHEADS) @ b["so"].T)
        c = ln(h + tt.multi_head(h @ b["cq"].T, fr @ b["ck"].T, fr @ b["cv"].T, PHEADS) @ b["co"].T)
        q = ln(c + F.gelu(c @ b["up"].T) @ b["down"].T)
    return q.reshape(nw * Q, P) @ plin.T


def run():
    rows, mel_ms = tt.timed(tt.granite_features, audio)
    e, enc_ms = tt.timed(encoder, rows)
    a, proj_ms = tt.timed(projector, e)
    x = torch.cat([lm.emb[:PROMPT_TEXT // 2], a, lm.emb[:PROMPT_TEXT // 2]]) * 12.0
    return (mel_ms, enc_ms, proj_ms) + lm.decode(x, STEPS)


def report(threads, best):
    print(f"threads {threads}: mel {best[0]:.1f} ms, encoder {best[1]:.1f} ms, projector {best[2]:.1f} ms, "
          f"prefill {best[3]:.1f} ms, {best[4]:.2f} ms per step ({STEPS} steps)")
    for name, ms in zip(("mel_ms", "enc_ms", "proj_ms", "prefill", "ms/step"), best):
        tt.figure(tt.threads_label(threads), name, ms)


tt.per_thread_count(runs, run, report)
