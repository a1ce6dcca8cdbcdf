// Controls: one input per key a panel may write, checked against its rule
// before it is sent, and one button per command outside the GPS units.
//
// Each input shows what the aircraft reports for its key and follows it, so
// pressing Set without a change never moves the aircraft. While the key has
// no value the input shows none: a list's first option would read as a state.
// While the values are not live the card is greyed with the reason Flight
// gives, and nothing can be sent: a press would act on a state nobody sees.
// A Set withdrawn under the pilot says on its row what it did not send.

import { onReachability } from '../shared/api';
import { el, setOutcome } from '../shared/dom';
import { readingValue, type PanelSocket, type Reading, type WriteResult } from '../shared/panel-socket';
import { COMMANDS, WRITE_RULES, checkWrite, type WriteRule } from '../shared/vocabulary';
import { notLiveReason, showLiveness } from './flight';

export function resultText(result: WriteResult): string {
  return result.ok ? 'done' : (result.reason ?? 'refused');
}

// The service takes any whole number whose digits are 0 to 7, up to 7777:
// a shorter code is the transponder's with zeros in front.
const SQUAWK = 'a squawk code of up to four digits, each 0 to 7 (123 is 0123)';

/** What a key accepts, to end a sentence: "0 to 360", "one of 1, 3, 4". */
function accepts(rule: WriteRule): string {
  switch (rule.kind) {
    case 'range':
      return `${rule.min} to ${rule.max}`;
    case 'list':
      return `one of ${rule.values.join(', ')}`;
    case 'squawk':
      return SQUAWK;
  }
}

/** The page's own refusal of what was typed, as a sentence; null to send it. */
export function refusalText(rule: WriteRule, raw: string): string | null {
  if (raw === '') return 'Type a value.';
  if (rule.kind === 'squawk' && !/^\d+$/.test(raw)) return `Type ${SQUAWK}.`;
  const value = Number(raw);
  if (!Number.isFinite(value)) return `Type a number: ${accepts(rule)}.`;
  // The service's own words for a value outside the rule, then what it takes.
  const refusal = checkWrite(rule.key, value);
  return refusal ? `${refusal}: ${accepts(rule)}.` : null;
}

/** The reading as the input writes it, or '' when the key has no value. */
function inputText(rule: WriteRule, reading: Reading | null): string {
  const v = readingValue(reading);
  if (v === null) return '';
  if (rule.kind === 'squawk') return Number.isInteger(v) && v >= 0 ? String(v).padStart(4, '0') : String(v);
  // Readings arrive as binary floats (29.920000076…): a few digits are what
  // the simulator shows.
  return Number.isInteger(v) ? String(v) : String(Number(v.toFixed(Math.abs(v) >= 100 ? 1 : 3)));
}

interface Field {
  input: HTMLInputElement | HTMLSelectElement;
  show(reading: Reading | null): void;
}

function fieldFor(rule: WriteRule): Field {
  const id = `write-${rule.key}`;
  if (rule.kind === 'list') {
    // The first option stands for "no value" and for a value the list does
    // not hold; it cannot be chosen.
    const none = el('option', { value: '', text: '—', disabled: true });
    const select = el('select', { name: rule.key, id }, none);
    for (const value of rule.values) select.appendChild(el('option', { value: String(value), text: String(value) }));
    return {
      input: select,
      show(reading) {
        const text = inputText(rule, reading);
        const listed = text !== '' && rule.values.includes(Number(text));
        // The aircraft's value even where it is not one the page may set.
        none.textContent = text === '' || listed ? '—' : text;
        select.value = listed ? text : '';
      },
    };
  }
  const input =
    rule.kind === 'squawk'
      ? el('input', { name: rule.key, id, type: 'text', inputmode: 'numeric', maxlength: 4, placeholder: '—' })
      : el('input', { name: rule.key, id, type: 'number', step: 'any', min: rule.min, max: rule.max, placeholder: `${rule.min}…${rule.max}` });
  return {
    input,
    show(reading) {
      input.value = inputText(rule, reading);
    },
  };
}

interface Row {
  form: HTMLElement;
  follow(): void;
  /**
   * Why the values are not live (notLiveReason), or null while they are:
   * told on every change of status, connection or reachability.
   */
  setLive(why: string | null): void;
  /** A new value of the row's key came from the simulator. */
  changed(): void;
}

// After "done" the simulator's own report of the written value is a push or
// two away. Until it comes the field shows what was written, not the value
// it replaced; a simulator that has not shown it by then did not take it.
const CONFIRM_MS = 2000;
// How long after the finger is lifted from Set its click may still come:
// a touch screen sends it once the tap is recognised.
const PRESS_MS = 1000;

function writeRow(socket: PanelSocket, rule: WriteRule): Row {
  const { input, show } = fieldFor(rule);
  const outcome = el('span', { class: 'outcome', 'data-state': 'idle' });
  // Offered once the values are live.
  const button = el('button', { type: 'submit', text: 'Set', disabled: true });
  const form = el(
    'form',
    { class: 'write', 'data-key': rule.key, novalidate: true },
    el('label', { class: 'mono', for: input.id, text: rule.key, title: accepts(rule) }),
    input,
    button,
    outcome,
  );
  // A field the user changed keeps their value until it is set, and a field
  // with the focus is never rewritten under their finger.
  let edited = false;
  // What the field shows was typed there, live or not, and Set has not
  // answered it yet.
  let typed = false;
  // Set is held down, or has the focus the field gave it with what was
  // typed (see below): the field is not rewritten either.
  let pressing = false;
  let forSet = false;
  // Only an edit that can be sent is kept: one made while the card is not
  // live, or left unsent when it stopped being live, goes back to the
  // aircraft's value once the field is left for anything but Set, or Set
  // for anything but the field. Kept, it would read as the aircraft's value
  // once the values are live again.
  let live = false;
  // Why the values are not live, in Flight's words; null while they are.
  let why: string | null = null;
  // What the field showed when Set was withdrawn under a press, or while
  // the field had given Set the focus. The field gives it up, so the row
  // says it was not sent and why, until the values are live again.
  let unsent: string | null = null;
  const sayUnsent = () => {
    if (unsent === null || why === null) return;
    setOutcome(outcome, 'error', `${unsent || 'Nothing'} was not sent: ${why}${why.endsWith('.') ? '' : '.'}`);
  };
  // A value set and answered "done" that the simulator has not reported
  // yet; shown until the simulator reports any value of the key.
  let written: { reading: Reading; timer: number; shown: boolean } | null = null;
  const reported = () => inputText(rule, socket.reading(rule.key));
  const follow = () => {
    if (pressing || forSet || edited || document.activeElement === input) return;
    typed = false;
    show(written?.shown ? written.reading : socket.reading(rule.key));
  };
  // "done" speaks of the value written: once the simulator holds another,
  // it no longer describes the aircraft.
  const giveWay = () => {
    if (outcome.getAttribute('data-state') === 'ok') setOutcome(outcome, 'idle', '');
  };
  const settle = () => {
    if (!written) return;
    window.clearTimeout(written.timer);
    written = null;
  };
  const hold = (value: number) => {
    settle();
    const reading: Reading = { v: value, validity: 'ok' };
    if (reported() === inputText(rule, reading)) return;
    const timer = window.setTimeout(() => {
      written = null;
      giveWay();
      follow();
    }, CONFIRM_MS);
    written = { reading, timer, shown: true };
  };
  const changed = () => {
    if (!written) giveWay();
    else if (reported() === inputText(rule, written.reading)) settle();
    // On its way there (a knob turning): the newest report is shown, and
    // the write counts as taken if it arrives in time.
    else written.shown = false;
    follow();
  };
  const edit = () => {
    typed = true;
    if (live) edited = true;
  };
  input.addEventListener('input', edit);
  // A text field's "change" comes only when it is left, maybe once the
  // values are live again, for a value typed while they were not: its
  // typing is what tells an edit. A list's comes as the choice is made.
  if (input instanceof HTMLSelectElement) input.addEventListener('change', edit);
  // A press on Set, or Tab to it, takes the focus from the field before Set
  // reads it. Through a press the field keeps what it shows, whatever values
  // or status come meanwhile, and while Set has the focus from the field it
  // keeps what was typed there: Set sends what the pilot saw when they went
  // for it, and a field nobody typed in still follows the aircraft. Set let
  // go without a send gives the field back as leaving it would. On a touch
  // screen the press's own mouse events (the focus change, the click) come
  // only after the finger is lifted.
  let pressEnd: number | undefined;
  const letGo = () => {
    window.clearTimeout(pressEnd);
    pressEnd = undefined;
    pressing = false;
    forSet = false;
    if (!live) {
      unsent = input.value.trim();
      sayUnsent();
    }
    follow();
  };
  button.addEventListener('pointerdown', () => {
    window.clearTimeout(pressEnd);
    pressEnd = undefined;
    pressing = true;
    const lifted = () => {
      window.removeEventListener('pointerup', lifted, true);
      window.removeEventListener('pointercancel', lifted, true);
      window.clearTimeout(pressEnd);
      pressEnd = window.setTimeout(letGo, PRESS_MS);
    };
    window.addEventListener('pointerup', lifted, true);
    window.addEventListener('pointercancel', lifted, true);
  });
  input.addEventListener('blur', (event) => {
    forSet = typed && (event as FocusEvent).relatedTarget === button;
    follow();
  });
  // Set left for anything but the field lets go of what the field kept for
  // it; a press lets go as it ends. The window losing the focus (a look at
  // the simulator) leaves it with Set.
  button.addEventListener('blur', (event) => {
    if (!forSet || pressing || event.relatedTarget === input || document.activeElement === button) return;
    letGo();
  });
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    window.clearTimeout(pressEnd);
    pressEnd = undefined;
    pressing = false;
    forSet = false;
    const raw = input.value.trim();
    if (button.disabled) return;
    // Answered below: no longer an edit waiting for Set.
    typed = false;
    const refusal = refusalText(rule, raw);
    if (refusal) {
      setOutcome(outcome, 'error', refusal);
      // The refusal says what was typed; the field goes back to the
      // aircraft's value once the user leaves it, so a refused entry is
      // never read as the aircraft's.
      edited = false;
      follow();
      return;
    }
    settle();
    setOutcome(outcome, 'busy', 'sending…');
    // On its way, the value sent is what the field shows, also for one
    // typed before the values were live again.
    edited = true;
    const value = Number(raw);
    void socket.set(rule.key, value).then((result) => {
      setOutcome(outcome, result.ok ? 'ok' : 'error', resultText(result));
      // Sent: from now on the aircraft's answer is what the field shows.
      edited = false;
      if (result.ok) hold(value);
      follow();
    });
  });
  const setLive = (reason: string | null) => {
    const was = live;
    why = reason;
    live = why === null;
    if (live !== was) {
      if (live) {
        if (unsent !== null) setOutcome(outcome, 'idle', '');
        unsent = null;
      } else {
        // What was answered before is not the state now.
        setOutcome(outcome, 'idle', '');
        edited = false;
        follow();
      }
      // Last: a Set that had the focus may lose it as it is withdrawn, and
      // its row then says what it did not send.
      button.disabled = !live;
    }
    // The reason may change while the values stay not live.
    sayUnsent();
  };
  return { form, follow, setLive, changed };
}

export function buildControls(socket: PanelSocket): HTMLElement {
  const writes = el('div', { class: 'writes' });
  const rows = new Map<string, Row>();
  for (const rule of WRITE_RULES) {
    const row = writeRow(socket, rule);
    rows.set(rule.key, row);
    writes.appendChild(row.form);
  }
  const followAll = () => {
    for (const row of rows.values()) row.follow();
  };

  const commandOutcome = el('p', { class: 'outcome', id: 'command-outcome', 'data-state': 'idle' });
  const buttons = el('div', { class: 'buttons' });
  const commandButtons: HTMLButtonElement[] = [];
  for (const name of COMMANDS) {
    if (name.startsWith('gps.') || name.startsWith('gps2.')) continue;
    const button = el('button', { type: 'button', class: 'mono', 'data-command': name, text: name });
    button.addEventListener('click', () => {
      setOutcome(commandOutcome, 'busy', `${name}: sending…`);
      void socket.command(name).then((result) => setOutcome(commandOutcome, result.ok ? 'ok' : 'error', `${name}: ${resultText(result)}`));
    });
    commandButtons.push(button);
    buttons.appendChild(button);
  }

  const note = el('p', { class: 'not-live', id: 'controls-live', hidden: true });
  const card = el(
    'section',
    { class: 'card wide', id: 'controls', 'data-live': 'false' },
    el('h2', { text: 'Controls' }),
    note,
    el('details', { open: true }, el('summary', { text: `Settings the panel may change (${WRITE_RULES.length})` }), writes),
    el('h3', { text: 'Commands' }),
    buttons,
    commandOutcome,
  );
  const forms = Array.from(rows.values(), (row) => row.form);
  let wasLive: boolean | null = null;
  const liveness = () => {
    showLiveness(socket, card, note, forms);
    const why = notLiveReason(socket);
    for (const row of rows.values()) row.setLive(why);
    const live = why === null;
    if (live === wasLive) return;
    wasLive = live;
    for (const button of commandButtons) button.disabled = !live;
    // What was answered before is not the state now.
    if (!live) setOutcome(commandOutcome, 'idle', '');
  };
  socket.listen({
    values: (source, keys) => {
      if (source !== socket.activeSource) return;
      for (const key of keys) rows.get(key)?.changed();
    },
    status: () => {
      followAll();
      liveness();
    },
    connection: () => {
      followAll();
      liveness();
    },
    welcome: () => {
      followAll();
      liveness();
    },
  });
  // The reason for not being live may change while the socket stays down.
  onReachability(liveness);
  followAll();
  liveness();
  return card;
}
