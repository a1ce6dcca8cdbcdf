// Draws the app icons in public/ from icon.svg with the system's Chromium.
// (Playwright gives it a fresh profile folder of its own.) Run once after changing the icon: node scripts/make-icons.mjs
import { readFileSync } from 'node:fs';
import { chromium } from 'playwright-core';

const svg = readFileSync(new URL('../icon.svg', import.meta.url), 'utf8');
const ICONS = [
  // name, size, tile colour, corner radius share (0: square, for the touch icon)
  ['vantrel-icon-192.png', 192, '#1f6feb', true],
  ['vantrel-icon-512.png', 512, '#1f6feb', true],
  ['vantrel-icon-512-orange.png', 512, '#e8590c', true],
  ['vantrel-icon-full-512.png', 512, '#1f6feb', false],
  ['apple-touch-icon.png', 180, '#1f6feb', false],
];

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
});
try {
  for (const [name, size, colour, rounded] of ICONS) {
    const page = await browser.newPage({ viewport: { width: size, height: size } });
    const body = rounded ? svg : svg.replace('rx="112"', 'rx="0"');
    await page.setContent(
      `<html><body style="margin:0;background:transparent"><div style="--tile:${colour};width:${size}px;height:${size}px">${body.replace('<svg ', '<svg width="100%" height="100%" ')}</div></body></html>`,
    );
    await page.screenshot({ path: new URL(`../public/${name}`, import.meta.url).pathname, omitBackground: true });
    await page.close();
  }
} finally {
  await browser.close();
}
