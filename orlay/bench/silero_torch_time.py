"""Times the authors' TorchScript silero model one 512-sample chunk per call,
as orlay_silero_bench does, on one torch thread, and names the BLAS library
torch runs on.

usage: /usr/bin/python3 silero_torch_time.py MODEL.jit [CHUNKS]
"""
import math
import sys
import time

import torch

path = sys.argv[1]
chunks = int(sys.argv[2]) if len(sys.argv) > 2 else 3000
torch.set_num_threads(1)
model = torch.jit.load(path, map_location="cpu")
model.eval()

audio = torch.tensor([0.3 * math.sin(2 * math.pi * 220.0 * i / 16000.0) for i in range(512 * 200)],
                     dtype=torch.float32)

with torch.no_grad():
    model.reset_states()
    for k in range(200):  # warm-up
        model(audio[(k % 200) * 512:(k % 200 + 1) * 512].unsqueeze(0), 16000)
    start = time.perf_counter()
    for k in range(chunks):
        model(audio[(k % 200) * 512:(k % 200 + 1) * 512].unsqueeze(0), 16000)
    elapsed = time.perf_counter() - start

blas = sorted({line.split()[-1] for line in open("/proc/self/maps")
               if "blas" in line.lower() and line.split()[-1].startswith("/")})
print(f"torch {torch.__version__}, 1 thread, BLAS: {', '.join(blas) or 'none loaded'}")
print(f"silero TorchScript: {elapsed / chunks * 1e3:.4f} ms per 512-sample chunk ({chunks} chunks)")
