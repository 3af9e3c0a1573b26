// SPDX-License-Identifier: MIT
pragma solidity 0.8.30;

/// Merkle multiproofs over a zero-padded complete binary tree:
/// leaf hash keccak(0x00 || leaf), node hash keccak(0x01 || left || right).
/// The proof lists missing siblings level by level, left to right.
library Multiproof {
    function leafHash(bytes32 leaf) internal pure returns (bytes32) {
        return keccak256(abi.encodePacked(bytes1(0x00), leaf));
    }

    function nodeHash(bytes32 left, bytes32 right) internal pure returns (bytes32) {
        return keccak256(abi.encodePacked(bytes1(0x01), left, right));
    }

    /// 0 below two leaves, otherwise ceil(log2(leafCount)).
    function depth(uint64 leafCount) internal pure returns (uint256 d) {
        if (leafCount < 2) {
            return 0;
        }
        uint64 x = leafCount - 1;
        while (x != 0) {
            ++d;
            x >>= 1;
        }
    }

    /// Not empty, strictly increasing, last index below the leaf count.
    function indicesValid(uint64[] memory indices, uint64 leafCount) internal pure returns (bool) {
        uint256 m = indices.length;
        if (m == 0) {
            return false;
        }
        for (uint256 i = 1; i < m; ++i) {
            if (indices[i] <= indices[i - 1]) {
                return false;
            }
        }
        return indices[m - 1] < leafCount;
    }

    function verify(
        bytes32 root,
        uint64 leafCount,
        uint64[] memory indices,
        bytes32[] memory leaves,
        bytes32[] memory proof
    ) internal pure returns (bool) {
        if (indices.length != leaves.length || !indicesValid(indices, leafCount)) {
            return false;
        }
        uint256 m = indices.length;
        uint64[] memory idx = new uint64[](m);
        bytes32[] memory h = new bytes32[](m);
        for (uint256 i = 0; i < m; ++i) {
            idx[i] = indices[i];
            h[i] = leafHash(leaves[i]);
        }
        uint256 used = 0;
        uint256 levels = depth(leafCount);
        for (uint256 level = 0; level < levels; ++level) {
            uint256 out = 0;
            uint256 i = 0;
            while (i < m) {
                uint64 cur = idx[i];
                bytes32 parent;
                if (i + 1 < m && idx[i + 1] == (cur ^ 1)) {
                    parent = nodeHash(h[i], h[i + 1]);
                    i += 2;
                } else {
                    if (used >= proof.length) {
                        return false;
                    }
                    bytes32 sibling = proof[used++];
                    parent = (cur & 1) == 1 ? nodeHash(sibling, h[i]) : nodeHash(h[i], sibling);
                    i += 1;
                }
                // out <= i - 1 here, so the write never clobbers an unread entry.
                idx[out] = cur >> 1;
                h[out] = parent;
                ++out;
            }
            m = out;
        }
        return used == proof.length && m == 1 && h[0] == root;
    }
}
