// The market's and the token's interface as the node relies on it: signature
// texts with their selectors, and events with the names of their indexed
// parameters (topics in order after the signature topic).
export const marketFunctions = [
  ['placeOrder(uint256,uint64,uint64,uint32,bytes32[],uint64[],bytes)', '0x93250fa7'],
  ['postOffer(uint256,uint64,uint64,uint32,bool,string)', '0x358cfd28'],
  ['withdrawOffer()', '0xaa352ca4'],
  ['matchSlot(uint64,uint32,uint256,uint64,bytes32[],bytes32[])', '0x76415711'],
  ['openPeriod(uint64)', '0xc95bc415'],
  ['submitProof(address,uint64,uint64,bytes,uint64,bytes)', '0x38356329'],
  ['settleRewards(uint64,uint64)', '0xd2d3b10d'],
  ['reportMissedProof(address,address,uint64,uint64)', '0xf4359dee'],
  ['withdrawCollateral(uint64,uint32)', '0xd16f9066'],
  ['answerRetrieval(uint64,bytes,bytes32[])', '0xe6816d33'],
  ['markPublic(uint64,bytes32)', '0xbd9f3f6e'],
  ['cancelUnmatched(uint64)', '0xfb9588f2'],
  ['openRetrieval(uint64,uint32,uint64,uint32)', '0xe26e6802'],
  ['reportMissedRetrieval(uint64)', '0x77d3317d'],
  ['genesis()', '0xa7f0b3de'],
  ['periodLen()', '0xd8901d20'],
  ['windowLen()', '0xabe11093'],
  ['stepTiming(uint64)', '0x54d3a724'],
  ['getOffer(address)', '0xeb75c410'],
  ['getOrder(uint64)', '0xcdf9d07c'],
  ['getSlot(uint64,uint32)', '0x0cf7cd7a'],
  ['proven(address,address,uint64,uint64)', '0x5d789632'],
  ['publicKey(uint64)', '0xaa10bb41'],
  ['periodSeed(uint64)', '0xeb7c4170'],
  ['rewardPool(uint64,uint64)', '0xaeaff693'],
  ['datasetSlots(address,address,uint64,uint64)', '0xf7808a31'],
  ['getChallenge(uint64)', '0x9d7db5be'],
];

// Return types of the views, word by word.
export const marketViewReturns = {
  'genesis()': ['uint64'],
  'periodLen()': ['uint64'],
  'windowLen()': ['uint64'],
  'stepTiming(uint64)': ['uint64', 'uint64', 'uint64'],
  'getOffer(address)': ['uint256', 'uint64', 'uint64', 'uint32', 'bool', 'bool', 'string'],
  'getOrder(uint64)': ['address', 'uint256', 'uint64', 'uint64', 'uint32', 'uint32', 'uint256', 'uint64', 'uint64'],
  'getSlot(uint64,uint32)': ['bytes32', 'uint64', 'address', 'uint8', 'uint256', 'uint64', 'uint64', 'uint64'],
  'proven(address,address,uint64,uint64)': ['bool'],
  'publicKey(uint64)': ['bool', 'bytes32'],
  'periodSeed(uint64)': ['bytes32'],
  'rewardPool(uint64,uint64)': ['uint256'],
  'datasetSlots(address,address,uint64,uint64)': ['uint64[]', 'uint32[]'],
  'getChallenge(uint64)': ['uint64', 'uint32', 'uint64', 'uint32', 'uint64', 'uint8'],
  'openRetrieval(uint64,uint32,uint64,uint32)': ['uint64'],
};

export const tokenFunctions = [
  ['balanceOf(address)', '0x70a08231'],
  ['allowance(address,address)', '0xdd62ed3e'],
  ['approve(address,uint256)', '0x095ea7b3'],
  ['mint(address,uint256)', '0x40c10f19'],
  ['transfer(address,uint256)', '0xa9059cbb'],
];

// [signature, positions of the indexed parameters in declaration order]
export const marketEvents = [
  ['OfferPosted(address,uint256,uint64,uint64,uint32,bool,string)', [0]],
  ['OfferWithdrawn(address)', [0]],
  ['OrderPlaced(uint64,address,uint256,uint64,uint64,uint64,uint64,uint32,uint32,bytes)', [0, 1]],
  ['SlotMatched(uint64,uint32,address,uint256,uint64)', [0, 2]],
  ['OrderCancelled(uint64,address,uint32,uint256)', [0, 1]],
  ['PeriodOpened(uint64,bytes32)', [0]],
  ['ProofAccepted(address,address,uint64,uint64)', [0, 1, 2]],
  ['ReceiptAccepted(address,address,uint64,uint64,uint64)', [0, 1, 2]],
  ['Slashed(uint64,uint32,address,address,uint64,uint8,uint8,uint256,uint256)', [0, 2, 3]],
  ['RewardsSettled(uint64,uint64,uint256,uint32)', [0, 1]],
  ['RetrievalOpened(uint64,uint64,address,uint32,uint64,uint32,uint64,uint256)', [0, 1, 2]],
  ['RetrievalAnswered(uint64,bytes)', [0]],
  ['MarkedPublic(uint64,bytes32)', [0]],
  ['CollateralWithdrawn(uint64,uint32,address,uint256,uint256)', [0, 2]],
  ['PaymentReleased(uint64,uint32,address,uint64,uint256,uint8)', [0, 2]],
];

export const tokenEvents = [['Transfer(address,address,uint256)', [0, 1]]];

export const errorNames = [
  'AlreadyInitialized', 'InvalidParams', 'Unauthorized', 'Overflow', 'TransferFailed', 'NoOffer',
  'OrderNotFound', 'SlotNotFound', 'NothingToCancel', 'SlotNotOpen', 'OfferNotAutoMatch', 'PriceOutOfRange',
  'PeriodsTooLong', 'InsufficientCapacity', 'InsufficientCollateral', 'AlreadyHoldsSlot', 'BadRefBlock',
  'InvalidFirstProof', 'NotInWindow', 'WindowNotClosed', 'SeedNotSet', 'AlreadyProven', 'AlreadyReported',
  'EmptyDataset', 'InvalidProof', 'TooEarly', 'AlreadySettled', 'SlotNotMatched', 'RetrievalCooldown',
  'ChallengeNotFound', 'ChallengeNotOpen', 'DeadlinePassed', 'DeadlineNotReached', 'InvalidRetrievalAnswer',
  'NotSettled', 'AlreadyPublic',
];
