// Funds an address on the local development chain only: 10 ETH for gas through
// anvil, and 1,000 ZODI through the token's open mint from the first
// development account.
//   node fund.mjs --rpc URL --token ADDRESS --to ADDRESS
import { encodeCall } from './lib/abi.mjs';
import { Rpc } from './lib/rpc.mjs';
import { kDevChainId } from './lib/anvil.mjs';

function arg(name) {
  const at = process.argv.indexOf(name);
  const value = at < 0 ? undefined : process.argv[at + 1];
  if (!value) throw new Error(`${name} is required`);
  return value;
}

async function main() {
  const rpc = new Rpc(arg('--rpc'));
  const token = arg('--token');
  const to = arg('--to');
  if (!/^0x[0-9a-fA-F]{40}$/.test(to) || !/^0x[0-9a-fA-F]{40}$/.test(token)) throw new Error('not an address');
  const chainId = Number(BigInt(await rpc.call('eth_chainId')));
  if (chainId !== kDevChainId) throw new Error(`chain ${chainId} is not the development chain`);
  const eth = BigInt(await rpc.call('eth_getBalance', [to, 'latest'])) + 10n * 10n ** 18n;
  await rpc.call('anvil_setBalance', [to, '0x' + eth.toString(16)]);
  const [from] = await rpc.call('eth_accounts');
  const decimals = BigInt(await rpc.call('eth_call', [{ to: token, data: encodeCall('decimals()', []) }, 'latest']));
  await rpc.send(from, token, encodeCall('mint(address,uint256)', [to, 1000n * 10n ** decimals]));
  process.stdout.write(`fund: ${to} got 10 ETH and 1000 ZODI on the development chain\n`);
}

main().catch((e) => {
  process.stderr.write(`fund: ${e.message}\n`);
  process.exit(1);
});
