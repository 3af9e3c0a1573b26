// The whole life of an order on a fresh chain: offers, placement, matching with
// first proofs, periods, proofs with speed receipts, misses and slashing,
// settlement, retrieval challenges, public marking, cancellation and withdrawal.
// Every log the market emits on the way is checked against the interface table.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startDevnet } from './fixture.mjs';
import { decode, keccak, encodeCall, concatHex, strip0x } from '../lib/abi.mjs';
import { marketEvents, marketViewReturns as R } from './interface_table.mjs';
import { Tree, leavesOf, firstProofIndices, datasetCommitment, publicValues, randomBytes } from './merkle.mjs';

const eventBySig = new Map(marketEvents.map(([sig, indexed]) => [keccak(sig), { sig, indexed }]));
const eventTypes = (sig) => sig.slice(sig.indexOf('(') + 1, -1).split(',');

/// Splits a market log into its named fields, checking topics and data layout.
function readLog(log) {
  const ev = eventBySig.get(log.topics[0]);
  assert.ok(ev, `unknown market log topic ${log.topics[0]}`);
  const types = eventTypes(ev.sig);
  assert.equal(log.topics.length, 1 + ev.indexed.length, `topic count of ${ev.sig}`);
  const dataTypes = types.filter((_, i) => !ev.indexed.includes(i));
  const dataValues = decode(dataTypes, log.data);
  const values = [];
  let d = 0;
  let t = 1;
  types.forEach((type, i) => {
    if (ev.indexed.includes(i)) values.push(decode([type], log.topics[t++])[0]);
    else values.push(dataValues[d++]);
  });
  return { name: ev.sig.slice(0, ev.sig.indexOf('(')), values };
}

const seen = new Set();
function logsOf(dn, receipt) {
  return receipt.logs
    .filter((l) => l.address.toLowerCase() === dn.market)
    .map((l) => {
      const r = readLog(l);
      seen.add(r.name);
      return r;
    });
}
function only(dn, receipt, name) {
  const found = logsOf(dn, receipt).filter((l) => l.name === name);
  assert.equal(found.length, 1, `one ${name} log`);
  return found[0].values;
}

const kPrice = 270_000_000_000_000_000n; // pays 1000 per check for 160 bytes over 60 s
const kShardBytes = 160; // five leaves
const kDuration = 10;

test('full market cycle', async (t) => {
  const dn = await startDevnet(t);
  const [, renter, host1, host2, host3] = dn.accounts;
  const market = dn.market;
  const approve = (who) => dn.send(who, 'approve(address,uint256)', [market, (1n << 256n) - 1n], dn.token);
  for (const who of [renter, host1, host2, host3]) await approve(who);

  const code = await dn.rpc.call('eth_getCode', [market, 'latest']);
  assert.ok(strip0x(code).length / 2 <= 24576, 'deployed market fits the code size limit');
  const [periodLen] = await dn.view('periodLen()', [], R['periodLen()']);
  const [windowLen] = await dn.view('windowLen()', [], R['windowLen()']);
  const [genesis] = await dn.view('genesis()', [], R['genesis()']);
  assert.equal(periodLen, 60n);
  assert.equal(windowLen, 30n);
  assert.equal(Number(genesis), dn.d.genesis);
  assert.deepEqual(await dn.view('stepTiming(uint64)', [1], R['stepTiming(uint64)']), [30n, 180n, 180n]);

  // Start at the beginning of a period, so that the next one is a minute away.
  const now = (await dn.latestBlock()).timestamp;
  await dn.mineAt(dn.periodStart(Math.floor((now - dn.d.genesis) / dn.d.periodLen) + 1) + 1);

  // ---- offers
  const endpoint = 'peer:' + 'a'.repeat(40);
  const offer = (who, price, tol = 0, auto = true) =>
    dn.send(who, 'postOffer(uint256,uint64,uint64,uint32,bool,string)', [price, 1n << 30n, 1000, tol, auto, endpoint]);
  let v = only(dn, await offer(host1, kPrice), 'OfferPosted');
  assert.deepEqual(v, [host1, kPrice, 1n << 30n, 1000n, 0n, true, endpoint]);
  await offer(host2, kPrice + 100n, 1000); // asks more, tolerates 10 %
  await offer(host3, kPrice * 2n); // asks twice the price, no tolerance
  assert.deepEqual(await dn.view('getOffer(address)', [host1], R['getOffer(address)']), [
    kPrice, 1n << 30n, 1000n, 0n, true, true, endpoint,
  ]);
  v = only(dn, await dn.send(host3, 'withdrawOffer()'), 'OfferWithdrawn');
  assert.deepEqual(v, [host3]);
  assert.equal((await dn.view('getOffer(address)', [host3], R['getOffer(address)']))[5], false);
  assert.equal(await dn.revertName(host3, 'withdrawOffer()'), 'NoOffer');
  await offer(host3, kPrice * 2n);

  // ---- order
  const shards = [1, 2, 3].map((s) => new Tree(leavesOf(randomBytes(kShardBytes, s))));
  const roots = shards.map((s) => s.root);
  const manifest = '0x' + 'ab'.repeat(70);
  const placeArgs = [kPrice, kDuration, kShardBytes, 1, roots, [5, 5, 5], manifest];
  const placeSig = 'placeOrder(uint256,uint64,uint64,uint32,bytes32[],uint64[],bytes)';
  assert.equal(await dn.revertName(renter, placeSig, [kPrice, kDuration, kShardBytes, 1, roots.slice(0, 2), [5, 5], manifest]), 'InvalidParams');
  assert.equal(await dn.revertName(renter, placeSig, [kPrice, kDuration, kShardBytes, 1, roots, [5, 6, 5], manifest]), 'InvalidParams');
  const poor = '0x000000000000000000000000000000000000dead';
  await dn.rpc.call('anvil_impersonateAccount', [poor]);
  await dn.rpc.call('anvil_setBalance', [poor, '0xde0b6b3a7640000']);
  assert.equal(await dn.revertName(poor, placeSig, placeArgs), 'TransferFailed', 'no tokens, no order');

  const renterBefore = await dn.balance(renter);
  const placed = await dn.send(renter, placeSig, placeArgs);
  v = only(dn, placed, 'OrderPlaced');
  const orderId = v[0];
  assert.deepEqual(v, [orderId, renter, kPrice, 10n, 1n, 10n, 160n, 1n, 3n, manifest]);
  assert.equal(renterBefore - (await dn.balance(renter)), 30_000n, 'escrow of per check × checks × n');
  assert.deepEqual(await dn.view('getOrder(uint64)', [orderId], R['getOrder(uint64)']), [
    renter, kPrice, 10n, 160n, 1n, 3n, 1000n, 1n, 10n,
  ]);
  assert.equal(await dn.revertName(renter, 'getOrder(uint64)', [999]), 'OrderNotFound');
  assert.equal(await dn.revertName(renter, 'getSlot(uint64,uint32)', [orderId, 3]), 'SlotNotFound');
  assert.deepEqual(await dn.view('getSlot(uint64,uint32)', [orderId, 2], R['getSlot(uint64,uint32)']), [
    roots[2], 5n, '0x' + '00'.repeat(20), 0n, 0n, 0n, 0n, 0n,
  ]);

  // ---- matching with the first proof
  const matchSig = 'matchSlot(uint64,uint32,uint256,uint64,bytes32[],bytes32[])';
  const matchArgs = async (slot, { collateral = 10_000n, tamper = false, block } = {}) => {
    const head = block ?? (await dn.latestBlock());
    const idx = firstProofIndices(head.hash, Number(orderId), slot, 5);
    const mp = shards[slot].multiproof(idx);
    const leaves = tamper ? [keccak(mp.leaves[0]), ...mp.leaves.slice(1)] : mp.leaves;
    return [orderId, slot, collateral, head.number, leaves, mp.proof];
  };
  assert.equal(await dn.revertName(host1, matchSig, await matchArgs(0, { tamper: true })), 'InvalidFirstProof');
  const wrongSlot = await matchArgs(0);
  wrongSlot[1] = 1; // the proof of shard 0 against the root of shard 1
  assert.equal(await dn.revertName(host1, matchSig, wrongSlot), 'InvalidFirstProof');
  assert.equal(await dn.revertName(host1, matchSig, await matchArgs(0, { collateral: 9_999n })), 'InsufficientCollateral');
  assert.equal(await dn.revertName(host3, matchSig, await matchArgs(0)), 'PriceOutOfRange');
  assert.equal(await dn.revertName(dn.accounts[5], matchSig, await matchArgs(0)), 'NoOffer');
  const future = await matchArgs(0);
  future[3] += 5;
  assert.equal(await dn.revertName(host1, matchSig, future), 'BadRefBlock');

  v = only(dn, await dn.send(host1, matchSig, await matchArgs(0)), 'SlotMatched');
  const first = v[4];
  assert.deepEqual(v, [orderId, 0n, host1, 10_000n, first]);
  const slot0 = await dn.view('getSlot(uint64,uint32)', [orderId, 0], R['getSlot(uint64,uint32)']);
  assert.deepEqual(slot0, [roots[0], 5n, host1, 1n, 10_000n, first, 0n, 0n]);
  assert.equal(await dn.revertName(host1, matchSig, await matchArgs(1)), 'AlreadyHoldsSlot');
  assert.equal(await dn.revertName(host2, matchSig, await matchArgs(0)), 'SlotNotOpen');
  // host2's higher ask is within its 10 % tolerance.
  assert.equal(only(dn, await dn.send(host2, matchSig, await matchArgs(1)), 'SlotMatched')[4], first);

  // ---- cancel what is left unmatched
  assert.equal(await dn.revertName(host1, 'cancelUnmatched(uint64)', [orderId]), 'Unauthorized');
  v = only(dn, await dn.send(renter, 'cancelUnmatched(uint64)', [orderId]), 'OrderCancelled');
  assert.deepEqual(v, [orderId, renter, 1n, 10_000n]);
  assert.equal((await dn.view('getSlot(uint64,uint32)', [orderId, 2], R['getSlot(uint64,uint32)']))[3], 3n);
  assert.equal(await dn.revertName(renter, 'cancelUnmatched(uint64)', [orderId]), 'NothingToCancel');

  // ---- the first check period
  const P = Number(first);
  const submitSig = 'submitProof(address,uint64,uint64,bytes,uint64,bytes)';
  const datasetSig = 'datasetSlots(address,address,uint64,uint64)';
  const mockProof = async (slots, period) => {
    const [seed] = await dn.view('periodSeed(uint64)', [period], R['periodSeed(uint64)']);
    const pv = publicValues(seed, datasetCommitment(slots.map((s) => ({ root: roots[s], leafCount: 5 }))));
    return keccak(pv);
  };
  assert.equal(await dn.revertName(host1, 'openPeriod(uint64)', [P]), 'TooEarly');
  await dn.mineAt(dn.periodStart(P) + 1);
  assert.equal(await dn.revertName(host1, submitSig, [renter, P, 1, '0x' + '00'.repeat(32), 0, '0x']), 'SeedNotSet');
  v = only(dn, await dn.send(host1, 'openPeriod(uint64)', [P]), 'PeriodOpened');
  const [seedP] = await dn.view('periodSeed(uint64)', [P], R['periodSeed(uint64)']);
  assert.deepEqual(v, [BigInt(P), seedP]);
  assert.notEqual(seedP, '0x' + '00'.repeat(32));
  assert.deepEqual(await dn.view(datasetSig, [renter, host1, P, 1], R[datasetSig]), [[orderId], [0n]]);
  assert.deepEqual(await dn.view(datasetSig, [renter, host1, P, 2], R[datasetSig]), [[], []]);
  assert.deepEqual(await dn.view(datasetSig, [host2, host1, P, 1], R[datasetSig]), [[], []]);

  const badProof = keccak(publicValues(seedP, datasetCommitment([{ root: roots[1], leafCount: 5 }])));
  assert.equal(await dn.revertName(host1, submitSig, [renter, P, 1, badProof, 0, '0x']), 'InvalidProof');
  assert.equal(await dn.revertName(host3, submitSig, [renter, P, 1, badProof, 0, '0x']), 'EmptyDataset');
  const host1Before = await dn.balance(host1);
  let r = await dn.send(host1, submitSig, [renter, P, 1, await mockProof([0], P), 0, '0x']);
  assert.deepEqual(only(dn, r, 'ProofAccepted'), [renter, host1, BigInt(P), 1n]);
  assert.deepEqual(only(dn, r, 'PaymentReleased'), [orderId, 0n, host1, BigInt(P), 900n, 0n]);
  assert.equal((await dn.balance(host1)) - host1Before, 900n);
  assert.deepEqual(await dn.view('proven(address,address,uint64,uint64)', [renter, host1, P, 1], ['bool']), [true]);
  assert.deepEqual(await dn.view('rewardPool(uint64,uint64)', [orderId, 0], ['uint256']), [100n]);
  assert.equal(await dn.revertName(host1, submitSig, [renter, P, 1, await mockProof([0], P), 0, '0x']), 'AlreadyProven');

  // host2 stays silent: its miss can be reported once the window has closed.
  const reportSig = 'reportMissedProof(address,address,uint64,uint64)';
  assert.equal(await dn.revertName(renter, reportSig, [renter, host2, P, 1]), 'WindowNotClosed');
  await dn.mineAt(dn.periodStart(P) + 30);
  assert.equal(await dn.revertName(host2, submitSig, [renter, P, 1, await mockProof([1], P), 0, '0x']), 'NotInWindow');
  assert.equal(await dn.revertName(renter, reportSig, [renter, host1, P, 1]), 'AlreadyProven');
  const renterBeforeSlash = await dn.balance(renter);
  v = only(dn, await dn.send(renter, reportSig, [renter, host2, P, 1]), 'Slashed');
  assert.deepEqual(v, [orderId, 1n, host2, renter, BigInt(P), 1n, 0n, 5_000n, 1_000n]);
  assert.equal((await dn.balance(renter)) - renterBeforeSlash, 6_000n);
  assert.equal(await dn.revertName(renter, reportSig, [renter, host2, P, 1]), 'AlreadyReported');
  const slot1 = await dn.view('getSlot(uint64,uint32)', [orderId, 1], R['getSlot(uint64,uint32)']);
  assert.deepEqual([slot1[3], slot1[4], slot1[7]], [1n, 5_000n, BigInt(P)]);

  // ---- the next period: a proof carrying the renter's speed receipt for P
  const Q = P + 1;
  await dn.mineAt(dn.periodStart(Q) + 2);
  await dn.send(host2, 'openPeriod(uint64)', [Q]);
  await dn.send(host2, 'openPeriod(uint64)', [Q]); // opening twice is harmless
  const typed = {
    types: {
      EIP712Domain: [
        { name: 'name', type: 'string' }, { name: 'version', type: 'string' },
        { name: 'chainId', type: 'uint256' }, { name: 'verifyingContract', type: 'address' },
      ],
      SpeedReceipt: [
        { name: 'owner', type: 'address' }, { name: 'provider', type: 'address' },
        { name: 'period', type: 'uint64' }, { name: 'step', type: 'uint64' }, { name: 'points', type: 'uint64' },
      ],
    },
    primaryType: 'SpeedReceipt',
    domain: { name: 'Velnar', version: '1', chainId: 412346, verifyingContract: market },
    message: { owner: renter, provider: host1, period: P, step: 1, points: 5 },
  };
  const signature = await dn.rpc.call('eth_signTypedData_v4', [renter, typed]);
  const forged = await dn.rpc.call('eth_signTypedData_v4', [host2, typed]);
  // A receipt that the owner did not sign is not credited; the proof still counts.
  const [host2ProofQ] = [await mockProof([1], Q)];
  r = await dn.send(host2, submitSig, [renter, Q, 1, host2ProofQ, 5, forged]);
  assert.equal(logsOf(dn, r).filter((l) => l.name === 'ReceiptAccepted').length, 0);
  assert.equal(only(dn, r, 'ProofAccepted')[1], host2);
  r = await dn.send(host1, submitSig, [renter, Q, 1, await mockProof([0], Q), 5, signature]);
  assert.deepEqual(only(dn, r, 'ReceiptAccepted'), [renter, host1, BigInt(P), 1n, 5n]);
  assert.deepEqual(await dn.view('creditedPoints(address,address,uint64,uint64)', [renter, host1, P, 1], ['uint64']), [5n]);

  // ---- settling check 0: only host1 proved it
  const settleSig = 'settleRewards(uint64,uint64)';
  assert.equal(await dn.revertName(host1, settleSig, [orderId, 0]), 'TooEarly');
  await dn.mineAt(dn.periodStart(Q) + 30);
  assert.equal(await dn.revertName(host1, settleSig, [orderId, 10]), 'InvalidParams');
  r = await dn.send(host1, settleSig, [orderId, 0]);
  assert.deepEqual(only(dn, r, 'RewardsSettled'), [orderId, 0n, 100n, 1n]);
  assert.deepEqual(only(dn, r, 'PaymentReleased'), [orderId, 0n, host1, BigInt(P), 100n, 1n]);
  assert.deepEqual(await dn.view('rewardPool(uint64,uint64)', [orderId, 0], ['uint256']), [0n]);
  assert.equal(await dn.revertName(host1, settleSig, [orderId, 0]), 'AlreadySettled');

  // ---- retrieval challenge answered with a multiproof
  const openSig = 'openRetrieval(uint64,uint32,uint64,uint32)';
  assert.equal(await dn.revertName(host1, openSig, [orderId, 0, 1, 3]), 'Unauthorized');
  assert.equal(await dn.revertName(renter, openSig, [orderId, 0, 3, 3]), 'InvalidParams');
  assert.equal(await dn.revertName(renter, openSig, [orderId, 2, 0, 1]), 'SlotNotMatched');
  const [simulated] = await dn.view(openSig, [orderId, 0, 1, 3], R[openSig], { from: renter });
  r = await dn.send(renter, openSig, [orderId, 0, 1, 3]);
  const head = await dn.latestBlock();
  v = only(dn, r, 'RetrievalOpened');
  assert.deepEqual(v, [simulated, orderId, host1, 0n, 1n, 3n, BigInt(head.timestamp + 180), 1_000n]);
  const ch1 = simulated;
  assert.deepEqual(await dn.view('getChallenge(uint64)', [ch1], R['getChallenge(uint64)']), [
    orderId, 0n, 1n, 3n, BigInt(head.timestamp + 180), 0n,
  ]);
  assert.equal((await dn.view('getChallenge(uint64)', [77], R['getChallenge(uint64)']))[4], 0n);
  assert.equal(await dn.revertName(renter, openSig, [orderId, 0, 0, 1]), 'RetrievalCooldown');

  const answerSig = 'answerRetrieval(uint64,bytes,bytes32[])';
  const mp = shards[0].multiproof([1, 2, 3]);
  const data = concatHex(...mp.leaves);
  assert.equal(await dn.revertName(host2, answerSig, [ch1, data, mp.proof]), 'Unauthorized');
  assert.equal(await dn.revertName(host1, answerSig, [ch1, concatHex(...shards[0].multiproof([0, 1, 2]).leaves), mp.proof]), 'InvalidRetrievalAnswer');
  assert.equal(await dn.revertName(host1, answerSig, [ch1, data.slice(0, -2), mp.proof]), 'InvalidRetrievalAnswer');
  assert.equal(await dn.revertName(host1, answerSig, [ch1, data, mp.proof.slice(1)]), 'InvalidRetrievalAnswer');
  assert.equal(await dn.revertName(host1, answerSig, [999, data, mp.proof]), 'ChallengeNotFound');
  assert.deepEqual(only(dn, await dn.send(host1, answerSig, [ch1, data, mp.proof]), 'RetrievalAnswered'), [ch1, data]);
  assert.equal((await dn.view('getChallenge(uint64)', [ch1], R['getChallenge(uint64)']))[5], 1n);
  assert.equal(await dn.revertName(host1, answerSig, [ch1, data, mp.proof]), 'ChallengeNotOpen');

  // ---- retrieval challenge missed: host2's second miss terminates its slot
  r = await dn.send(renter, openSig, [orderId, 1, 0, 2]);
  const ch2 = only(dn, r, 'RetrievalOpened')[0];
  const reportRetrievalSig = 'reportMissedRetrieval(uint64)';
  assert.equal(await dn.revertName(renter, reportRetrievalSig, [ch2]), 'DeadlineNotReached');
  const deadline = Number((await dn.view('getChallenge(uint64)', [ch2], R['getChallenge(uint64)']))[4]);
  await dn.mineAt(deadline);
  const late = shards[1].multiproof([0, 1]);
  assert.equal(await dn.revertName(host2, answerSig, [ch2, concatHex(...late.leaves), late.proof]), 'DeadlinePassed');
  r = await dn.send(renter, reportRetrievalSig, [ch2]);
  v = only(dn, r, 'Slashed');
  const nowPeriod = BigInt(Math.floor((deadline + 1 - dn.d.genesis) / 60));
  assert.deepEqual(v.slice(0, 7), [orderId, 1n, host2, renter, v[4], 2n, 1n]);
  assert.ok(v[4] >= nowPeriod - 1n && v[4] <= nowPeriod);
  assert.equal(v[7], 5_000n, 'the rest of the collateral');
  assert.equal(v[8], 10_000n - 1_000n - 1_000n, 'the unpaid escrow: less the first miss refund and the paid check');
  assert.equal((await dn.view('getSlot(uint64,uint32)', [orderId, 1], R['getSlot(uint64,uint32)']))[3], 2n);
  assert.equal((await dn.view('getChallenge(uint64)', [ch2], R['getChallenge(uint64)']))[5], 2n);
  assert.equal(await dn.revertName(renter, reportRetrievalSig, [ch2]), 'ChallengeNotOpen');

  // ---- public marking
  const fileKey = keccak('file key');
  assert.equal(await dn.revertName(host1, 'markPublic(uint64,bytes32)', [orderId, fileKey]), 'Unauthorized');
  assert.deepEqual(await dn.view('publicKey(uint64)', [orderId], R['publicKey(uint64)']), [false, '0x' + '00'.repeat(32)]);
  v = only(dn, await dn.send(renter, 'markPublic(uint64,bytes32)', [orderId, fileKey]), 'MarkedPublic');
  assert.deepEqual(v, [orderId, fileKey]);
  assert.deepEqual(await dn.view('publicKey(uint64)', [orderId], R['publicKey(uint64)']), [true, fileKey]);
  assert.equal(await dn.revertName(renter, 'markPublic(uint64,bytes32)', [orderId, fileKey]), 'AlreadyPublic');

  // ---- collateral after the last check
  const withdrawSig = 'withdrawCollateral(uint64,uint32)';
  assert.equal(await dn.revertName(host1, withdrawSig, [orderId, 0]), 'TooEarly');
  assert.equal(await dn.revertName(host2, withdrawSig, [orderId, 0]), 'Unauthorized');
  assert.equal(await dn.revertName(host2, withdrawSig, [orderId, 1]), 'SlotNotMatched');
  await dn.mineAt(dn.periodStart(P + 9) + 30);
  const host1BeforeWithdraw = await dn.balance(host1);
  v = only(dn, await dn.send(host1, withdrawSig, [orderId, 0]), 'CollateralWithdrawn');
  assert.deepEqual(v, [orderId, 0n, host1, 10_000n, 8_000n]);
  assert.equal((await dn.balance(host1)) - host1BeforeWithdraw, 10_000n);
  assert.equal((await dn.view('getSlot(uint64,uint32)', [orderId, 0], R['getSlot(uint64,uint32)']))[3], 4n);

  // Check 1 was proven by both hosts without points: the pool is shared evenly.
  r = await dn.send(host2, settleSig, [orderId, 1]);
  assert.deepEqual(only(dn, r, 'RewardsSettled'), [orderId, 1n, 200n, 2n]);
  assert.equal(logsOf(dn, r).filter((l) => l.name === 'PaymentReleased').length, 2);
  // Nothing is left in the market: every token went to a host or back to the renter.
  assert.equal(await dn.balance(market), 0n);

  const all = marketEvents.map(([sig]) => sig.slice(0, sig.indexOf('(')));
  assert.deepEqual(all.filter((n) => !seen.has(n)), [], 'every market event was emitted and checked');
});

test('a slot matched in a later period moves the order settlement', async (t) => {
  const dn = await startDevnet(t);
  const [, renter, host1, host2] = dn.accounts;
  for (const who of [renter, host1, host2]) {
    await dn.send(who, 'approve(address,uint256)', [dn.market, (1n << 256n) - 1n], dn.token);
    if (who !== renter) {
      await dn.send(who, 'postOffer(uint256,uint64,uint64,uint32,bool,string)', [kPrice, 1n << 30n, 1000, 0, true, 'x']);
    }
  }
  const shards = [7, 8, 9].map((s) => new Tree(leavesOf(randomBytes(kShardBytes, s))));
  const placed = await dn.send(renter, 'placeOrder(uint256,uint64,uint64,uint32,bytes32[],uint64[],bytes)', [
    kPrice, kDuration, kShardBytes, 1, shards.map((s) => s.root), [5, 5, 5], '0x',
  ]);
  const orderId = BigInt(placed.logs.find((l) => l.address.toLowerCase() === dn.market).topics[1]);
  const match = async (who, slot) => {
    const head = await dn.latestBlock();
    const mp = shards[slot].multiproof(firstProofIndices(head.hash, Number(orderId), slot, 5));
    const r = await dn.send(who, 'matchSlot(uint64,uint32,uint256,uint64,bytes32[],bytes32[])', [
      orderId, slot, 10_000n, head.number, mp.leaves, mp.proof,
    ]);
    return decode(['uint32', 'uint256', 'uint64'], r.logs[r.logs.length - 1].data)[2];
  };
  const first1 = Number(await match(host1, 0));
  await dn.mineAt(dn.periodStart(first1 + 2));
  const first2 = Number(await match(host2, 1));
  assert.equal(first2, first1 + 3);
  assert.equal(await dn.revertName(host1, 'openPeriod(uint64)', [first1 + 5]), 'TooEarly');
  // With host1 alone check 0 could be settled by now; host2's later first period moves it.
  assert.ok((await dn.latestBlock()).timestamp >= dn.periodStart(first1 + 1) + 30);
  assert.equal(await dn.revertName(host1, 'settleRewards(uint64,uint64)', [orderId, 0]), 'TooEarly');
  await dn.mineAt(dn.periodStart(first2 + 1) + 20);
  assert.equal(await dn.revertName(host1, 'settleRewards(uint64,uint64)', [orderId, 0]), 'TooEarly');
  await dn.mineAt(dn.periodStart(first2 + 1) + 30);
  // Nobody proved check 0: settling an empty pool succeeds once, then refuses.
  await dn.send(host1, 'settleRewards(uint64,uint64)', [orderId, 0]);
  assert.equal(await dn.revertName(host1, 'settleRewards(uint64,uint64)', [orderId, 0]), 'AlreadySettled');
});

test('orders and matches outside what the offer or the arithmetic allows are refused', async (t) => {
  const dn = await startDevnet(t);
  const [, renter, small, short] = dn.accounts;
  const offerSig = 'postOffer(uint256,uint64,uint64,uint32,bool,string)';
  const placeSig = 'placeOrder(uint256,uint64,uint64,uint32,bytes32[],uint64[],bytes)';
  for (const who of [renter, small, short]) {
    await dn.send(who, 'approve(address,uint256)', [dn.market, (1n << 256n) - 1n], dn.token);
  }
  assert.equal(await dn.revertName(small, offerSig, [kPrice, 0, 1000, 0, true, 'x']), 'InvalidParams');
  assert.equal(await dn.revertName(small, offerSig, [1n << 128n, 1000, 1000, 0, true, 'x']), 'Overflow');
  await dn.send(small, offerSig, [kPrice, 100, 1000, 0, true, 'x']); // 100 bytes: less than a shard
  await dn.send(short, offerSig, [kPrice, 1n << 30n, 5, 0, true, 'x']); // at most 5 periods

  const shards = [4, 5, 6].map((s) => new Tree(leavesOf(randomBytes(kShardBytes, s))));
  const roots = shards.map((s) => s.root);
  const args = (price, duration = kDuration) => [price, duration, kShardBytes, 1, roots, [5, 5, 5], '0x'];
  assert.equal(await dn.revertName(renter, placeSig, args(1n << 128n)), 'Overflow');
  // price × bytes × seconds beyond 128 bits
  assert.equal(await dn.revertName(renter, placeSig, args((1n << 128n) - 1n)), 'Overflow');
  assert.equal(await dn.revertName(renter, placeSig, args(kPrice, 0)), 'InvalidParams');
  const r = await dn.send(renter, placeSig, args(kPrice));
  const orderId = BigInt(r.logs.find((l) => l.address.toLowerCase() === dn.market).topics[1]);

  const good = dn.accounts[4];
  await dn.send(good, 'approve(address,uint256)', [dn.market, (1n << 256n) - 1n], dn.token);
  await dn.send(good, offerSig, [kPrice, 1n << 30n, 1000, 0, true, 'x']);
  const head = await dn.latestBlock();
  const mp = shards[0].multiproof(firstProofIndices(head.hash, Number(orderId), 0, 5));
  const matchSig = 'matchSlot(uint64,uint32,uint256,uint64,bytes32[],bytes32[])';
  const matchArgs = [orderId, 0, 10_000n, head.number, mp.leaves, mp.proof];
  assert.equal(await dn.revertName(small, matchSig, matchArgs), 'InsufficientCapacity');
  assert.equal(await dn.revertName(short, matchSig, matchArgs), 'PeriodsTooLong');
  assert.equal(await dn.revertName(short, matchSig, [orderId, 3, ...matchArgs.slice(2)]), 'SlotNotFound');
  assert.equal(await dn.revertName(short, matchSig, [77, ...matchArgs.slice(1)]), 'OrderNotFound');
  // A reference block older than 256 blocks no longer has a hash.
  await dn.rpc.call('anvil_mine', ['0xff']); // the next block is 256 blocks after the reference
  assert.equal(await dn.revertName(good, matchSig, matchArgs), null, 'still within 256 blocks');
  await dn.rpc.call('anvil_mine', ['0x1']);
  assert.equal(await dn.revertName(good, matchSig, matchArgs), 'BadRefBlock');
});
