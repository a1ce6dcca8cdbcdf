// Controls: one input per key a panel may write, checked against its rule
// before it is sent, and one button per command outside the GPS units.

import { el, setOutcome } from '../shared/dom';
import type { PanelSocket, WriteResult } from '../shared/panel-socket';
import { COMMANDS, WRITE_RULES, checkWrite, describeRule, type WriteRule } from '../shared/vocabulary';

export function resultText(result: WriteResult): string {
  return result.ok ? 'done' : (result.reason ?? 'refused');
}

function inputFor(rule: WriteRule): HTMLInputElement | HTMLSelectElement {
  if (rule.kind === 'list') {
    const select = el('select', { name: rule.key });
    for (const value of rule.values) select.appendChild(el('option', { value: String(value), text: String(value) }));
    return select;
  }
  if (rule.kind === 'squawk') return el('input', { name: rule.key, type: 'text', inputmode: 'numeric', maxlength: 4, placeholder: '7000' });
  return el('input', { name: rule.key, type: 'number', step: 'any', min: rule.min, max: rule.max, placeholder: `${rule.min}…${rule.max}` });
}

function writeRow(socket: PanelSocket, rule: WriteRule): HTMLElement {
  const input = inputFor(rule);
  const outcome = el('span', { class: 'outcome', 'data-state': 'idle' });
  const form = el(
    'form',
    { class: 'write', 'data-key': rule.key, novalidate: true },
    el('label', { class: 'mono', text: rule.key, title: describeRule(rule) }),
    input,
    el('button', { type: 'submit', text: 'Set' }),
    outcome,
  );
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    const raw = input.value.trim();
    const value = raw === '' ? NaN : Number(raw);
    const refusal = checkWrite(rule.key, value);
    if (refusal) {
      setOutcome(outcome, 'error', `${refusal} (${describeRule(rule)})`);
      return;
    }
    setOutcome(outcome, 'busy', 'sending…');
    void socket.set(rule.key, value).then((result) => setOutcome(outcome, result.ok ? 'ok' : 'error', resultText(result)));
  });
  return form;
}

export function buildControls(socket: PanelSocket): HTMLElement {
  const writes = el('div', { class: 'writes' });
  for (const rule of WRITE_RULES) writes.appendChild(writeRow(socket, rule));

  const commandOutcome = el('p', { class: 'outcome', id: 'command-outcome', 'data-state': 'idle' });
  const buttons = el('div', { class: 'buttons' });
  for (const name of COMMANDS) {
    if (name.startsWith('gps.') || name.startsWith('gps2.')) continue;
    const button = el('button', { type: 'button', class: 'mono', 'data-command': name, text: name });
    button.addEventListener('click', () => {
      setOutcome(commandOutcome, 'busy', `${name}: sending…`);
      void socket.command(name).then((result) => setOutcome(commandOutcome, result.ok ? 'ok' : 'error', `${name}: ${resultText(result)}`));
    });
    buttons.appendChild(button);
  }
  return el(
    'section',
    { class: 'card wide', id: 'controls' },
    el('h2', { text: 'Controls' }),
    el('details', { open: true }, el('summary', { text: `Settings the panel may change (${WRITE_RULES.length})` }), writes),
    el('h3', { text: 'Commands' }),
    buttons,
    commandOutcome,
  );
}
