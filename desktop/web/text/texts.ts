// The text dictionaries. Every word the interface shows comes from here; a text
// with values is a function of those values (already formatted by the caller).
// Pages add their own sections next to these as they are built.
import { commaAsDecimal } from './format';
import { metamaskPageTexts, onboardingTexts, unlockTexts, walletTexts } from './frame_texts';
import { hostTexts } from './host_texts';
import type { DurationChoice } from './market';
import { marketTexts, rentPageTexts } from './rent_texts';

const plural = (count: number, one: string, many: string): string => (count === 1 ? one : many);

/** The main dictionary. */
export const texts = {
  ...rentPageTexts,
  common: {
    cancel: 'Cancel',
    close: 'Close',
    decimalPoint: 'Use a point as the decimal separator, as in 1.5.',
  },
  unlock: unlockTexts,
  wallet: walletTexts,
  onboarding: onboardingTexts,
  metamaskPage: metamaskPageTexts,
  host: hostTexts,
  app: {
    title: 'Velnar Node',
    sub: 'Node',
    nav: {
      rent: 'Rent storage',
      host: 'Host storage',
    },
    mockBadge: 'Mock node',
    mockHint: 'Running outside the desktop shell with simulated data.',
    loading: 'Connecting to your node…',
  },
  kpi: {
    node: 'Node status',
    online: 'Online',
    offline: 'Offline',
    peers: (peers: number | string, time?: string | null): string =>
      time ? `${peers} peers · next check ${time}` : `${peers} peers`,
    market: '24 h average price',
    marketSub: 'Volume-weighted · ZODI / TB·30d',
    marketLowest: 'Lowest offer',
    marketLowestSub: 'No matches in 24 h · ZODI / TB·30d',
    marketNoneSub: 'No offers accepting orders yet',
    active: 'Active contracts',
    activeRenterSub: (count: number): string => `Provider slots across ${count} ${plural(count, 'file', 'files')}`,
    activeHostSub: 'Shards you are holding',
    spent: 'Total spent',
    spentSub: (amount: string): string => `${amount} compensation received`,
    earned: 'Total earned',
    earnedSub: (amount: string): string => `incl. ${amount} speed rewards`,
  },
};

/** Component and market texts. */
export const baseTexts = {
  ...marketTexts,
  close: 'Close',
  cancel: 'Cancel',
  dismiss: 'Dismiss notification',
  noRows: 'Nothing here yet.',
  dialogFailed: (reason: string): string => `This window could not be shown: ${reason}`,
  /** The label of a contract-duration choice. */
  durationChoice: (choice: Pick<DurationChoice, 'seconds' | 'fastDemo'>): string =>
    choice.fastDemo ? '1 hour · For fast demo' : `${Math.round(choice.seconds / 86_400)} days`,
};

export { rentTexts } from './rent_texts';

/** A page's document title: its own title, then the product's. */
export function pageTitle(title: string): string {
  return `${title} | ${texts.app.title}`;
}

/** The error of an amount field whose text is no amount above zero: a decimal
 *  comma is named as what is wrong, anything else gets the field's own text. */
export const amountError = (text: string, decimals: number, aboveZero: string): string =>
  commaAsDecimal(text, decimals) ? texts.common.decimalPoint : aboveZero;
