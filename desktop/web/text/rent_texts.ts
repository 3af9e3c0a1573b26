// Texts of the rent page and of the market panels. The main dictionary and the
// component dictionary take their sections from here; `rentTexts` is whole.

const plural = (count: number, one: string, many: string): string => (count === 1 ? one : many);

/** Sections `rent`, `upload`, `download` and `comp` of the main dictionary. */
export const rentPageTexts = {
  rent: {
    title: 'Rent storage',
    uploadFile: 'Upload file',
    uploadFolder: 'Upload folder',
    search: 'Search files by name',
    compensation: 'Compensation',
    empty: 'No files yet. Upload a file or folder to place your first storage order.',
    noMatch: (query: string): string => `No file name contains “${query}”.`,
    orderPlaced: (orderId: string): string => `Order #${orderId} placed. Shards are on their way to providers.`,
    cancelled: (amount: string): string => `Unmatched part cancelled. ${amount} refunded.`,
    publicDone: 'File is public. Link copied to clipboard.',
    publicNoCopy: (link: string): string =>
      `File is public, but the link could not be copied. Copy it from here: ${link}`,
    linkCopied: 'Public link copied.',
    copyFailed: (link: string): string => `Could not copy the link. Copy it from here: ${link}`,
    retrievalOpen: (n: number): string =>
      n === 1 ? '1 provider is answering a retrieval challenge' : `${n} providers are answering retrieval challenges`,
    retrievalOpenBody: 'They must put the requested bytes on-chain before the deadline or take a miss.',
    viewChallenges: 'View challenges',
  },
  upload: {
    title: 'New storage order',
    description: 'Your file is encrypted on this machine before any provider sees it.',
    reading: 'Reading the size…',
    place: 'Place order',
    priceUnit: 'ZODI / TB·30d',
    invalidPrice: 'Enter a price above zero.',
  },
  download: {
    title: 'Downloading',
    done: (path: string): string => `Saved to ${path}`,
    showFolder: 'Show in folder',
  },
  comp: {
    title: 'Compensation and refunds',
    description:
      'Penalties paid to you when a provider misses, and refunds of unused money. Everything arrives in your wallet on-chain.',
    tabsLabel: 'Compensation and refunds',
    tabs: {
      history: 'History',
      challenges: 'Retrieval challenges',
    },
    claim: 'Claim compensation',
    claimHint: 'Reports overdue proofs on your files so penalties are paid out now.',
    claimed: (reported: number, amount: string): string =>
      reported === 0
        ? 'Nothing overdue to report.'
        : `Reported ${reported} missed ${plural(reported, 'proof', 'proofs')}. ${amount} received.`,
  },
};

/** The market entries and the sub-section `book` of the component dictionary. */
export const marketTexts = {
  marketPrice: '24 h average price',
  marketLowestOffer: 'Lowest offer',
  marketFromMatches: 'Volume-weighted over 24 h of matches',
  marketFromOffers: 'No matches in the last 24 h: cheapest offer accepting orders',
  marketNone: 'No offers accepting orders yet',
  noOffers: 'No provider offers on the book.',
  noOrders: 'No orders are waiting.',
  price: 'Price / TB·30d',
  duration: 'Duration',
  offers: 'Provider offers',
  offersHint: 'Cheapest first',
  capacity: 'Free capacity',
  maxDuration: 'Max duration',
  provider: 'Provider',
  openOrders: 'Orders waiting for providers',
  openOrdersHint: 'Highest price first',
  slotsOpen: 'Open slots',
  shard: 'Shard size',
  autoMatch: 'Auto-match',
  off: 'Off',
  paused: 'paused',
  book: {
    toggle: 'Order book',
    title: 'Order book',
    refresh: 'Refresh',
    close: 'Close the order book',
    view: 'Order book view',
    ladder: 'Ladder',
    chart: 'Chart',
    openFull: 'Open the full order book',
    fullTitle: 'Full order book',
    moreOffers: 'Cheaper offers above yours are not shown',
    you: 'you',
    yourOffer: 'Your offer',
    spread: (offer: string, order: string): string => `Best offer ${offer} · best order ${order}`,
    slotsOf: (count: number, size: string): string => `${count} × ${size}`,
    takes: 'Your offer takes this order now',
    takesLegend: 'Orders your offer takes now',
    size: 'Size',
    ladderCaption: 'Provider offers above, orders waiting for providers below, by price',
    matched24h: (size: string): string => `${size} matched in the last 24 h`,
    chartEmpty: 'No order has matched yet. The chart starts with the first match.',
    chartTitle: 'Matched prices',
    chartHint: 'Price of each matched order, ZODI / TB·30d',
    chartLine: 'Matched price',
    chartAverage: '24 h average',
    chartKeys: 'Use the left and right arrow keys to read each match.',
    chartSummary: (s: {
      count: number;
      from: string;
      to: string;
      lowest: string;
      highest: string;
      last: string;
      average: string | null;
    }): string =>
      `Matched prices, ZODI / TB·30d: ${s.count} ${plural(s.count, 'match', 'matches')} from ${s.from} to ${s.to}; ` +
      `lowest ${s.lowest}, highest ${s.highest}, last ${s.last}` +
      (s.average !== null ? `; 24 h average ${s.average}.` : '.'),
    offersAccepting: 'Offers accepting',
    anyDuration: 'Any duration',
  },
};

/** Texts of the rent page's shared pieces. */
export const rentTexts = {
  status: {
    matching: 'Matching',
    waiting_capacity: 'Waiting for capacity',
    stored: 'Stored',
    at_risk: 'At risk',
    expired: 'Expired',
    cancelled: 'Cancelled',
  } as Record<string, string>,
  pending: {
    waiting: 'Waiting',
    preparing: 'Preparing',
    placing: 'Placing order',
    confirm_metamask: 'Confirm in MetaMask',
    failed: 'Failed',
    interrupted: 'Interrupted',
    preparingLabel: (name: string): string => `Preparing ${name}`,
  },
  files: {
    caption: 'Your files and storage contracts',
    columns: {
      name: 'Name',
      size: 'Size',
      created: 'Created',
      expires: 'Expires',
      paid: 'Paid / refunded',
      providers: 'Providers',
      status: 'Status',
      actions: 'Actions',
    },
    public: 'Public',
    actionName: (label: string, name: string): string => `${label}: ${name}`,
    cancelUpload: 'Cancel upload',
    retry: 'Retry',
    remove: 'Remove',
    uploadCancelled: (name: string): string =>
      `${name}: upload cancelled. Its temporary files are deleted and nothing was charged.`,
    removed: (name: string): string => `${name} removed.`,
    unseenTitle: 'Remove this upload anyway?',
    unseenConsequence:
      'MetaMask’s order transaction was never seen on-chain, so whether it can still go through cannot be known. ' +
      'If it still goes through, the order will be listed here and its unmatched part can be cancelled for a refund.',
    unseenConfirm: 'Remove anyway',
    download: 'Download',
    cancelUnmatched: 'Cancel unmatched part',
    markPublic: 'Make public',
    copyLink: 'Copy public link',
    cancelTitle: 'Cancel unmatched part?',
    cancelConfirm: 'Cancel unmatched part',
    cancelConsequence: (n: number, amount: string, m: number): string =>
      `${n} unmatched ${plural(n, 'slot', 'slots')} will be cancelled and ${amount} returns to your wallet. ` +
      `Providers can no longer match ${plural(n, 'it', 'them')}.` +
      (m > 0
        ? ` The ${m} matched ${plural(m, 'slot', 'slots')} ${plural(m, 'keeps', 'keep')} storing your file.`
        : ' Nothing of this file stays stored.'),
    publicTitle: 'Make this file public?',
    publicConsequence:
      'The file’s decryption key is published on Arbitrum. Anyone with the link can download and read it for free, and this cannot be undone.',
    publicConfirm: 'Publish key',
  },
  order: {
    files: (count: number): string => `, ${count} files`,
    price: 'Price',
    market: 'Market price',
    manual: 'Set my price',
    duration: 'Duration',
    slippage: 'Slippage',
    maxPrice: 'Max price',
    providers: 'Providers',
    rebuild: (k: number, n: number): string => `Any ${k} of ${n} ${k === 1 ? 'rebuilds' : 'rebuild'} your file`,
    shardCount: 'Number of shards',
    shardSize: 'Shard size',
    shardEach: (size: string): string => `${size} each`,
    totalShards: 'Total shard size',
    totalOf: (size: string): string => `${size} (3× your file)`,
    checks: 'Data challenge',
    checkLine: (checks: string, interval: string): string => `${checks}, every ${interval}`,
    gas: 'Network fee',
    total: 'Total locked (3× redundancy)',
    aboutPrice: 'About the price',
    aboutTotal: 'About the total',
    estimated: 'Estimated: the exact size is known once the folder is packed.',
    approx: '≈ ',
    fewOffers: (n: number): string =>
      `Fewer than ${n} offers fit this order. Set your own price, it will wait on the book.`,
    tooLarge: (shard: string, free: string): string =>
      `This file is larger than every offer's free capacity: each shard needs ${shard}, the most any offer can take is ${free}. More providers make smaller shards; otherwise the order waits until a provider has room.`,
    someOffers: (fitting: number, rest: number): string =>
      `Only ${fitting} provider offers fit. The other ${rest} shards wait for new offers; you can cancel them anytime.`,
    tips: {
      pricing:
        'Market price: Velnar uses the price that lets enough providers take your file right now. Set my price: you choose it; a lower price waits on the order book until providers accept it.',
      slippage: 'How far above the current market price you accept, in case prices move before your order is on-chain.',
      duration:
        'How long your file is kept. You pay for the whole duration now; providers are paid bit by bit while they keep proving they hold your file.',
      providers:
        'How many providers keep your file. Each one holds a different piece (shard), and any third of them can rebuild the file. More providers: safer and faster downloads. At the same price the cost is the same, but filling more providers at market price can cost more.',
      shardCount: 'Your file is split into this many shards, one per provider.',
      shardSize: 'What each provider stores for you.',
      totalShards:
        'Always 3× your file, however many providers you pick. Thanks to Reed-Solomon erasure coding, any third of the shards brings your whole file back. This is the size you pay for.',
      price:
        'Price per TB of shards per 30 days. Your cost is this price × total shard size × duration, except that each check’s payment is rounded up to a whole unit (0.000001 ZODI), at least 1. For small files “Total locked” can be twice that or more.',
      checks:
        'How often each provider must prove on-chain that it still holds your shard. A provider that misses a challenge pays you from its collateral.',
      gas: 'Paid in ETH to the Arbitrum network for the transaction, not to providers. This is an estimate.',
      total:
        'Everything you pay in ZODI. It is locked now and paid to providers after each challenge they pass; shards no provider takes are refunded.',
    },
  },
  download: {
    providers: 'Providers',
    received: (received: number, needed: number): string => `${received} of ${needed} shards needed`,
    ms: (ms: number): string => `${ms} ms`,
    states: {
      requested: 'Requested',
      delivered: 'Delivered',
      mismatch: 'Wrong data, skipped',
      timeout: 'No answer',
      cancelled: 'Not needed',
    } as Record<string, string>,
  },
  comp: {
    caption: 'Compensation and refunds',
    columns: { when: 'When', file: 'File', kind: 'Type', reason: 'Reason', amount: 'Amount' },
    slot: (slot: number): string => `slot ${slot}`,
    /** The first miss with the market's share of the collateral it takes. */
    firstMiss: (share: string): string => `First miss: ${share} collateral`,
    shareUnknown: 'part of',
    kinds: {
      second_miss: 'Second miss: all collateral',
      period_refund: 'Missed period refunded',
      unpaid_refund: 'Unpaid remainder refunded',
      retrieval_refund: 'Challenge gas refund',
      cancel_refund: 'Cancelled slots refunded',
    } as Record<string, string>,
    reasons: {
      missed_proof: 'Proof not submitted',
      invalid_proof: 'Invalid proof',
      missed_retrieval: 'Retrieval unanswered',
      retrieval_opened: 'Challenge opened',
      cancelled: 'You cancelled',
    } as Record<string, string>,
    empty: 'No compensation or refunds yet.',
  },
  challenges: {
    caption: 'Retrieval challenges',
    columns: { file: 'File', provider: 'Provider', range: 'Bytes asked', deadline: 'Deadline', status: 'Status' },
    bytes: (bytes: number): string => `${bytes} B`,
    status: {
      open: 'Waiting for answer',
      answered: 'Answered on-chain',
      missed: 'Missed: penalty paid',
    } as Record<string, string>,
    empty: 'No retrieval challenges opened.',
  },
};
