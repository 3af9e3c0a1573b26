// The onboarding steps and the step store, shared by the onboarding page and
// the lock screen. One per page load: it outlives route changes, never the
// page. The phrase is held in memory only, and dropped on confirmation, on a
// new phrase and on reset.
import type { NodeStatusRecord, WalletKind } from '$client';

export const onboardingSteps = ['wallet', 'backup', 'done'] as const;
export type OnboardingStep = (typeof onboardingSteps)[number];

export class OnboardingStore {
  step = $state<OnboardingStep>('wallet');
  address = $state<string | null>(null);
  walletKind = $state<WalletKind | null>(null);
  phrase = $state.raw<string[] | null>(null);
  confirmIndices = $state.raw<number[] | null>(null);
  backedUp = $state(false);
  source = $state<'created' | 'imported' | null>(null);

  get pending(): boolean {
    return !this.backedUp && this.confirmIndices !== null;
  }

  canEnter(step: OnboardingStep): boolean {
    if (step === 'wallet') return true;
    if (step === 'backup') return this.address !== null && this.pending;
    return this.address !== null && this.backedUp;
  }

  go(step: OnboardingStep): void {
    if (this.canEnter(step)) this.step = step;
  }

  created(address: string, kind: WalletKind, phrase: string[], positions: number[]): void {
    this.address = address;
    this.walletKind = kind;
    this.phrase = phrase;
    this.confirmIndices = positions;
    this.backedUp = false;
    this.source = 'created';
    this.step = 'backup';
  }

  imported(address: string, kind: WalletKind): void {
    this.address = address;
    this.walletKind = kind;
    this.phrase = null;
    this.confirmIndices = null;
    this.backedUp = true;
    this.source = 'imported';
    this.step = 'done';
  }

  confirmed(): void {
    this.phrase = null;
    this.confirmIndices = null;
    this.backedUp = true;
    this.step = 'done';
  }

  resume(status: NodeStatusRecord): void {
    this.reset();
    if (!status.wallet) return;
    this.address = status.wallet.address;
    this.walletKind = status.wallet.kind;
    if (status.backup?.confirmed) {
      this.backedUp = true;
      this.step = 'done';
    } else if (status.backup?.confirm_indices) {
      this.confirmIndices = status.backup.confirm_indices;
      this.step = 'backup';
    }
  }

  reset(): void {
    this.step = 'wallet';
    this.address = null;
    this.walletKind = null;
    this.phrase = null;
    this.confirmIndices = null;
    this.backedUp = false;
    this.source = null;
  }
}

export const onboardingStore = new OnboardingStore();

/** The inline rules of a new password and its repetition. */
export function passwordRules(password: string, password2: string) {
  return {
    /** Shown under the password once it is typed and too short. */
    short: password !== '' && password.length < 8,
    /** Shown under the repetition once it is typed and differs. */
    mismatch: password2 !== '' && password2 !== password,
    ok: password.length >= 8 && password === password2,
  };
}
