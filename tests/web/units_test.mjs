// Units read one way across the pages: the readable symbols of the Flight
// card in the "All values" table too.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { SIZES, WAIT_MS, openPage, setLook, sharedService, shoot, withScreenshot } from './harness.mjs';

const { service, browser } = sharedService();

test('All values and Flight write each unit the same readable way', async () => {
  const opened = await openPage(browser, `${service.base}/?t=${service.token}`);
  await withScreenshot(opened, 'units', async () => {
    const { page } = opened;
    await page.locator('#connection[data-state="open"]').waitFor({ timeout: WAIT_MS });
    await page.getByText(/^All values \(/).click();
    const table = page.locator('table', { has: page.getByRole('columnheader', { name: 'Unit' }) });
    const unitOf = async (key) => {
      const row = table.getByRole('row').filter({ has: page.getByRole('cell', { name: key, exact: true }) });
      return (await row.getByRole('cell').nth(2).textContent()) ?? '';
    };
    const flight = page.locator('section', { has: page.getByRole('heading', { name: 'Flight', exact: true }) });
    const flightUnit = async (label) => (await flight.locator('div', { has: page.getByText(label, { exact: true }) }).last().locator('.unit').textContent()) ?? '';

    for (const [key, label, unit] of [
      ['env.oat_c', 'Outside air', '°C'],
      ['ind.baro_inhg', 'Altimeter setting', 'inHg'],
      ['ind.hdg_deg', 'Heading', '°'],
      ['ind.turn_rate_dps', 'Turn rate', '°/s'],
      ['ind.ias_kt', 'Airspeed', 'kt'],
      ['eng.rpm[1]', 'Engine', 'rpm'],
    ]) {
      assert.equal(await flightUnit(label), unit, `Flight: ${label}`);
      assert.equal(await unitOf(key), unit, `All values: ${key}`);
    }
    for (const [key, unit] of [
      ['eng.egt_f[1]', '°F'],
      ['radio.com1_khz', 'kHz'],
      ['ind.ias_trend_ktps', 'kt/s'],
      ['clock.et_sec', 's'],
      ['elec.bus_volts_v', 'V'],
      ['elec.ebatt_a', 'A'],
    ]) {
      assert.equal(await unitOf(key), unit, `All values: ${key}`);
    }
    for (const look of ['light', 'dark']) {
      await setLook(page, look);
      for (const size of SIZES) {
        await page.setViewportSize(size);
        await page.getByText(/^All values \(/).scrollIntoViewIfNeeded();
        await shoot(page, `units-${look}-${size.width}x${size.height}`);
      }
    }
    await setLook(page, 'light');
  });
  await opened.context.close();
});
