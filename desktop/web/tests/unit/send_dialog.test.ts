import { fireEvent, render, screen } from '@testing-library/svelte';
import { afterEach, describe, expect, it } from 'vitest';
import { walletStore } from '$client/wallet_store.svelte';
import SendDialog from '../../pages/wallet/SendDialog.svelte';

const to = `0x${'b'.repeat(40)}`;

afterEach(() => {
  walletStore.info = null;
});

describe('the send dialog', () => {
  // Each refusal comes at Review, before the node is asked for a fee.
  const cases: [string, string, string][] = [
    ['a balance shown rounded up is named exactly', '1000', 'This is more than your balance of 999.99946 ZODI.'],
    ['a decimal comma is named as such', '1,5', 'Use a point as the decimal separator, as in 1.5.'],
    ['thousands grouped with commas read', '1,000.5', 'This is more than your balance of 999.99946 ZODI.'],
    ['no amount', '0', 'Enter an amount above zero.'],
  ];
  it.each(cases)('%s', async (_name, typed, shown) => {
    walletStore.info = { kind: 'in_node', address: `0x${'a'.repeat(40)}`, chain_id: 412346, zodi: '999999460', eth: '1000000000000000000' };
    render(SendDialog, { open: true });
    await fireEvent.input(screen.getByTestId('send-to'), { target: { value: to } });
    await fireEvent.input(screen.getByTestId('send-amount'), { target: { value: typed } });
    await fireEvent.click(screen.getByTestId('send-review'));
    expect(screen.getByText(shown)).toBeInTheDocument();
  });
});
