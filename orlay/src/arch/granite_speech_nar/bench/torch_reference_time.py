"""Times a torch model of the benchmark's granite_speech_nar shape doing the
same work in float32: log-mel of 10 s of audio (torchaudio, 80 bands) stacked
in pairs to 160 values, the conformer encoder (hidden 512, 8 heads, 12
blocks, block attention over 200 frames with Shaw relative positions,
depthwise kernel 15 over 1024 channels, the character CTC head and
self-conditioning after block 6, blocks 6 and 12 captured, the BPE head of
4096 classes), the pooled CTC draft, the projector (2 cross-attention layers
of 1024, 16 heads, windows of 15 frames, downsample 5) and one bidirectional
decoder pass (hidden 1024, 8 layers, 16 query and 8 key/value heads of 64,
intermediate 3072, 32k vocabulary) over the audio tokens and an interleaved
draft, on 1 and 4 torch threads. Prints the BLAS torch runs on first.

usage: /usr/bin/python3 torch_reference_time.py [RUNS]
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../../bench"))
import torch_timing as tt  # noqa: E402

torch, F, rnd = tt.torch, tt.F, tt.rnd
runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
tt.start()

EH, EL, EHEADS, CTX, MAXPOS, K, CONV, FF, CLASSES, BPE, POOL = 512, 12, 8, 200, 512, 15, 1024, 2048, 348, 4096, 4
P, PL, PHEADS, PI, WIN, R = 1024, 2, 16, 4096, 15, 5
# The engine's draft on the benchmark's model (orlay_granite_speech_nar_bench
# prints draft=29, n_all=159): the decoder pass here runs over as many text
# positions, whatever this model's random weights draft, so both sides do the
# same work.
ENGINE_DRAFT = 29

enc = [tt.granite_block_weights(EH, EHEADS, MAXPOS, CONV, K, FF) for _ in range(EL)]
inp, ctc, byp, bpe = rnd(EH, 160), rnd(CLASSES, EH), rnd(EH, CLASSES), rnd(BPE, EH)
inp_b, ctc_b, byp_b, bpe_b = rnd(EH), rnd(CLASSES), rnd(EH), rnd(BPE)
lproj, query, wpos = rnd(P, 2 * EH), rnd(WIN // R, P), rnd(WIN, P)
prj = [dict(q=rnd(P, P), k=rnd(P, P), v=rnd(P, P), o=rnd(P, P), fc1=rnd(PI, P), fc2=rnd(P, PI)) for _ in range(PL)]
plin = rnd(1024, P)
lm = tt.CausalLm(head_dim=64, qk_norm=False, theta=1e4, eps=1e-5, residual=0.2, attention_scale=0.015625,
                 logit_scale=1 / 8.0)
audio = torch.randn(160000) * 0.1


def ln(x):
    return F.layer_norm(x, (x.shape[-1],))


def encoder(x):
    x = F.linear(x, inp, inp_b)
    captured = []
    blank = None
    for j, b in enumerate(enc):
        x = tt.granite_conformer_block(x, b, EHEADS, CTX, MAXPOS)
        if j + 1 == EL // 2:
            p = torch.softmax(F.linear(x, ctc, ctc_b), -1)
            blank = p[:, 0]
            x = x + F.linear(p, byp, byp_b)
            captured.append(x)
    captured.append(x)
    return torch.cat(captured, -1), 1 - blank, F.linear(x, bpe, bpe_b)


def draft(importance, logits):
    out, prev = [], None
    for k in range(0, logits.shape[0], POOL):
        w = importance[k:k + POOL]
        label = int(torch.argmax((w[:, None] / w.sum() * logits[k:k + POOL]).sum(0)))
        if label != 0 and label != prev:
            out.append(label - 1)
        prev = label
    return out


def projector(e):
    T = e.shape[0]
    nw = -(-T // WIN)
    y = F.gelu(torch.cat([ln(e[:, :EH]), ln(e[:, EH:])], -1) @ lproj.T, approximate="tanh")
    y = torch.cat([y, y.new_zeros(nw * WIN - T, P)]).reshape(nw, WIN, P)
    src = y + wpos
    x = y.reshape(nw, WIN // R, R, P).mean(2) + query
    for b in prj:
        a = ln(x)
        x = x + tt.multi_head(a @ b["q"].T, src @ b["k"].T, src @ b["v"].T, PHEADS) @ b["o"].T
        x = x + F.silu(ln(x) @ b["fc1"].T) @ b["fc2"].T
    return ln(x.reshape(-1, P)) @ plin.T


shape = {}


def run():
    rows, mel_ms = tt.timed(tt.granite_features, audio)
    (cat, importance, logits), enc_ms = tt.timed(encoder, rows)
    ids, draft_ms = tt.timed(draft, importance, logits)
    ids = (ids + [1] * ENGINE_DRAFT)[:ENGINE_DRAFT]
    a, proj_ms = tt.timed(lambda: projector(cat)[:cat.shape[0] // R])
    text = [0]
    for d in ids:
        text += [d, 0]
    text += [0] * max(0, 8 - len(text))
    x = torch.cat([a, lm.emb[torch.tensor(text)]]) * 12.0
    _, dec_ms = tt.timed(lambda: lm.forward(x, causal=False, last=len(text)).argmax(-1))
    shape.update(ids=len(ids), positions=x.shape[0])
    return mel_ms, enc_ms, draft_ms, proj_ms, dec_ms


def report(threads, best):
    print(f"threads {threads}: mel {best[0]:.1f} ms, encoder {best[1]:.1f} ms, draft {best[2]:.2f} ms, "
          f"projector {best[3]:.1f} ms, decoder {best[4]:.1f} ms ({shape['ids']} draft ids, {shape['positions']} "
          "positions)")
    for name, ms in zip(("mel_ms", "enc_ms", "draft_ms", "proj_ms", "dec_ms"), best):
        tt.figure(tt.threads_label(threads), name, ms)


tt.per_thread_count(runs, run, report)
