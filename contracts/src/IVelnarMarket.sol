// SPDX-License-Identifier: MIT
pragma solidity 0.8.30;

/// Storage market as the node sees it: offers, orders of n = 3k shard slots,
/// check periods with seeded proofs, reward pools, slashing and retrieval challenges.
interface IVelnarMarket {
    // ---- events ----
    event OfferPosted(
        address indexed provider,
        uint256 price,
        uint64 capacityBytes,
        uint64 maxDuration,
        uint32 toleranceBps,
        bool autoMatch,
        string endpoint
    );
    event OfferWithdrawn(address indexed provider);
    event OrderPlaced(
        uint64 indexed orderId,
        address indexed owner,
        uint256 price,
        uint64 duration,
        uint64 step,
        uint64 checks,
        uint64 shardBytes,
        uint32 k,
        uint32 n,
        bytes manifest
    );
    event SlotMatched(
        uint64 indexed orderId, uint32 slot, address indexed provider, uint256 collateral, uint64 firstPeriod
    );
    event OrderCancelled(uint64 indexed orderId, address indexed owner, uint32 slots, uint256 refund);
    event PeriodOpened(uint64 indexed period, bytes32 seed);
    event ProofAccepted(address indexed owner, address indexed provider, uint64 indexed period, uint64 step);
    event ReceiptAccepted(
        address indexed owner, address indexed provider, uint64 indexed period, uint64 step, uint64 points
    );
    event Slashed(
        uint64 indexed orderId,
        uint32 slot,
        address indexed provider,
        address indexed owner,
        uint64 period,
        uint8 missNumber,
        uint8 cause,
        uint256 amountToOwner,
        uint256 refundToOwner
    );
    event RewardsSettled(uint64 indexed orderId, uint64 indexed check, uint256 pool, uint32 winners);
    event RetrievalOpened(
        uint64 indexed challengeId,
        uint64 indexed orderId,
        address indexed provider,
        uint32 slot,
        uint64 leafStart,
        uint32 leafCount,
        uint64 deadline,
        uint256 refund
    );
    event RetrievalAnswered(uint64 indexed challengeId, bytes data);
    event MarkedPublic(uint64 indexed orderId, bytes32 fileKey);
    event CollateralWithdrawn(
        uint64 indexed orderId, uint32 slot, address indexed provider, uint256 collateral, uint256 unpaid
    );
    event PaymentReleased(
        uint64 indexed orderId, uint32 slot, address indexed provider, uint64 period, uint256 amount, uint8 kind
    );

    // ---- errors ----
    error AlreadyInitialized();
    error InvalidParams();
    error Unauthorized();
    error Overflow();
    error TransferFailed();
    error NoOffer();
    error OrderNotFound();
    error SlotNotFound();
    error NothingToCancel();
    error SlotNotOpen();
    error OfferNotAutoMatch();
    error PriceOutOfRange();
    error PeriodsTooLong();
    error InsufficientCapacity();
    error InsufficientCollateral();
    error AlreadyHoldsSlot();
    error BadRefBlock();
    error InvalidFirstProof();
    error NotInWindow();
    error WindowNotClosed();
    error SeedNotSet();
    error AlreadyProven();
    error AlreadyReported();
    error EmptyDataset();
    error InvalidProof();
    error TooEarly();
    error AlreadySettled();
    error SlotNotMatched();
    error RetrievalCooldown();
    error ChallengeNotFound();
    error ChallengeNotOpen();
    error DeadlinePassed();
    error DeadlineNotReached();
    error InvalidRetrievalAnswer();
    error NotSettled();
    error AlreadyPublic();

    // ---- transactions ----
    function placeOrder(
        uint256 price,
        uint64 duration,
        uint64 shardBytes,
        uint32 k,
        bytes32[] calldata roots,
        uint64[] calldata leafCounts,
        bytes calldata manifest
    ) external returns (uint64 orderId);

    function postOffer(
        uint256 price,
        uint64 capacityBytes,
        uint64 maxDuration,
        uint32 toleranceBps,
        bool autoMatch,
        string calldata endpoint
    ) external;

    function withdrawOffer() external;

    function matchSlot(
        uint64 orderId,
        uint32 slot,
        uint256 collateral,
        uint64 blockNumber,
        bytes32[] calldata leaves,
        bytes32[] calldata proof
    ) external;

    function openPeriod(uint64 period) external;

    function submitProof(
        address owner,
        uint64 period,
        uint64 step,
        bytes calldata proof,
        uint64 receiptPoints,
        bytes calldata receiptSignature
    ) external;

    function settleRewards(uint64 orderId, uint64 check) external;

    function reportMissedProof(address owner, address provider, uint64 period, uint64 step) external;

    function withdrawCollateral(uint64 orderId, uint32 slot) external;

    function answerRetrieval(uint64 challengeId, bytes calldata data, bytes32[] calldata proof) external;

    function markPublic(uint64 orderId, bytes32 key) external;

    function cancelUnmatched(uint64 orderId) external;

    function openRetrieval(uint64 orderId, uint32 slot, uint64 leafStart, uint32 leafCount)
        external
        returns (uint64 challengeId);

    function reportMissedRetrieval(uint64 challengeId) external;

    // ---- views ----
    function genesis() external view returns (uint64);

    function periodLen() external view returns (uint64);

    function windowLen() external view returns (uint64);

    function stepTiming(uint64 step)
        external
        view
        returns (uint64 first, uint64 retrievalDeadline, uint64 retrievalCooldown);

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
        );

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
        );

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
        );

    function proven(address owner, address provider, uint64 period, uint64 step) external view returns (bool);

    function publicKey(uint64 orderId) external view returns (bool isPublic, bytes32 key);

    function periodSeed(uint64 period) external view returns (bytes32);

    function rewardPool(uint64 orderId, uint64 check) external view returns (uint256);

    function datasetSlots(address owner, address provider, uint64 period, uint64 step)
        external
        view
        returns (uint64[] memory orderIds, uint32[] memory slots);

    function getChallenge(uint64 challengeId)
        external
        view
        returns (uint64 orderId, uint32 slot, uint64 leafStart, uint32 leafCount, uint64 deadline, uint8 status);
}
