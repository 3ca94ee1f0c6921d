// The custom-instructions rules: length in code points after NFC, no control characters but LF and TAB.
export const INSTRUCTIONS_MAX = 2000;
export const INSTRUCTIONS_WARN = 1900;

export function instructionLength(text: string): number {
  return [...text.normalize('NFC')].length;
}

/** A Cc character other than line feed and tab. */
export function hasForbiddenControl(text: string): boolean {
  return /[\u0000-\u0008\u000B-\u001F\u007F-\u009F]/.test(text);
}

export type CounterTone = 'normal' | 'warning' | 'danger';

export function counterTone(length: number): CounterTone {
  if (length > INSTRUCTIONS_MAX) return 'danger';
  return length >= INSTRUCTIONS_WARN ? 'warning' : 'normal';
}
