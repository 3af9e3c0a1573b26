// JSON-RPC over HTTP to a local chain node.
export class RpcError extends Error {
  constructor(method, error) {
    super(`${method}: ${error.message}`);
    this.code = error.code;
    this.data = error.data;
    this.rpcMessage = error.message;
  }
}

export class Rpc {
  constructor(url) {
    this.url = url;
    this.nextId = 1;
  }

  async call(method, params = []) {
    const res = await fetch(this.url, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ jsonrpc: '2.0', id: this.nextId++, method, params }),
    });
    const body = await res.json();
    if (body.error) throw new RpcError(method, body.error);
    return body.result;
  }

  /// Sends from an account the node holds unlocked and waits for the receipt;
  /// a reverted transaction throws with the receipt attached.
  async send(from, to, data, extra = {}) {
    const hash = await this.call('eth_sendTransaction', [{ from, to, data, ...extra }]);
    const receipt = await this.receipt(hash);
    if (receipt.status !== '0x1') {
      const err = new Error(`transaction ${hash} reverted`);
      err.receipt = receipt;
      throw err;
    }
    return receipt;
  }

  async receipt(hash) {
    for (let i = 0; i < 200; ++i) {
      const r = await this.call('eth_getTransactionReceipt', [hash]);
      if (r) return r;
      await new Promise((resolve) => setTimeout(resolve, 25));
    }
    throw new Error(`no receipt for ${hash}`);
  }

  async blockNumber() {
    return Number(BigInt(await this.call('eth_blockNumber')));
  }
}
