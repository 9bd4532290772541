// Opening the control head as an operator on a fresh daemon: a daemon without a password
// first offers to set one, and these tests go on without.
import type { Page } from 'playwright-core';

export async function openControl(page: Page, url: string): Promise<void> {
  await page.goto(url + '/');
  const notNow = page.getByRole('button', { name: 'Not now' });
  const ready = page.getByRole('heading', { name: 'Set up your radio' }).or(page.getByRole('button', { name: 'PTT', exact: true }));
  await notNow.or(ready).first().waitFor({ timeout: 15_000 });
  if (await notNow.isVisible()) await notNow.click();
}
