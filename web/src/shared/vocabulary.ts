// The canonical vocabulary, generated from the service's protocol library
// into vocabulary.json (a test keeps the two equal).

import data from '../vocabulary.json';

export interface KeySpec {
  name: string;
  unit: string;
  min: number;
  max: number;
}

export type WriteRule =
  | { key: string; kind: 'range'; min: number; max: number }
  | { key: string; kind: 'list'; values: number[] }
  | { key: string; kind: 'squawk' };

export const KEYS: readonly KeySpec[] = data.keys;
export const WRITE_RULES: readonly WriteRule[] = data.write_rules as WriteRule[];
export const COMMANDS: readonly string[] = data.commands;
export const G1000_COMMANDS: readonly string[] = data.g1000_commands;

const keyIndex = new Map(KEYS.map((key) => [key.name, key]));
const ruleIndex = new Map(WRITE_RULES.map((rule) => [rule.key, rule]));

export function keySpec(name: string): KeySpec | undefined {
  return keyIndex.get(name);
}

export function writeRule(name: string): WriteRule | undefined {
  return ruleIndex.get(name);
}

function isSquawk(value: number): boolean {
  return Number.isInteger(value) && value >= 0 && value <= 7777 && /^[0-7]+$/.test(String(value));
}

/**
 * The service's own check of a write, done before sending so a slip is
 * caught at once: null when the value is accepted, else the refusal.
 */
export function checkWrite(key: string, value: number): string | null {
  const rule = writeRule(key);
  if (!rule) return 'that value is not on the write allow-list';
  if (!Number.isFinite(value)) return 'that value is not a number';
  let accepted: boolean;
  switch (rule.kind) {
    case 'range':
      accepted = value >= rule.min && value <= rule.max;
      break;
    case 'list':
      accepted = rule.values.includes(value);
      break;
    case 'squawk':
      accepted = isSquawk(value);
      break;
  }
  return accepted ? null : `${value} is outside what ${key} accepts`;
}

/** How a rule reads for a person: "0 to 360", "one of 1, 3, 4", "squawk". */
export function describeRule(rule: WriteRule): string {
  switch (rule.kind) {
    case 'range':
      return `${rule.min} to ${rule.max}`;
    case 'list':
      return `one of ${rule.values.join(', ')}`;
    case 'squawk':
      return 'a squawk code (up to four digits 0–7)';
  }
}
