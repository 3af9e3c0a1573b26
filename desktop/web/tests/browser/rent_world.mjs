// The rent page's part of the scripted bridge stand-in: files, uploads,
// downloads, compensations, challenges and the order book. Installed after the
// base stand-in and answering the commands it does not know; `opts` picks the
// scenario (what the picker answers, whether quotes or downloads fail).
export function rentWorld(opts = {}) {
  const now = Math.floor(Date.now() / 1000);
  const day = 86_400;
  const addr = (n) => `0x${String(n).repeat(40).slice(0, 40)}`;
  const files = [
    { order_id: null, upload_id: '12', name: 'tax-return-2026.pdf', kind: 'file', size_bytes: 2_480_113, created_at: now - 60, status: 'preparing', percent: 42, error: null, price: '2575000', duration: 25920, k: 1, total_slots: 3 },
    { order_id: null, upload_id: '11', name: 'camera-roll.tar', kind: 'folder', size_bytes: 8_200_000_000, created_at: now - 3600, status: 'failed', percent: 0, error: 'Not enough ZODI for this order: it locks 12.00 ZODI and the wallet has 3.00 ZODI.', price: '2575000', duration: 25920, k: 3, total_slots: 9 },
    { order_id: '42', name: 'holiday-photos.tar', size_bytes: 1_536_000_000, created_at: now - 20 * day, expires_at: now + 70 * day, price: '2500000', duration: 25920, step: 864, checks: 30, k: 2, total_slots: 6, matched_slots: 6, open_slots: 0, paid: '1234567', refunded: '0', locked: '5000000', status: 'stored', is_public: true, public_url: 'https://velnar.example/public/42' },
    { order_id: '41', name: 'thesis-final.pdf', size_bytes: 2_480_113, created_at: now - 2 * day, expires_at: null, price: '2500000', duration: 25920, step: 864, checks: 30, k: 4, total_slots: 12, matched_slots: 3, open_slots: 9, paid: '0', refunded: '0', locked: '63880000', status: 'matching', is_public: false, public_url: null },
    { order_id: '40', name: 'backup-2025.tar', size_bytes: 40_000_000_000, created_at: now - 40 * day, expires_at: now + 50 * day, price: '2400000', duration: 25920, step: 864, checks: 30, k: 1, total_slots: 3, matched_slots: 2, open_slots: 1, paid: '9000000', refunded: '619000', locked: '619000', status: 'at_risk', is_public: false, public_url: null },
    { order_id: '39', name: 'old-notes.txt', size_bytes: 12_000, created_at: now - 400 * day, expires_at: now - 10 * day, price: '2400000', duration: 25920, step: 864, checks: 30, k: 1, total_slots: 3, matched_slots: 3, open_slots: 0, paid: '300', refunded: '0', locked: '0', status: 'expired', is_public: false, public_url: null },
  ];
  const challenges = [
    { challenge_id: '7', order_id: '40', file_name: 'backup-2025.tar', slot: 1, provider: addr(7), leaf_start: 0, leaf_count: 128, opened_at: now - 600, deadline: now + 3000, status: 'open', refund: '50000' },
    { challenge_id: '6', order_id: '40', file_name: 'backup-2025.tar', slot: 2, provider: addr(6), leaf_start: 64, leaf_count: 64, opened_at: now - 900, deadline: now + 2700, status: 'open', refund: '50000' },
    { challenge_id: '5', order_id: '42', file_name: 'holiday-photos.tar', slot: 0, provider: addr(5), leaf_start: 0, leaf_count: 32, opened_at: now - 5 * day, deadline: now - 4 * day, status: 'answered', refund: '50000' },
  ];
  const compensations = [
    { id: '0xaa-1-first_miss', kind: 'first_miss', order_id: '40', file_name: 'backup-2025.tar', slot: 1, provider: addr(7), period: 1200, reason: 'missed_proof', amount: '3190000', tx_hash: '0xaa', at: now - day },
    { id: '0xaa-2-period_refund', kind: 'period_refund', order_id: '40', file_name: 'backup-2025.tar', slot: 1, provider: addr(7), period: 1200, reason: 'missed_proof', amount: '20000', tx_hash: '0xaa', at: now - day },
    { id: '0xbb-3-cancel_refund', kind: 'cancel_refund', order_id: '38', file_name: '', slot: null, provider: null, period: null, reason: 'cancelled', amount: '619000', tx_hash: '0xbb', at: now - 3 * day },
  ];
  // Bulk rows for the benchmark: copies of the stored files under new order ids.
  for (let i = 0; i < (opts.extraFiles ?? 0); i += 1) {
    const model = files[2 + (i % 4)];
    files.push({ ...model, order_id: String(1000 + i), name: `bulk-${i}-${model.name}` });
  }
  for (let i = 0; i < (opts.extraCompensations ?? 0); i += 1) {
    compensations.push({ ...compensations[i % 3], id: `bulk-${i}` });
  }
  const offers = [];
  for (let i = 0; i < 8; i += 1) {
    offers.push({ provider: addr(i + 1), price: String(2_300_000 + i * 100_000), capacity_bytes: (i + 1) * 150_000_000_000, max_duration: i % 3 === 0 ? 8640 : 105120, tolerance_bps: 500, auto_match: i !== 0, posted_at: now - i * 100 });
  }
  const orders = [
    { order_id: '41', owner: addr('a'), price: '2500000', duration: 25920, shard_bytes: 620_032, open_slots: 9, total_slots: 12, placed_at: now - 2 * day },
    { order_id: '37', owner: addr('b'), price: '2200000', duration: 8640, shard_bytes: 50_000_000_000, open_slots: 2, total_slots: 3, placed_at: now - 3 * day },
    { order_id: '36', owner: addr('c'), price: '2000000', duration: 105120, shard_bytes: 1_000_000_000, open_slots: 4, total_slots: 6, placed_at: now - 4 * day },
  ];
  const history = [];
  for (let i = 0; i < 24; i += 1) history.push({ at: now - 3 * day + i * 10_800, price: String(2_350_000 + Math.round(Math.sin(i / 3) * 150_000) + i * 8_000) });
  const book = { offers, open_orders: orders, market_price: '2512000', market_price_source: 'matched_24h', matched_bytes_24h: 1_860_000_000_000, updated_at: now };

  const picks = {
    file: { path: '/home/me/tax-return-2026.pdf', name: 'tax-return-2026.pdf', kind: 'file', size_bytes: 10_000_000, file_count: 1 },
    folder: { path: '/home/me/camera-roll', name: 'camera-roll', kind: 'folder', size_bytes: 8_200_000_000, file_count: 1204 },
  };
  const plans = {
    '/home/me/tax-return-2026.pdf': { ...picks.file, encrypted_bytes: 10_000_212, k: 1, n: 3, shard_bytes: 10_000_256, estimated: false },
    '/home/me/camera-roll': { ...picks.folder, encrypted_bytes: 8_200_125_200, k: 1, n: 3, shard_bytes: 8_200_125_248, estimated: true },
  };

  const emit = (name, payload) => window.__velnar_emit?.(name, payload);
  const ok = (value) => Promise.resolve({ ok: value });
  const err = (message, code = 'INVALID_INPUT') => Promise.resolve({ err: { code, message } });
  window.__rentWorld = { files, emit };

  const base = window.__VELNAR_IPC__;
  window.__VELNAR_IPC__ = {
    invoke(cmd, args) {
      const req = args?.req ?? {};
      const record = () => window.__velnarCalls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
      switch (cmd) {
        case 'list_files': {
          record();
          const q = typeof req.query === 'string' ? req.query.toLowerCase() : '';
          window.__rentWorld.listedAt = performance.now();
          return ok(q ? window.__rentWorld.files.filter((f) => f.name.toLowerCase().includes(q)) : window.__rentWorld.files);
        }
        case 'list_retrieval_challenges':
          record();
          return ok(challenges);
        case 'list_compensations':
          record();
          return ok(compensations);
        case 'claim_compensation':
          record();
          return ok({ reported: 1, received: '2236000', tx_hashes: ['0xcc'] });
        case 'get_order_book':
          record();
          return ok(book);
        case 'get_price_history':
          record();
          return ok(opts.noHistory ? [] : history);
        case 'pick_upload_source':
          record();
          return ok(opts.pickNull ? null : picks[req.kind]);
        case 'inspect_upload':
          record();
          return ok(plans[req.path]);
        case 'quote_order': {
          record();
          if (req.pricing.mode === 'market' && opts.marketFails)
            return err('There are no fitting offers yet to get a market price.', 'RULE');
          const price = req.pricing.mode === 'market' ? '2575000' : req.pricing.price;
          const n = req.k * 3;
          const total = String(BigInt(price) * BigInt(req.shard_bytes) * BigInt(n) * BigInt(req.duration) * 300n / 2_592_000_000_000_000_000n + BigInt(n));
          return ok({ k: req.k, n, shard_bytes: req.shard_bytes, duration: req.duration, step: 864, checks: 30, price, per_check: '1', slot_price: '30', total_cost: total, fitting_offers: Math.min(n, 7), market_available: true, est_gas: '1234567890000' });
        }
        case 'start_upload':
          record();
          return opts.startFails ? err(opts.startFails) : ok({ ...files[0], upload_id: '13', status: 'waiting', percent: 0 });
        case 'download_file': {
          record();
          const job = 'a1b2c3d4e5f6';
          setTimeout(() => {
            emit(
              'node://download-progress',
              opts.downloadFails
                ? { job_id: job, order_id: req.order_id, shards_received: 0, shards_needed: 0, providers: [], done: true, saved_to: null, error: 'Not enough providers hold this file to rebuild it.' }
                : {
                    job_id: job,
                    order_id: req.order_id,
                    shards_received: 2,
                    shards_needed: 2,
                    providers: [
                      { provider: addr(1), slot: 0, state: 'delivered', ms: 412 },
                      { provider: addr(2), slot: 1, state: 'delivered', ms: 655 },
                      { provider: addr(3), slot: 2, state: 'mismatch', ms: 0 },
                      { provider: addr(4), slot: 3, state: 'timeout', ms: null },
                      { provider: addr(5), slot: 4, state: 'cancelled', ms: null },
                    ],
                    done: true,
                    saved_to: '/home/me/.local/share/velnar/downloads/holiday-photos.tar',
                  },
            );
          }, opts.downloadDelay ?? 300);
          return ok({ job_id: job, order_id: req.order_id });
        }
        case 'cancel_order':
          record();
          return ok({ tx_hash: '0xdd', gas_paid: '1', cancelled_slots: 9, refunded: '47910000' });
        case 'mark_public':
          record();
          return ok({ tx_hash: '0xee', gas_paid: '1', public_url: `https://velnar.example/public/${req.order_id}` });
        case 'cancel_upload':
        case 'retry_upload':
        case 'remove_upload':
          record();
          return ok(null);
        default:
          return base.invoke(cmd, args);
      }
    },
  };
}
