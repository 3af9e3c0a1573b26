// SPDX-License-Identifier: MIT
pragma solidity 0.8.30;

import {Multiproof} from "Multiproof.sol";

/// Exposes the market's multiproof verifier to the tests.
contract MultiproofHarness {
    function verify(
        bytes32 root,
        uint64 leafCount,
        uint64[] calldata indices,
        bytes32[] calldata leaves,
        bytes32[] calldata proof
    ) external pure returns (bool) {
        return Multiproof.verify(root, leafCount, indices, leaves, proof);
    }
}
