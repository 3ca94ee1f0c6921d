#!/usr/bin/python3
"""Reference byte-level BPE for a tiktoken vocabulary, written from the
definition of BPE: cut the text into words with GPT-2's pattern, start each
word from its single bytes, and repeatedly merge the adjacent pair whose
joined bytes have the lowest rank (the leftmost such pair) until no joined
pair is a token. The ids are the ranks.

Usage: bpe_reference.py VOCAB.tiktoken < texts
  each input line is one text as a JSON string; each output line the ids,
  separated by spaces. Exit status 3 when the regex module is missing.
"""
import base64
import json
import sys

try:
    import regex
except ImportError:
    sys.exit(3)

GPT2_PATTERN = regex.compile(
    r"""'s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+""")


def load_ranks(path):
    ranks = {}
    with open(path, "rb") as f:
        for line in f:
            if not line.strip():
                continue
            token, rank = line.split()
            ranks[base64.b64decode(token)] = int(rank)
    return ranks


def bpe(word, ranks):
    parts = [bytes([b]) for b in word]
    while len(parts) > 1:
        best = None
        for i in range(len(parts) - 1):
            rank = ranks.get(parts[i] + parts[i + 1])
            if rank is not None and (best is None or rank < best[0]):
                best = (rank, i)
        if best is None:
            break
        i = best[1]
        parts[i:i + 2] = [parts[i] + parts[i + 1]]
    return [ranks[p] for p in parts]


def encode(text, ranks):
    ids = []
    for word in GPT2_PATTERN.findall(text):
        ids.extend(bpe(word.encode("utf-8"), ranks))
    return ids


def main():
    ranks = load_ranks(sys.argv[1])
    for line in sys.stdin:
        if not line.strip():
            continue
        text = json.loads(line)
        print(" ".join(str(i) for i in encode(text, ranks)))


if __name__ == "__main__":
    main()
