// SPDX-License-Identifier: MIT
pragma solidity 0.8.30;

import {IVelnarMarket} from "./IVelnarMarket.sol";
import {IProofVerifier} from "./IProofVerifier.sol";
import {DIzav} from "./DIzav.sol";
import {Multiproof} from "./Multiproof.sol";

/// Development storage market. Time runs in base periods of `periodLen` seconds
/// from `genesis`; an order of `duration` periods is checked every `step` periods
/// (`checks` times). A proven check pays `perCheck` per slot: 90 % to the host at
/// once, 10 % into the check's reward pool, shared by speed-receipt points when
/// the check is settled. Missed checks and unanswered retrieval challenges slash
/// the host's collateral: half and the check's payment on the first miss, the
/// rest and all unpaid escrow on the second, which terminates the slot.
contract VelnarMarket is IVelnarMarket {
    uint8 internal constant kOpen = 0;
    uint8 internal constant kMatched = 1;
    uint8 internal constant kTerminated = 2;
    uint8 internal constant kCancelled = 3;
    uint8 internal constant kWithdrawn = 4;

    uint8 internal constant kChallengeOpen = 0;
    uint8 internal constant kChallengeAnswered = 1;
    uint8 internal constant kChallengeMissed = 2;

    uint8 internal constant kCauseProof = 0;
    uint8 internal constant kCauseRetrieval = 1;
    uint8 internal constant kPayStorage = 0;
    uint8 internal constant kPaySpeed = 1;

    uint256 internal constant kBps = 10_000;
    uint256 internal constant kRewardShareBps = 1_000;
    uint256 internal constant kPaymentDivisor = 2_592_000_000_000_000_000;
    uint256 internal constant kLongestStepSeconds = 259_200;
    uint256 internal constant kLongestWindow = 3_600;
    uint256 internal constant kMinRetrievalDeadline = 180;
    uint256 internal constant kMaxRetrievalDeadline = 1_800;
    uint256 internal constant kMaxRetrievalLeaves = 64;
    uint256 internal constant kSampleDraws = 8;

    bytes32 internal constant kDomainTypeHash =
        keccak256("EIP712Domain(string name,string version,uint256 chainId,address verifyingContract)");
    bytes32 internal constant kReceiptTypeHash =
        keccak256("SpeedReceipt(address owner,address provider,uint64 period,uint64 step,uint64 points)");
    bytes32 internal constant kDomainNameHash = keccak256("Velnar");
    bytes32 internal constant kDomainVersionHash = keccak256("1");

    struct Offer {
        uint256 price;
        uint64 capacityBytes;
        uint64 maxDuration;
        uint64 usedBytes;
        uint32 toleranceBps;
        bool autoMatch;
        bool active;
        string endpoint;
    }

    struct Order {
        address owner;
        uint32 k;
        uint32 n;
        bool isPublic;
        uint64 duration;
        uint64 shardBytes;
        uint64 step;
        uint64 checks;
        uint64 latestFirst;
        uint256 price;
        uint256 perCheck;
        bytes32 fileKey;
    }

    struct Slot {
        bytes32 root;
        uint64 leafCount;
        address provider;
        uint8 status;
        uint8 misses;
        uint64 firstPeriod;
        uint64 lastProofPeriod;
        uint64 lastMissPeriod;
        uint256 collateral;
        uint256 escrow;
    }

    struct Challenge {
        uint64 orderId;
        uint32 slot;
        uint64 leafStart;
        uint32 leafCount;
        uint64 deadline;
        uint8 status;
    }

    struct SlotRef {
        uint64 orderId;
        uint32 slot;
    }

    DIzav public immutable token;
    IProofVerifier public immutable verifier;
    uint64 public immutable genesis;
    uint64 public immutable periodLen;
    uint64 public immutable windowLen;

    uint64 public orderCount;
    uint64 public challengeCount;

    mapping(address => Offer) internal offers_;
    mapping(uint64 => Order) internal orders_;
    mapping(uint64 => mapping(uint32 => Slot)) internal slots_;
    mapping(uint64 => mapping(address => bool)) internal holds_;
    mapping(address => SlotRef[]) internal providerSlots_;
    mapping(uint64 => bytes32) internal seeds_;
    mapping(bytes32 => bool) internal proven_;
    mapping(bytes32 => bool) internal reported_;
    mapping(bytes32 => uint64) internal points_;
    mapping(uint64 => mapping(uint64 => uint256)) internal pools_;
    mapping(uint64 => mapping(uint64 => bool)) internal settled_;
    mapping(uint64 => Challenge) internal challenges_;
    mapping(bytes32 => uint256) internal lastRetrieval_;

    constructor(DIzav token_, IProofVerifier verifier_, uint64 periodLen_, uint64 windowLen_) {
        if (address(token_) == address(0) || address(verifier_) == address(0) || periodLen_ == 0) {
            revert InvalidParams();
        }
        token = token_;
        verifier = verifier_;
        genesis = uint64(block.timestamp);
        periodLen = periodLen_;
        windowLen = windowLen_;
    }

    // ---------------------------------------------------------------- offers

    function postOffer(
        uint256 price,
        uint64 capacityBytes,
        uint64 maxDuration,
        uint32 toleranceBps,
        bool autoMatch,
        string calldata endpoint
    ) external {
        if (capacityBytes == 0 || maxDuration == 0) {
            revert InvalidParams();
        }
        if (price > type(uint128).max) {
            revert Overflow();
        }
        Offer storage o = offers_[msg.sender];
        o.price = price;
        o.capacityBytes = capacityBytes;
        o.maxDuration = maxDuration;
        o.toleranceBps = toleranceBps;
        o.autoMatch = autoMatch;
        o.active = true;
        o.endpoint = endpoint;
        emit OfferPosted(msg.sender, price, capacityBytes, maxDuration, toleranceBps, autoMatch, endpoint);
    }

    function withdrawOffer() external {
        Offer storage o = offers_[msg.sender];
        if (!o.active) {
            revert NoOffer();
        }
        o.active = false;
        emit OfferWithdrawn(msg.sender);
    }

    // ---------------------------------------------------------------- orders

    function placeOrder(
        uint256 price,
        uint64 duration,
        uint64 shardBytes,
        uint32 k,
        bytes32[] calldata roots,
        uint64[] calldata leafCounts,
        bytes calldata manifest
    ) external returns (uint64 orderId) {
        if (k == 0 || k > type(uint32).max / 3 || duration == 0 || shardBytes == 0) {
            revert InvalidParams();
        }
        uint32 n = k * 3;
        if (roots.length != n || leafCounts.length != n) {
            revert InvalidParams();
        }
        if (price > type(uint128).max) {
            revert Overflow();
        }
        orderId = ++orderCount;
        Order storage o = orders_[orderId];
        o.owner = msg.sender;
        o.k = k;
        o.n = n;
        o.duration = duration;
        o.shardBytes = shardBytes;
        o.price = price;
        uint64 step = checkStep(duration);
        o.step = step;
        o.checks = uint64((uint256(duration) + step - 1) / step);
        o.perCheck = perPeriodPayment(price, shardBytes, uint256(step) * periodLen);
        uint256 slotPrice = o.perCheck * o.checks;
        _createSlots(orderId, shardBytes, slotPrice, roots, leafCounts);
        _pull(msg.sender, slotPrice * n);
        _emitPlaced(orderId, o, manifest);
    }

    function _emitPlaced(uint64 orderId, Order storage o, bytes calldata manifest) internal {
        emit OrderPlaced(orderId, o.owner, o.price, o.duration, o.step, o.checks, o.shardBytes, o.k, o.n, manifest);
    }

    function _createSlots(
        uint64 orderId,
        uint64 shardBytes,
        uint256 slotPrice,
        bytes32[] calldata roots,
        uint64[] calldata leafCounts
    ) internal {
        uint256 maxLeaves = (uint256(shardBytes) + 31) / 32;
        for (uint256 i = 0; i < roots.length; ++i) {
            uint64 lc = leafCounts[i];
            if (lc == 0 || lc > maxLeaves) {
                revert InvalidParams();
            }
            Slot storage s = slots_[orderId][uint32(i)];
            s.root = roots[i];
            s.leafCount = lc;
            s.escrow = slotPrice;
        }
    }

    function cancelUnmatched(uint64 orderId) external {
        Order storage o = _order(orderId);
        if (msg.sender != o.owner) {
            revert Unauthorized();
        }
        uint32 count = 0;
        uint256 refund = 0;
        for (uint32 i = 0; i < o.n; ++i) {
            Slot storage s = slots_[orderId][i];
            if (s.status == kOpen) {
                s.status = kCancelled;
                refund += s.escrow;
                s.escrow = 0;
                ++count;
            }
        }
        if (count == 0) {
            revert NothingToCancel();
        }
        _push(o.owner, refund);
        emit OrderCancelled(orderId, o.owner, count, refund);
    }

    function markPublic(uint64 orderId, bytes32 key) external {
        Order storage o = _order(orderId);
        if (msg.sender != o.owner) {
            revert Unauthorized();
        }
        if (o.isPublic) {
            revert AlreadyPublic();
        }
        o.isPublic = true;
        o.fileKey = key;
        emit MarkedPublic(orderId, key);
    }

    // ---------------------------------------------------------------- matching

    function matchSlot(
        uint64 orderId,
        uint32 slot,
        uint256 collateral,
        uint64 blockNumber,
        bytes32[] calldata leaves,
        bytes32[] calldata proof
    ) external {
        Order storage o = _order(orderId);
        Slot storage s = _slot(o, orderId, slot);
        if (s.status != kOpen) {
            revert SlotNotOpen();
        }
        Offer storage offer = offers_[msg.sender];
        if (!offer.active) {
            revert NoOffer();
        }
        if (holds_[orderId][msg.sender]) {
            revert AlreadyHoldsSlot();
        }
        if (!priceAcceptable(o.price, offer.price, offer.toleranceBps)) {
            revert PriceOutOfRange();
        }
        if (o.duration > offer.maxDuration) {
            revert PeriodsTooLong();
        }
        if (uint256(offer.usedBytes) + o.shardBytes > offer.capacityBytes) {
            revert InsufficientCapacity();
        }
        if (collateral < o.perCheck * o.checks) {
            revert InsufficientCollateral();
        }
        _checkFirstProof(s, orderId, slot, blockNumber, leaves, proof);

        _pull(msg.sender, collateral);
        uint64 first = currentPeriod() + 1;
        s.provider = msg.sender;
        s.status = kMatched;
        s.collateral = collateral;
        s.firstPeriod = first;
        holds_[orderId][msg.sender] = true;
        providerSlots_[msg.sender].push(SlotRef(orderId, slot));
        offer.usedBytes += o.shardBytes;
        if (first > o.latestFirst) {
            o.latestFirst = first;
        }
        emit SlotMatched(orderId, slot, msg.sender, collateral, first);
    }

    function _checkFirstProof(
        Slot storage s,
        uint64 orderId,
        uint32 slot,
        uint64 blockNumber,
        bytes32[] calldata leaves,
        bytes32[] calldata proof
    ) internal view {
        if (blockNumber >= block.number || block.number - blockNumber > 256) {
            revert BadRefBlock();
        }
        bytes32 seed = blockhash(blockNumber);
        if (seed == bytes32(0)) {
            revert BadRefBlock();
        }
        uint64[] memory indices = firstProofIndices(seed, orderId, slot, s.leafCount);
        if (!Multiproof.verify(s.root, s.leafCount, indices, leaves, proof)) {
            revert InvalidFirstProof();
        }
    }

    // ---------------------------------------------------------------- periods and proofs

    function openPeriod(uint64 period) external {
        if (periodStart(period) > block.timestamp) {
            revert TooEarly();
        }
        if (seeds_[period] != bytes32(0)) {
            return;
        }
        bytes32 seed = keccak256(abi.encodePacked(blockhash(block.number - 1), block.prevrandao, period));
        if (seed == bytes32(0)) {
            seed = bytes32(uint256(1));
        }
        seeds_[period] = seed;
        emit PeriodOpened(period, seed);
    }

    function submitProof(
        address owner,
        uint64 period,
        uint64 step,
        bytes calldata proof,
        uint64 receiptPoints,
        bytes calldata receiptSignature
    ) external {
        if (step == 0) {
            revert InvalidParams();
        }
        bytes32 key = checkKey(owner, msg.sender, period, step);
        if (proven_[key]) {
            revert AlreadyProven();
        }
        bytes32 seed = seeds_[period];
        if (seed == bytes32(0)) {
            revert SeedNotSet();
        }
        uint256 start = periodStart(period);
        if (block.timestamp < start || block.timestamp >= start + proofWindow(step)) {
            revert NotInWindow();
        }
        SlotRef[] memory refs = _dataset(owner, msg.sender, period, step);
        if (refs.length == 0) {
            revert EmptyDataset();
        }
        bytes memory publicValues = abi.encodePacked(seed, datasetCommitment(refs), uint256(16));
        if (!verifier.verify(publicValues, proof)) {
            revert InvalidProof();
        }
        proven_[key] = true;
        for (uint256 i = 0; i < refs.length; ++i) {
            _payCheck(refs[i], period);
        }
        if (receiptSignature.length != 0 && period >= step) {
            _acceptReceipt(owner, period - step, step, receiptPoints, receiptSignature);
        }
        emit ProofAccepted(owner, msg.sender, period, step);
    }

    function _payCheck(SlotRef memory ref, uint64 period) internal {
        Order storage o = orders_[ref.orderId];
        Slot storage s = slots_[ref.orderId][ref.slot];
        s.lastProofPeriod = period;
        uint256 amount = o.perCheck < s.escrow ? o.perCheck : s.escrow;
        if (amount == 0) {
            return;
        }
        s.escrow -= amount;
        uint256 toPool = amount * kRewardShareBps / kBps;
        uint256 toHost = amount - toPool;
        uint64 check = (period - s.firstPeriod) / o.step;
        pools_[ref.orderId][check] += toPool;
        _push(s.provider, toHost);
        emit PaymentReleased(ref.orderId, ref.slot, s.provider, period, toHost, kPayStorage);
    }

    /// A receipt whose signature does not recover to the owner is not credited;
    /// the proof it came with still counts.
    function _acceptReceipt(address owner, uint64 period, uint64 step, uint64 points, bytes calldata signature)
        internal
    {
        bytes32 digest = receiptDigest(owner, msg.sender, period, step, points);
        if (_recover(digest, signature) != owner || owner == address(0)) {
            return;
        }
        bytes32 key = checkKey(owner, msg.sender, period, step);
        if (points > points_[key]) {
            points_[key] = points;
        }
        emit ReceiptAccepted(owner, msg.sender, period, step, points);
    }

    function reportMissedProof(address owner, address provider, uint64 period, uint64 step) external {
        if (step == 0) {
            revert InvalidParams();
        }
        bytes32 key = checkKey(owner, provider, period, step);
        if (proven_[key]) {
            revert AlreadyProven();
        }
        if (reported_[key]) {
            revert AlreadyReported();
        }
        if (block.timestamp < periodStart(period) + proofWindow(step)) {
            revert WindowNotClosed();
        }
        SlotRef[] memory refs = _dataset(owner, provider, period, step);
        if (refs.length == 0) {
            revert EmptyDataset();
        }
        reported_[key] = true;
        for (uint256 i = 0; i < refs.length; ++i) {
            _miss(refs[i].orderId, refs[i].slot, period, kCauseProof);
        }
    }

    function _miss(uint64 orderId, uint32 slot, uint64 period, uint8 cause) internal {
        Order storage o = orders_[orderId];
        Slot storage s = slots_[orderId][slot];
        s.misses += 1;
        s.lastMissPeriod = period;
        uint256 amount;
        uint256 refund;
        if (s.misses == 1) {
            amount = s.collateral / 2;
            refund = o.perCheck < s.escrow ? o.perCheck : s.escrow;
        } else {
            amount = s.collateral;
            refund = s.escrow;
            s.status = kTerminated;
            offers_[s.provider].usedBytes -= o.shardBytes;
        }
        s.collateral -= amount;
        s.escrow -= refund;
        _push(o.owner, amount + refund);
        emit Slashed(orderId, slot, s.provider, o.owner, period, s.misses, cause, amount, refund);
    }

    // ---------------------------------------------------------------- rewards and collateral

    function settleRewards(uint64 orderId, uint64 check) external {
        Order storage o = _order(orderId);
        if (check >= o.checks) {
            revert InvalidParams();
        }
        uint256 end = periodStart(uint256(o.latestFirst) + (uint256(check) + 1) * o.step) + proofWindow(o.step);
        if (o.latestFirst == 0 || block.timestamp < end) {
            revert TooEarly();
        }
        uint256 pool = pools_[orderId][check];
        if (pool == 0 && settled_[orderId][check]) {
            revert AlreadySettled();
        }
        pools_[orderId][check] = 0;
        settled_[orderId][check] = true;
        uint32 winners = _distribute(o, orderId, check, pool);
        emit RewardsSettled(orderId, check, pool, winners);
    }

    function _distribute(Order storage o, uint64 orderId, uint64 check, uint256 pool)
        internal
        returns (uint32 winners)
    {
        (uint256[] memory pts, uint256 total, uint32 count) = _tally(o, orderId, check);
        winners = count;
        uint256 paid = 0;
        if (winners != 0 && pool != 0) {
            for (uint256 i = 0; i < pts.length; ++i) {
                // pts[i] holds the points plus one for a winner, 0 for everyone else.
                if (pts[i] == 0) {
                    continue;
                }
                uint256 share = total == 0 ? pool / winners : pool * (pts[i] - 1) / total;
                paid += _paySpeed(o, orderId, uint32(i), check, share);
            }
        }
        // No winner, or rounding dust: back to the data owner.
        _push(o.owner, pool - paid);
    }

    function _tally(Order storage o, uint64 orderId, uint64 check)
        internal
        view
        returns (uint256[] memory pts, uint256 total, uint32 winners)
    {
        pts = new uint256[](o.n);
        for (uint256 i = 0; i < pts.length; ++i) {
            Slot storage s = slots_[orderId][uint32(i)];
            if (s.provider == address(0)) {
                continue;
            }
            bytes32 key = checkKey(o.owner, s.provider, _checkPeriod(o, s, check), o.step);
            if (!proven_[key]) {
                continue;
            }
            uint256 p = points_[key];
            pts[i] = p + 1;
            total += p;
            ++winners;
        }
    }

    function _paySpeed(Order storage o, uint64 orderId, uint32 slot, uint64 check, uint256 share)
        internal
        returns (uint256)
    {
        if (share == 0) {
            return 0;
        }
        Slot storage s = slots_[orderId][slot];
        _push(s.provider, share);
        emit PaymentReleased(orderId, slot, s.provider, _checkPeriod(o, s, check), share, kPaySpeed);
        return share;
    }

    function _checkPeriod(Order storage o, Slot storage s, uint64 check) internal view returns (uint64) {
        return uint64(uint256(s.firstPeriod) + uint256(check) * o.step);
    }

    function withdrawCollateral(uint64 orderId, uint32 slot) external {
        Order storage o = _order(orderId);
        Slot storage s = _slot(o, orderId, slot);
        if (msg.sender != s.provider) {
            revert Unauthorized();
        }
        if (s.status != kMatched) {
            revert SlotNotMatched();
        }
        uint256 lastCheck = uint256(s.firstPeriod) + (uint256(o.checks) - 1) * o.step;
        if (block.timestamp < periodStart(lastCheck) + proofWindow(o.step)) {
            revert TooEarly();
        }
        uint256 collateral = s.collateral;
        uint256 unpaid = s.escrow;
        s.collateral = 0;
        s.escrow = 0;
        s.status = kWithdrawn;
        offers_[msg.sender].usedBytes -= o.shardBytes;
        _push(msg.sender, collateral);
        _push(o.owner, unpaid);
        emit CollateralWithdrawn(orderId, slot, msg.sender, collateral, unpaid);
    }

    // ---------------------------------------------------------------- retrieval challenges

    function openRetrieval(uint64 orderId, uint32 slot, uint64 leafStart, uint32 leafCount)
        external
        returns (uint64 challengeId)
    {
        Order storage o = _order(orderId);
        Slot storage s = _slot(o, orderId, slot);
        if (msg.sender != o.owner) {
            revert Unauthorized();
        }
        if (s.status != kMatched) {
            revert SlotNotMatched();
        }
        if (leafCount == 0 || leafCount > kMaxRetrievalLeaves || uint256(leafStart) + leafCount > s.leafCount) {
            revert InvalidParams();
        }
        uint256 wait = retrievalDeadline(o.step);
        bytes32 pair = keccak256(abi.encode(o.owner, s.provider));
        uint256 last = lastRetrieval_[pair];
        if (last != 0 && block.timestamp < last + wait) {
            revert RetrievalCooldown();
        }
        lastRetrieval_[pair] = block.timestamp;
        challengeId = ++challengeCount;
        uint64 deadline = uint64(block.timestamp + wait);
        challenges_[challengeId] = Challenge(orderId, slot, leafStart, leafCount, deadline, kChallengeOpen);
        uint256 refund = o.perCheck < s.escrow ? o.perCheck : s.escrow;
        emit RetrievalOpened(challengeId, orderId, s.provider, slot, leafStart, leafCount, deadline, refund);
    }

    function answerRetrieval(uint64 challengeId, bytes calldata data, bytes32[] calldata proof) external {
        Challenge storage c = challenges_[challengeId];
        if (c.deadline == 0) {
            revert ChallengeNotFound();
        }
        if (c.status != kChallengeOpen) {
            revert ChallengeNotOpen();
        }
        Slot storage s = slots_[c.orderId][c.slot];
        if (msg.sender != s.provider) {
            revert Unauthorized();
        }
        if (block.timestamp >= c.deadline) {
            revert DeadlinePassed();
        }
        uint256 count = c.leafCount;
        if (data.length != count * 32) {
            revert InvalidRetrievalAnswer();
        }
        uint64[] memory indices = new uint64[](count);
        bytes32[] memory leaves = new bytes32[](count);
        for (uint256 i = 0; i < count; ++i) {
            indices[i] = c.leafStart + uint64(i);
            leaves[i] = bytes32(data[i * 32:(i + 1) * 32]);
        }
        if (!Multiproof.verify(s.root, s.leafCount, indices, leaves, proof)) {
            revert InvalidRetrievalAnswer();
        }
        c.status = kChallengeAnswered;
        emit RetrievalAnswered(challengeId, data);
    }

    function reportMissedRetrieval(uint64 challengeId) external {
        Challenge storage c = challenges_[challengeId];
        if (c.deadline == 0) {
            revert ChallengeNotFound();
        }
        if (c.status != kChallengeOpen) {
            revert ChallengeNotOpen();
        }
        if (block.timestamp < c.deadline) {
            revert DeadlineNotReached();
        }
        c.status = kChallengeMissed;
        if (slots_[c.orderId][c.slot].status == kMatched) {
            _miss(c.orderId, c.slot, currentPeriod(), kCauseRetrieval);
        }
    }

    // ---------------------------------------------------------------- views

    function stepTiming(uint64 step)
        external
        view
        returns (uint64 first, uint64 retrievalDeadline_, uint64 retrievalCooldown)
    {
        uint64 s = step == 0 ? 1 : step;
        first = uint64(proofWindow(s));
        retrievalDeadline_ = uint64(retrievalDeadline(s));
        retrievalCooldown = retrievalDeadline_;
    }

    function getOffer(address provider)
        external
        view
        returns (
            uint256 price,
            uint64 capacityBytes,
            uint64 maxDuration,
            uint32 toleranceBps,
            bool autoMatch,
            bool active,
            string memory endpoint
        )
    {
        Offer storage o = offers_[provider];
        return (o.price, o.capacityBytes, o.maxDuration, o.toleranceBps, o.autoMatch, o.active, o.endpoint);
    }

    function getOrder(uint64 orderId)
        external
        view
        returns (
            address owner,
            uint256 price,
            uint64 duration,
            uint64 shardBytes,
            uint32 k,
            uint32 n,
            uint256 perCheck,
            uint64 step,
            uint64 checks
        )
    {
        Order storage o = _order(orderId);
        return (o.owner, o.price, o.duration, o.shardBytes, o.k, o.n, o.perCheck, o.step, o.checks);
    }

    function getSlot(uint64 orderId, uint32 slot)
        external
        view
        returns (
            bytes32 root,
            uint64 leafCount,
            address provider,
            uint8 status,
            uint256 collateral,
            uint64 firstPeriod,
            uint64 lastProofPeriod,
            uint64 lastMissPeriod
        )
    {
        Slot storage s = _slot(_order(orderId), orderId, slot);
        return (
            s.root, s.leafCount, s.provider, s.status, s.collateral, s.firstPeriod, s.lastProofPeriod, s.lastMissPeriod
        );
    }

    function proven(address owner, address provider, uint64 period, uint64 step) external view returns (bool) {
        return proven_[checkKey(owner, provider, period, step)];
    }

    function publicKey(uint64 orderId) external view returns (bool isPublic, bytes32 key) {
        Order storage o = orders_[orderId];
        return (o.isPublic, o.fileKey);
    }

    function periodSeed(uint64 period) external view returns (bytes32) {
        return seeds_[period];
    }

    function rewardPool(uint64 orderId, uint64 check) external view returns (uint256) {
        return pools_[orderId][check];
    }

    function datasetSlots(address owner, address provider, uint64 period, uint64 step)
        external
        view
        returns (uint64[] memory orderIds, uint32[] memory slots)
    {
        SlotRef[] memory refs = _dataset(owner, provider, period, step);
        orderIds = new uint64[](refs.length);
        slots = new uint32[](refs.length);
        for (uint256 i = 0; i < refs.length; ++i) {
            orderIds[i] = refs[i].orderId;
            slots[i] = refs[i].slot;
        }
    }

    function getChallenge(uint64 challengeId)
        external
        view
        returns (uint64 orderId, uint32 slot, uint64 leafStart, uint32 leafCount, uint64 deadline, uint8 status)
    {
        Challenge storage c = challenges_[challengeId];
        return (c.orderId, c.slot, c.leafStart, c.leafCount, c.deadline, c.status);
    }

    /// Points of the speed receipt credited to (owner, provider, period, step).
    function creditedPoints(address owner, address provider, uint64 period, uint64 step)
        external
        view
        returns (uint64)
    {
        return points_[checkKey(owner, provider, period, step)];
    }

    function domainSeparator() public view returns (bytes32) {
        return keccak256(abi.encode(kDomainTypeHash, kDomainNameHash, kDomainVersionHash, block.chainid, address(this)));
    }

    function receiptDigest(address owner, address provider, uint64 period, uint64 step, uint64 points)
        public
        view
        returns (bytes32)
    {
        bytes32 structHash = keccak256(abi.encode(kReceiptTypeHash, owner, provider, period, step, points));
        return keccak256(abi.encodePacked(bytes2(0x1901), domainSeparator(), structHash));
    }

    function currentPeriod() public view returns (uint64) {
        return uint64((block.timestamp - genesis) / periodLen);
    }

    // ---------------------------------------------------------------- arithmetic shared with the node

    /// max(1, min(duration / 10, 259200 / periodLen)).
    function checkStep(uint64 duration) public view returns (uint64) {
        uint256 byShare = duration / 10;
        uint256 byTime = kLongestStepSeconds / periodLen;
        uint256 step = byShare < byTime ? byShare : byTime;
        return step == 0 ? 1 : uint64(step);
    }

    /// max(windowLen, min(3600, step * periodLen / 72)).
    function proofWindow(uint64 step) public view returns (uint256) {
        uint256 w = uint256(step) * periodLen / 72;
        if (w > kLongestWindow) {
            w = kLongestWindow;
        }
        return w < windowLen ? windowLen : w;
    }

    /// step * periodLen / 144, within 180 to 1800 seconds.
    function retrievalDeadline(uint64 step) public view returns (uint256) {
        uint256 t = uint256(step) * periodLen / 144;
        if (t < kMinRetrievalDeadline) {
            return kMinRetrievalDeadline;
        }
        return t > kMaxRetrievalDeadline ? kMaxRetrievalDeadline : t;
    }

    /// ceil(price * bytes * seconds / 2.592e18), at least 1; the product must fit 128 bits.
    function perPeriodPayment(uint256 price, uint256 bytes_, uint256 seconds_) public pure returns (uint256) {
        uint256 v = price * bytes_;
        if (v > type(uint128).max) {
            revert Overflow();
        }
        v *= seconds_;
        if (v > type(uint128).max) {
            revert Overflow();
        }
        uint256 pay = (v + kPaymentDivisor - 1) / kPaymentDivisor;
        return pay == 0 ? 1 : pay;
    }

    /// price * 10000 >= ask * (10000 - min(tolerance, 10000)), products saturating.
    function priceAcceptable(uint256 price, uint256 ask, uint32 toleranceBps) public pure returns (bool) {
        uint256 tol = toleranceBps > kBps ? kBps : toleranceBps;
        return _satMul(price, kBps) >= _satMul(ask, kBps - tol);
    }

    function firstProofIndices(bytes32 seed, uint64 orderId, uint32 slot, uint64 leafCount)
        public
        pure
        returns (uint64[] memory indices)
    {
        uint256 m = leafCount == 0 ? 1 : leafCount;
        uint64[] memory found = new uint64[](kSampleDraws);
        uint256 count = 0;
        for (uint32 c = 0; c < kSampleDraws; ++c) {
            uint64 v = uint64(uint256(keccak256(abi.encodePacked(seed, orderId, slot, c))) % m);
            uint256 pos = 0;
            while (pos < count && found[pos] < v) {
                ++pos;
            }
            if (pos < count && found[pos] == v) {
                continue;
            }
            for (uint256 j = count; j > pos; --j) {
                found[j] = found[j - 1];
            }
            found[pos] = v;
            ++count;
        }
        assembly {
            mstore(found, count)
        }
        return found;
    }

    function datasetCommitment(SlotRef[] memory refs) internal view returns (bytes32) {
        bytes memory packed = new bytes(0);
        for (uint256 i = 0; i < refs.length; ++i) {
            Slot storage s = slots_[refs[i].orderId][refs[i].slot];
            packed = abi.encodePacked(packed, s.root, s.leafCount);
        }
        return keccak256(packed);
    }

    // ---------------------------------------------------------------- internals

    function periodStart(uint256 period) internal view returns (uint256) {
        return uint256(genesis) + period * periodLen;
    }

    function checkKey(address owner, address provider, uint64 period, uint64 step) internal pure returns (bytes32) {
        return keccak256(abi.encode(owner, provider, period, step));
    }

    /// The slots that `provider` holds for `owner` with a check of `step` at `period`,
    /// in the order the provider matched them.
    function _dataset(address owner, address provider, uint64 period, uint64 step)
        internal
        view
        returns (SlotRef[] memory refs)
    {
        if (step == 0) {
            return new SlotRef[](0);
        }
        SlotRef[] storage all = providerSlots_[provider];
        refs = new SlotRef[](all.length);
        uint256 count = 0;
        for (uint256 i = 0; i < all.length; ++i) {
            SlotRef memory ref = all[i];
            Order storage o = orders_[ref.orderId];
            if (o.owner != owner || o.step != step) {
                continue;
            }
            Slot storage s = slots_[ref.orderId][ref.slot];
            if (s.status != kMatched || s.provider != provider || period < s.firstPeriod) {
                continue;
            }
            uint64 since = period - s.firstPeriod;
            if (since % step != 0 || since / step >= o.checks) {
                continue;
            }
            refs[count++] = ref;
        }
        assembly {
            mstore(refs, count)
        }
    }

    function _order(uint64 orderId) internal view returns (Order storage o) {
        o = orders_[orderId];
        if (o.owner == address(0)) {
            revert OrderNotFound();
        }
    }

    function _slot(Order storage o, uint64 orderId, uint32 slot) internal view returns (Slot storage) {
        if (slot >= o.n) {
            revert SlotNotFound();
        }
        return slots_[orderId][slot];
    }

    function _pull(address from, uint256 amount) internal {
        if (amount == 0) {
            return;
        }
        (bool ok, bytes memory ret) =
            address(token).call(abi.encodeCall(DIzav.transferFrom, (from, address(this), amount)));
        if (!ok || (ret.length != 0 && !abi.decode(ret, (bool)))) {
            revert TransferFailed();
        }
    }

    function _push(address to, uint256 amount) internal {
        if (amount == 0) {
            return;
        }
        (bool ok, bytes memory ret) = address(token).call(abi.encodeCall(DIzav.transfer, (to, amount)));
        if (!ok || (ret.length != 0 && !abi.decode(ret, (bool)))) {
            revert TransferFailed();
        }
    }

    function _recover(bytes32 digest, bytes calldata signature) internal pure returns (address) {
        if (signature.length != 65) {
            return address(0);
        }
        bytes32 r = bytes32(signature[0:32]);
        bytes32 s = bytes32(signature[32:64]);
        uint8 v = uint8(signature[64]);
        if (v < 27) {
            v += 27;
        }
        // Upper half of the curve order: malleable duplicates are refused.
        if (uint256(s) > 0x7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF5D576E7357A4501DDFE92F46681B20A0 || (v != 27 && v != 28)) {
            return address(0);
        }
        return ecrecover(digest, v, r, s);
    }

    function _satMul(uint256 a, uint256 b) internal pure returns (uint256) {
        if (a == 0) {
            return 0;
        }
        unchecked {
            uint256 c = a * b;
            return c / a == b ? c : type(uint256).max;
        }
    }
}
