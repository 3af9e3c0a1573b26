// SPDX-License-Identifier: MIT
pragma solidity 0.8.30;

/// Checks a storage proof against its 96-byte public values
/// (period seed, dataset commitment, the word 16).
interface IProofVerifier {
    function verify(bytes calldata publicValues, bytes calldata proof) external view returns (bool);
}

/// Development verifier: a proof is the Keccak-256 hash of the public values,
/// which is what the node's built-in mock prover produces.
contract MockVerifier is IProofVerifier {
    string public constant kind = "mock";

    function verify(bytes calldata publicValues, bytes calldata proof) external pure returns (bool) {
        return publicValues.length == 96 && proof.length == 32 && bytes32(proof) == keccak256(publicValues);
    }
}
