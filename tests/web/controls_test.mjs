// Controls against what the aircraft reports: each control shows its key's
// current value and follows it, shows nothing while the key has none, leaves
// a field alone while the user edits it, refuses a slip in sentences, and
// Set sends what the field shows however it is activated.
// The simulator's side comes from a stand-in for the panel socket; the page
// and every other route are the running service's.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { SIZES, WAIT_MS, clean, fakePanelSocket, openPage, setLook, sharedService, shoot, until, withScreenshot } from './harness.mjs';

const { service, browser } = sharedService();

const ok = (v) => ({ v, validity: 'ok' });
// What the transponder rule takes, as the page says it.
const SQUAWK = 'a squawk code of up to four digits, each 0 to 7 (123 is 0123)';

/** The row of a key's control, found by the key name it is labelled with. */
const rowOf = (page, key) => page.locator('form', { has: page.getByText(key, { exact: true }) });
const control = (page, key) => rowOf(page, key).locator('input, select');

/** What a control shows: the chosen option's text for a list, else the field's text. */
async function shown(page, key) {
  return control(page, key).evaluate((node) => (node.tagName === 'SELECT' ? { value: node.value, text: node.selectedOptions[0]?.textContent ?? '' } : { value: node.value, text: node.value }));
}

async function showsValue(page, key, value) {
  await until(async () => (await shown(page, key)).value === value, `${key} to show ${value}`);
}

test('each control shows the aircraft value, follows it, and shows none while there is none', async () => {
  const sim = fakePanelSocket({
    values: {
      'sw.bat_bool': ok(1),
      'ctl.magneto_enum': ok(3),
      'xpdr.mode_enum': ok(2),
      'ctl.fuel_sel_enum': ok(4),
      'xpdr.code_sqk': ok(1200),
      'ap.hdg_bug_deg': ok(271),
      'ind.baro_inhg': ok(29.92000007629),
      // A reading without a usable value is no value.
      'sw.alt_bool': { v: 0, validity: 'unavailable' },
    },
  });
  const opened = await openPage(browser, `${service.base}/?t=${service.token}`, { before: (page) => page.routeWebSocket(/\/ws(\?|$)/, (ws) => sim.handler(ws)) });
  await withScreenshot(opened, 'controls-values', async () => {
    const { page } = opened;
    await page.locator('#connection[data-state="open"]').waitFor({ timeout: WAIT_MS });
    for (const [key, value] of [
      ['sw.bat_bool', '1'],
      ['ctl.magneto_enum', '3'],
      ['xpdr.mode_enum', '2'],
      ['ctl.fuel_sel_enum', '4'],
      ['xpdr.code_sqk', '1200'],
      ['ap.hdg_bug_deg', '271'],
      ['ind.baro_inhg', '29.92'],
    ]) {
      await showsValue(page, key, value);
    }
    // No value: a placeholder, not a first option that reads as a state.
    for (const key of ['sw.alt_bool', 'sw.taxi_bool']) {
      const { value, text } = await shown(page, key);
      assert.equal(value, '', `${key} shows ${value} without a value`);
      assert.doesNotMatch(text, /\d/, `${key} reads "${text}" without a value`);
    }
    assert.equal((await shown(page, 'radio.adf1_stby_khz')).value, '', 'a range field without a value is empty');

    // The controls follow the aircraft.
    sim.values({ 'sw.bat_bool': ok(0), 'ctl.magneto_enum': ok(0), 'xpdr.code_sqk': ok(7), 'sw.alt_bool': ok(1) });
    await showsValue(page, 'sw.bat_bool', '0');
    await showsValue(page, 'ctl.magneto_enum', '0');
    await showsValue(page, 'xpdr.code_sqk', '0007');
    await showsValue(page, 'sw.alt_bool', '1');
    // A value the list does not hold is shown as it is, not as an option.
    sim.values({ 'ctl.fuel_sel_enum': ok(2) });
    await until(async () => (await shown(page, 'ctl.fuel_sel_enum')).text.includes('2'), 'the fuel selector to show 2');
    assert.equal((await shown(page, 'ctl.fuel_sel_enum')).value, '');
    // And a key that loses its value shows none again.
    sim.values({ 'sw.bat_bool': { v: 0, validity: 'unavailable' } });
    await showsValue(page, 'sw.bat_bool', '');

    for (const look of ['light', 'dark']) {
      await setLook(page, look);
      for (const size of SIZES) {
        await page.setViewportSize(size);
        await page.getByRole('heading', { name: 'Controls' }).scrollIntoViewIfNeeded();
        await shoot(page, `controls-values-${look}-${size.width}x${size.height}`);
      }
    }
    await setLook(page, 'light');
    await clean(opened);
  });
  await opened.context.close();
});

test('a field the user is editing is not overwritten, and follows again once it is set', async () => {
  const sim = fakePanelSocket({ values: { 'ap.hdg_bug_deg': ok(90), 'ctl.magneto_enum': ok(3), 'xpdr.code_sqk': ok(1200) } });
  const opened = await openPage(browser, `${service.base}/?t=${service.token}`, { before: (page) => page.routeWebSocket(/\/ws(\?|$)/, (ws) => sim.handler(ws)) });
  await withScreenshot(opened, 'controls-editing', async () => {
    const { page } = opened;
    await showsValue(page, 'ap.hdg_bug_deg', '90');
    await showsValue(page, 'ctl.magneto_enum', '3');

    // Typing: the field has the focus.
    const heading = control(page, 'ap.hdg_bug_deg');
    await heading.fill('180');
    sim.values({ 'ap.hdg_bug_deg': ok(95) });
    // Changed but not set, and the focus gone.
    await control(page, 'ctl.magneto_enum').selectOption('4');
    await control(page, 'xpdr.code_sqk').fill('7700');
    await page.getByRole('heading', { name: 'Controls' }).click();
    sim.values({ 'ctl.magneto_enum': ok(2), 'xpdr.code_sqk': ok(2000), 'sw.bat_bool': ok(1) });
    await showsValue(page, 'sw.bat_bool', '1');
    assert.equal((await shown(page, 'ap.hdg_bug_deg')).value, '180');
    assert.equal((await shown(page, 'ctl.magneto_enum')).value, '4');
    assert.equal((await shown(page, 'xpdr.code_sqk')).value, '7700');

    // Set: the value goes out, and the field follows the aircraft again.
    const row = rowOf(page, 'ap.hdg_bug_deg');
    await row.getByRole('button', { name: 'Set' }).click();
    await until(() => sim.frames.some((f) => f.type === 'set' && f.id === 'ap.hdg_bug_deg' && f.value === 180), 'the write');
    await until(async () => (await row.locator('.outcome').textContent()) === 'done', 'the write result');
    await page.getByRole('heading', { name: 'Controls' }).click();
    sim.values({ 'ap.hdg_bug_deg': ok(181) });
    await showsValue(page, 'ap.hdg_bug_deg', '181');
    // The others still hold what the user chose.
    assert.equal((await shown(page, 'ctl.magneto_enum')).value, '4');
    await clean(opened);
  });
  await opened.context.close();
});

test('the page refuses a slip in sentences, and passes the service refusal on as it comes', async () => {
  const sim = fakePanelSocket({ values: {}, result: (frame) => (frame.id === 'xpdr.code_sqk' ? { ok: false, reason: 'X-Plane command timed out' } : { ok: true }) });
  const opened = await openPage(browser, `${service.base}/?t=${service.token}`, { before: (page) => page.routeWebSocket(/\/ws(\?|$)/, (ws) => sim.handler(ws)) });
  await withScreenshot(opened, 'controls-refusals', async () => {
    const { page } = opened;
    await page.locator('#connection[data-state="open"]').waitFor({ timeout: WAIT_MS });
    const attempt = async (key, typed) => {
      const field = control(page, key);
      const row = rowOf(page, key);
      await field.fill(typed);
      await row.getByRole('button', { name: 'Set' }).click();
      await until(async () => ((await row.locator('.outcome').getAttribute('data-state')) ?? 'busy') !== 'busy', `the result for ${key}`);
      return (await row.locator('.outcome').textContent()) ?? '';
    };
    for (const [key, typed, text] of [
      ['xpdr.code_sqk', '', 'Type a value.'],
      ['xpdr.code_sqk', '   ', 'Type a value.'],
      ['ap.hdg_bug_deg', '', 'Type a value.'],
      ['xpdr.code_sqk', 'abc', `Type ${SQUAWK}.`],
      ['xpdr.code_sqk', '1280', `1280 is outside what xpdr.code_sqk accepts: ${SQUAWK}.`],
      ['xpdr.code_sqk', '8', `8 is outside what xpdr.code_sqk accepts: ${SQUAWK}.`],
      ['ap.hdg_bug_deg', '400', '400 is outside what ap.hdg_bug_deg accepts: 0 to 360.'],
    ]) {
      assert.equal(await attempt(key, typed), text, `${key} with "${typed}"`);
    }
    assert.deepEqual(sim.frames.filter((f) => f.type === 'set'), [], 'a refused value went out');
    // What the service answers is shown word for word.
    assert.equal(await attempt('xpdr.code_sqk', '7700'), 'X-Plane command timed out');
    // What the words promise is what goes out: fewer digits are the code
    // with zeros in front.
    for (const [typed, value] of [
      ['123', 123],
      ['0123', 123],
      ['7', 7],
      ['0000', 0],
    ]) {
      const before = sim.frames.length;
      assert.equal(await attempt('xpdr.code_sqk', typed), 'X-Plane command timed out', `"${typed}" refused by the page`);
      assert.deepEqual(
        sim.frames.slice(before).map((f) => [f.type, f.id, f.value]),
        [['set', 'xpdr.code_sqk', value]],
        `"${typed}" sent`,
      );
    }
    await clean(opened);
  });
  await opened.context.close();
});

test('after "done" the field shows the value written until the simulator reports one, and "done" gives way when the simulator holds another', async () => {
  const sim = fakePanelSocket({ values: { 'ap.hdg_bug_deg': ok(90), 'sw.landing_bool': ok(0), 'xpdr.code_sqk': ok(1200) } });
  const opened = await openPage(browser, `${service.base}/?t=${service.token}`, { before: (page) => page.routeWebSocket(/\/ws(\?|$)/, (ws) => sim.handler(ws)) });
  await withScreenshot(opened, 'controls-done-held', async () => {
    const { page } = opened;
    await showsValue(page, 'ap.hdg_bug_deg', '90');
    const outcome = (key) => rowOf(page, key).locator('.outcome');
    const set = async (key, enter) => {
      await enter(control(page, key));
      await rowOf(page, key).getByRole('button', { name: 'Set' }).click();
      await until(async () => (await outcome(key).textContent()) === 'done', `${key}: done`);
    };

    // Written, not yet reported: the written value, not the one it replaced.
    await set('ap.hdg_bug_deg', (f) => f.fill('180'));
    assert.equal((await shown(page, 'ap.hdg_bug_deg')).value, '180');
    // Reported on its way there (a knob turning), then there: "done" stays.
    sim.values({ 'ap.hdg_bug_deg': ok(150) });
    await showsValue(page, 'ap.hdg_bug_deg', '150');
    sim.values({ 'ap.hdg_bug_deg': ok(180) });
    await showsValue(page, 'ap.hdg_bug_deg', '180');
    assert.equal(await outcome('ap.hdg_bug_deg').textContent(), 'done');
    // Then the simulator sets another value: "done" gives way at once.
    sim.values({ 'ap.hdg_bug_deg': ok(181) });
    await showsValue(page, 'ap.hdg_bug_deg', '181');
    assert.equal(await outcome('ap.hdg_bug_deg').textContent(), '');

    // A squawk of three digits is the code with a zero in front.
    await set('xpdr.code_sqk', (f) => f.fill('123'));
    assert.equal((await shown(page, 'xpdr.code_sqk')).value, '0123');
    sim.values({ 'xpdr.code_sqk': ok(123) });
    await showsValue(page, 'xpdr.code_sqk', '0123');
    assert.equal(await outcome('xpdr.code_sqk').textContent(), 'done');

    // The simulator never reports the light on (put back before a report):
    // within seconds the field shows what it holds and "done" gives way.
    const started = Date.now();
    await set('sw.landing_bool', (f) => f.selectOption('1'));
    assert.equal((await shown(page, 'sw.landing_bool')).value, '1');
    await until(async () => (await outcome('sw.landing_bool').textContent()) === '', '"done" to give way', 10000);
    assert.equal((await shown(page, 'sw.landing_bool')).value, '0');
    assert.ok(Date.now() - started >= 1500, `gave way after ${Date.now() - started} ms`);
    await clean(opened);
  });
  await opened.context.close();
});

test('Set sends what the field shows when it is activated, however it is activated, also a value typed while the values were not live', async (t) => {
  const KEY = 'xpdr.code_sqk';
  const connected = { xplane: { state: 'connected', detail: 'Cessna 172' } };
  const away = { xplane: { state: 'connecting', detail: null } };
  const setOf = (page) => rowOf(page, KEY).getByRole('button', { name: 'Set' });
  // Tab from the field to Set; `meanwhile` comes while Set has the focus.
  const tabToSet = async (page, meanwhile) => {
    await page.keyboard.press('Tab');
    assert.ok(await setOf(page).evaluate((button) => button === document.activeElement), 'Tab to reach Set');
    await meanwhile();
  };
  const ways = {
    click: (page) => setOf(page).click(),
    tap: (page) => setOf(page).tap(),
    'Tab then Enter': async (page, meanwhile) => {
      await tabToSet(page, meanwhile);
      await page.keyboard.press('Enter');
    },
    'Tab then Space': async (page, meanwhile) => {
      await tabToSet(page, meanwhile);
      await page.keyboard.press('Space');
    },
    'Enter in the field': (page) => control(page, KEY).press('Enter'),
    // Pressed, then slid off: nothing goes, and the field is left.
    'press given up': async (page) => {
      const box = await setOf(page).boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.down();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height * 4);
      await page.mouse.up();
    },
    // Set passed by for the next field: nothing goes either.
    'Tab to Set, Tab on': async (page, meanwhile) => {
      await tabToSet(page, meanwhile);
      await page.keyboard.press('Tab');
    },
    // Set withdrawn while it has the focus: nothing can go.
    'Tab to Set, X-Plane goes': async (page, meanwhile, sim) => {
      await tabToSet(page, meanwhile);
      sim.status(away);
    },
  };
  // The ways that send nothing, and what the row says then.
  const unsent = {
    'press given up': () => '',
    'Tab to Set, Tab on': () => '',
    'Tab to Set, X-Plane goes': (typed) => `${typed} was not sent: X-Plane sends no value updates.`,
  };
  const cases = [
    // X-Plane goes; the pilot types the new code, keeps the field selected,
    // and X-Plane comes back holding another.
    ...Object.keys(ways).map((how) => ({ how, when: 'typed while X-Plane is away', typed: '5000' })),
    { how: 'Tab then Enter', when: 'typed live, unsent when X-Plane went', typed: '4567' },
    // Nothing typed: Set sends the aircraft's code as the field shows it
    // now, never one from before the focus reached Set.
    { how: 'Tab then Enter', when: 'nothing typed', typed: null },
  ];
  for (const { how, when, typed } of cases) {
    await t.test(`${when}, ${how}`, async () => {
      const sim = fakePanelSocket({ values: { [KEY]: ok(1200) } });
      const context = await browser.newContext({ viewport: { width: 1024, height: 768 }, hasTouch: how === 'tap' });
      const page = await context.newPage();
      await page.routeWebSocket(/\/ws(\?|$)/, (ws) => sim.handler(ws));
      await page.goto(`${service.base}/?t=${service.token}`);
      try {
        await showsValue(page, KEY, '1200');
        const field = control(page, KEY);
        // The code the page has from the simulator (All values), whatever the field shows.
        const reports = async (code) => {
          sim.values({ [KEY]: ok(code) });
          await until(async () => (await page.locator(`#values tr[data-key="${KEY}"] td.num`).textContent()) === String(code), `the page to have ${code}`);
        };
        if (typed === null) {
          await field.focus();
        } else {
          if (when.startsWith('typed live')) await field.fill(typed);
          sim.status(away);
          await until(() => setOf(page).isDisabled(), 'Set withdrawn while X-Plane is away');
          if (!when.startsWith('typed live')) await field.fill(typed);
          sim.status(connected);
          await reports(2000);
          await until(async () => !(await setOf(page).isDisabled()), 'Set offered again');
          assert.equal((await shown(page, KEY)).value, typed, 'the field with the focus was overwritten');
        }
        let now = typed === null ? 1200 : 2000;
        await ways[how](
          page,
          async () => {
            now = 2100;
            await reports(now);
          },
          sim,
        );
        const outcome = rowOf(page, KEY).locator('.outcome');
        const sets = () => sim.frames.filter((f) => f.type === 'set').map((f) => f.value);
        if (unsent[how]) {
          // The field is given back: the aircraft's code, greyed while X-Plane is away.
          await showsValue(page, KEY, String(now));
          assert.deepEqual(sets(), [], 'a write went out');
          assert.equal(await outcome.textContent(), unsent[how](typed));
          return;
        }
        await until(async () => (await outcome.textContent()) === 'done', '"done"');
        const wanted = typed === null ? now : Number(typed);
        assert.deepEqual(sets(), [wanted], 'what was sent');
        assert.equal((await shown(page, KEY)).value, String(wanted).padStart(4, '0'), 'the field after Set');
      } finally {
        await context.close();
      }
    });
  }
});
