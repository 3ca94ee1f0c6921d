"""Times a torch model of the benchmark's qwen3_asr shape doing the same work:
log-mel of 10 s (torchaudio, 128 bands), the chunked audio encoder (d 512,
8 layers), the prefill of the chat prompt and 256 greedy decode steps with a
key/value cache (hidden 1024, 8 layers, 16 query and 8 key/value heads of 128,
intermediate 3072, 32k vocabulary), in float32 on 1 and 4 torch threads.
Prints the BLAS torch runs on first.

usage: /usr/bin/python3 torch_reference_time.py [RUNS]
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../../bench"))
import torch_timing as tt  # noqa: E402

torch, F = tt.torch, tt.F
runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
tt.start()

D, MELS, C, H = 512, 128, 256, 1024
STEPS = 256
rnd = tt.rnd
log_mel = tt.whisper_log_mel(MELS)
conv = [(rnd(C, 1, 3, 3), torch.zeros(C)), (rnd(C, C, 3, 3), torch.zeros(C)), (rnd(C, C, 3, 3), torch.zeros(C))]
conv_out = rnd(D, C * 16)
blocks = tt.PreNormEncoder(D, 8, 8, 2048)
proj1, proj2 = rnd(D, D), rnd(H, D)
lm = tt.CausalLm()
audio = torch.randn(160000) * 0.1


def encoder(mel):
    frames = mel.shape[1]
    n = (frames + 99) // 100
    x = F.pad(mel, (0, n * 100 - frames)).reshape(MELS, n, 100).permute(1, 0, 2).unsqueeze(1)
    for w, b in conv:
        x = F.gelu(F.conv2d(x, w, b, stride=2, padding=1))
    x = x.permute(0, 3, 1, 2).reshape(-1, C * 16) @ conv_out.T
    return F.gelu(blocks(x) @ proj1.T) @ proj2.T


def run():
    mel, mel_ms = tt.timed(log_mel, audio)
    rows, enc_ms = tt.timed(encoder, mel)
    return (mel_ms, enc_ms) + lm.decode(lm.prompt(rows, 9, 15), STEPS - 1)


tt.print_lm_phases(runs, run)
