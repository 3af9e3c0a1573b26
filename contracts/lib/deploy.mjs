// Deploys the token, the mock verifier and the market from the first development
// account of a fresh chain, then mints ZODI to the development accounts. On a
// fresh chain the addresses depend only on the deployer and its nonces, so the
// deployment record stays the same from run to run.
import { loadArtifacts } from '../build.mjs';
import { encode, encodeCall, concatHex } from './abi.mjs';

export const kDefaultPeriodLen = 60;
export const kDefaultWindowLen = 30;
export const kFaucetAmount = 10n ** 24n; // one million ZODI of 18 decimals

async function deployContract(rpc, from, artifact, ctorTypes = [], ctorArgs = []) {
  const data = concatHex(artifact.bytecode, ctorTypes.length ? encode(ctorTypes, ctorArgs) : '0x');
  const receipt = await rpc.send(from, undefined, data, { gas: '0x1c9c380' });
  return { address: receipt.contractAddress.toLowerCase(), block: Number(BigInt(receipt.blockNumber)) };
}

/// Returns { token, verifier, market, startBlock, genesis, periodLen, windowLen }.
export async function deployAll(rpc, accounts, { periodLen = kDefaultPeriodLen, windowLen = kDefaultWindowLen } = {}) {
  const artifacts = loadArtifacts();
  const deployer = accounts[0].address;
  const token = await deployContract(rpc, deployer, artifacts.DIzav);
  const verifier = await deployContract(rpc, deployer, artifacts.MockVerifier);
  const market = await deployContract(
    rpc,
    deployer,
    artifacts.VelnarMarket,
    ['address', 'address', 'uint64', 'uint64'],
    [token.address, verifier.address, periodLen, windowLen],
  );
  for (const a of accounts) {
    await rpc.send(deployer, token.address, encodeCall('mint(address,uint256)', [a.address, kFaucetAmount]));
  }
  const genesisWord = await rpc.call('eth_call', [{ to: market.address, data: encodeCall('genesis()', []) }, 'latest']);
  return {
    token: token.address,
    verifier: verifier.address,
    market: market.address,
    startBlock: market.block,
    genesis: Number(BigInt(genesisWord)),
    periodLen,
    windowLen,
    artifacts,
  };
}
