// Starting a simulator from the page: offered for an installed simulator
// only while the service does not report it connecting or connected, so a
// running copy is never started twice. The service finds the hand-written
// X-Plane 12 tree as installed; the simulator's state comes from a stand-in
// for the panel socket.
import assert from 'node:assert/strict';
import { after, test } from 'node:test';
import { rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { SIZES, WAIT_MS, clean, fakePanelSocket, openPage, setLook, sharedService, shoot, tempDir, until, withScreenshot } from './harness.mjs';

// The X-Plane 12 install the service finds, written before it starts.
const local = tempDir('local');
writeFileSync(join(local, 'x-plane_install_12.txt'), `${fileURLToPath(new URL('../navdata/fixtures/xp12', import.meta.url))}\n`);
const { service, browser } = sharedService({ env: { LOCALAPPDATA: local } });

after(() => rmSync(local, { recursive: true, force: true }));

test('Start is offered for X-Plane only while it is neither connecting nor connected', async () => {
  const sim = fakePanelSocket({ sims: { xplane: { state: 'connected', detail: 'Cessna 172', sim_version: '12.1.0' }, msfs: { state: 'not_running', detail: null } } });
  const opened = await openPage(browser, `${service.base}/?t=${service.token}`, { before: (page) => page.routeWebSocket(/\/ws(\?|$)/, (ws) => sim.handler(ws)) });
  await withScreenshot(opened, 'sims-start', async () => {
    const { page } = opened;
    const card = page.locator('section', { has: page.getByRole('heading', { name: 'Simulators', exact: true }) });
    const starts = card.getByRole('button', { name: /^Start/ });
    await card.getByText('X-Plane 12 via exe').waitFor({ timeout: WAIT_MS });
    await until(async () => /X-Plane \(12\.1\.0\) connected/.test((await card.textContent()) ?? ''), 'the connected line');
    assert.equal(await starts.count(), 0, `Start offered while X-Plane is connected: ${await starts.allTextContents()}`);
    assert.match(await card.textContent(), /X-Plane is running/);
    for (const look of ['light', 'dark']) {
      await setLook(page, look);
      for (const size of SIZES) {
        await page.setViewportSize(size);
        await card.scrollIntoViewIfNeeded();
        await shoot(page, `sims-connected-${look}-${size.width}x${size.height}`);
      }
    }
    await setLook(page, 'light');
    await page.setViewportSize({ width: 1280, height: 900 });

    for (const [state, offered] of [
      ['connecting', false],
      ['not_running', true],
      ['connected', false],
      ['unavailable', true],
    ]) {
      sim.status({ xplane: { state, detail: null }, msfs: { state: 'not_running', detail: null } });
      await until(async () => ((await starts.count()) > 0) === offered, `Start ${offered ? '' : 'not '}offered while X-Plane is ${state}`);
      if (offered) assert.deepEqual(await starts.allTextContents(), ['Start X-Plane', 'Start X-Plane 12']);
    }
    await clean(opened);
  });
  await opened.context.close();
});
