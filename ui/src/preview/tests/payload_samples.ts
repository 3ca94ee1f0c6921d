// The program's real payloads, written by ql_payload_samples before the UI
// suites run under CTest (QL_PAYLOAD_SAMPLES names the file).
import { existsSync, readFileSync } from 'node:fs';
import { resolve } from 'node:path';

export interface Sample {
  kind: 'event' | 'answer' | 'error';
  name: string;
  sample: string;
  payload: unknown;
}

const fromEnv = process.env.QL_PAYLOAD_SAMPLES;
export const samplesFile = fromEnv ?? resolve(import.meta.dirname, '../../../../build/ui/payload_samples.jsonl');
export const available = existsSync(samplesFile);
if (fromEnv && !available) throw new Error(`QL_PAYLOAD_SAMPLES names a missing file: ${fromEnv}`);

export const samples: Sample[] = available
  ? readFileSync(samplesFile, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line) as Sample)
  : [];
