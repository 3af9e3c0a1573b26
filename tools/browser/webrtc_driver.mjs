// Drives a WebRTC peer in Debian's Chromium (headless, kept off the network as
// bridge_driver.mjs keeps it, with loopback candidates allowed and multicast
// DNS names off) for the host's WebRTC tests. The test carries the offer, the
// answer and the candidates. One JSON command per line on stdin, one JSON answer
// line on stdout:
//   {"op":"offer"}                 a peer connection with a first "velnar/1"
//                                  channel; answers {"sdp": offer}
//   {"op":"answer","sdp":S}        sets the host's answer
//   {"op":"candidate","init":C}    adds a host candidate (RTCIceCandidateInit)
//   {"op":"candidates"}            once gathering completed: {"list": [C...]}
//   {"op":"exchange","request":R}  one "velnar/1" exchange of the text R on a
//                                  channel (the first one, then new ones):
//                                  {"line": response line, "body": byte count,
//                                   "sha256": hex of the body}
//   {"op":"put","order":N,"len":L,"credit":B} a put of L bytes (byte i is
//                                  i % 251) on a new channel; with credit, the
//                                  channel is opened with "velnar-credit/1" and
//                                  sends no more than the host has granted:
//                                  {"line": response line, "grants": count,
//                                   "granted": total granted}
//   {"op":"call","url":U,"node":ID} the browser role end to end: opens the
//                                  signalling WebSocket U (role=browser),
//                                  offers a new peer connection to the host ID,
//                                  checks the answer's signature (WebCrypto
//                                  Ed25519 over the 135 signed bytes) and
//                                  trades candidates through the endpoint:
//                                  {"session": id, "call": id, "verified": bool,
//                                   "tampered": bool (a changed answer verifies)}
//                                  or {"error": text, "code": signalling code}
//   {"op":"close"}                 closes the peer connection
//   {"op":"quit"}
//   node tools/browser/webrtc_driver.mjs --chromium /usr/lib/chromium/chromium
import { createHash } from 'node:crypto';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

import { isLoopback, offlineEnv, offlineFlags } from './offline.mjs';

const args = process.argv.slice(2);
const chromiumPath = args[args.indexOf('--chromium') + 1];
if (args.indexOf('--chromium') < 0 || !chromiumPath) {
  console.error('usage: webrtc_driver.mjs --chromium PATH');
  process.exit(2);
}

// The usual flags, with loopback candidates allowed, host candidates left
// unhidden by multicast DNS names, and the local network checks off: the
// fulfilled page has no address, so Chromium counts it as public and would
// keep it from the loopback signalling endpoint.
const kFlags = offlineFlags({
  features: [
    'WebRtcHideLocalIpsWithMdns',
    'LocalNetworkAccessChecks',
    'LocalNetworkAccessChecksWebSockets',
    'LocalNetworkAccessChecksWebRTC',
  ],
  extra: ['--allow-loopback-in-peer-connection'],
});

const browser = await chromium.launch({
  executablePath: chromiumPath,
  headless: true,
  args: kFlags,
  env: offlineEnv(),
});
const context = await browser.newContext({ serviceWorkers: 'block' });
// The page itself is served here at http://127.0.0.1/ (a secure context, as
// WebCrypto needs); only loopback addresses are ever fetched.
const kPageUrl = 'http://127.0.0.1/';
await context.route('**/*', (route) => {
  const url = route.request().url();
  if (url === kPageUrl) {
    return route.fulfill({ status: 200, contentType: 'text/html', body: '<!doctype html><title>velnar</title>' });
  }
  return isLoopback(url) ? route.continue() : route.abort();
});
const page = await context.newPage();
await page.goto(kPageUrl);

// The browser side, in the page.
await page.evaluate(() => {
  const s = { pc: null, first: null, candidates: [], gathered: null };
  window.velnar = s;
  s.offer = async () => {
    s.pc = new RTCPeerConnection({ iceServers: [] });
    s.gathered = new Promise((resolve) => {
      s.pc.onicecandidate = (e) => {
        if (e.candidate) {
          s.candidates.push(e.candidate.toJSON());
        } else {
          resolve();
        }
      };
    });
    s.first = s.pc.createDataChannel('velnar/1');
    await s.pc.setLocalDescription(await s.pc.createOffer());
    return { sdp: s.pc.localDescription.sdp };
  };
  s.answer = async (sdp) => {
    await s.pc.setRemoteDescription({ type: 'answer', sdp });
    return {};
  };
  s.candidate = async (init) => {
    await s.pc.addIceCandidate(init);
    return {};
  };
  s.list = async () => {
    await s.gathered;
    return { list: s.candidates };
  };
  s.exchange = async (request) => {
    const dc = s.first ?? s.pc.createDataChannel('velnar/1');
    s.first = null;
    dc.binaryType = 'arraybuffer';
    if (dc.readyState !== 'open') {
      await new Promise((resolve, reject) => {
        dc.onopen = resolve;
        dc.onclose = () => reject(new Error('the channel closed before it opened'));
      });
    }
    const parts = [];
    const done = new Promise((resolve, reject) => {
      dc.onmessage = (e) => {
        const m = new Uint8Array(e.data);
        if (m[0] === 2) {
          resolve();
        } else {
          parts.push(m.subarray(1));
        }
      };
      dc.onclose = () => reject(new Error('the channel closed before the end marker'));
    });
    const bytes = new TextEncoder().encode(request);
    for (let at = 0; at < bytes.length; at += 16383) {
      const chunk = bytes.subarray(at, at + 16383);
      const m = new Uint8Array(chunk.length + 1);
      m[0] = 1;
      m.set(chunk, 1);
      dc.send(m);
    }
    dc.send(new Uint8Array([2]));
    await done;
    const total = parts.reduce((n, p) => n + p.length, 0);
    const all = new Uint8Array(total);
    let at = 0;
    for (const p of parts) {
      all.set(p, at);
      at += p.length;
    }
    const nl = all.indexOf(10);
    const line = new TextDecoder().decode(all.subarray(0, nl + 1));
    const body = all.subarray(nl + 1);
    // about:blank has no crypto.subtle: the driver hashes the body.
    let b64 = '';
    for (let i = 0; i < body.length; i += 32768) {
      b64 += String.fromCharCode.apply(null, body.subarray(i, i + 32768));
    }
    dc.close();
    return { line, body: body.length, data: btoa(b64) };
  };
  s.put = async (order, len, credit) => {
    const dc = s.pc.createDataChannel('velnar/1', credit ? { protocol: 'velnar-credit/1' } : {});
    dc.binaryType = 'arraybuffer';
    await new Promise((resolve, reject) => {
      dc.onopen = resolve;
      dc.onclose = () => reject(new Error('the channel closed before it opened'));
    });
    // Credit counts whole messages, type bytes included, each 64 bytes more.
    let granted = 0;
    let grants = 0;
    let spent = 0;
    let wake = null;
    const woken = () => {
      if (wake) {
        const w = wake;
        wake = null;
        w();
      }
    };
    const parts = [];
    let failure = null;
    const done = new Promise((resolve, reject) => {
      dc.onmessage = (e) => {
        const m = new Uint8Array(e.data);
        if (credit && m[0] === 3) {
          const grant = m.length === 9 ? new DataView(e.data).getBigUint64(1) : 0n;
          if (grant === 0n) {
            failure = new Error('a bad credit message');
            dc.close();
          } else {
            granted += Number(grant);
            grants += 1;
          }
          woken();
        } else if (m[0] === 2) {
          resolve();
        } else {
          parts.push(m.slice(1));
        }
      };
      dc.onclose = () => {
        reject(failure ?? new Error('the channel closed before the end marker'));
        woken();
      };
    });
    done.catch(() => {});
    const send = async (m) => {
      while (credit && granted - spent < m.length + 64) {
        if (dc.readyState !== 'open') {
          throw failure ?? new Error('the channel closed while waiting for credit');
        }
        await new Promise((resolve) => {
          wake = resolve;
        });
      }
      spent += m.length + 64;
      dc.send(m);
    };
    const line = new TextEncoder().encode(`{"op":"put","order":${order},"slot":0,"len":${len}}\n`);
    const total = line.length + len;
    for (let at = 0; at < total; ) {
      const n = Math.min(16383, total - at);
      const m = new Uint8Array(n + 1);
      m[0] = 1;
      for (let i = 0; i < n; i += 1) {
        const p = at + i;
        m[1 + i] = p < line.length ? line[p] : (p - line.length) % 251;
      }
      await send(m);
      at += n;
    }
    await send(new Uint8Array([2]));
    await done;
    dc.close();
    const answer = new TextDecoder().decode(parts.reduce((all, p) => {
      const out = new Uint8Array(all.length + p.length);
      out.set(all);
      out.set(p, all.length);
      return out;
    }, new Uint8Array(0)));
    return { line: answer, grants, granted };
  };
  const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  const unhex = (text) => Uint8Array.from(text.match(/../g) ?? [], (h) => parseInt(h, 16));
  const sha256 = async (text) => new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text)));
  // "velnar-signal-answer-v1" || node id || call id || SHA-256(offer) || SHA-256(answer)
  const answerSigned = async (node, call, offer, answer) => {
    const tag = new TextEncoder().encode('velnar-signal-answer-v1');
    const parts = [tag, unhex(node), unhex(call), await sha256(offer), await sha256(answer)];
    const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
    let at = 0;
    for (const p of parts) {
      out.set(p, at);
      at += p.length;
    }
    return out;
  };
  s.call = async (url, node) => {
    if (s.pc) {
      s.pc.close();
    }
    if (s.ws) {
      s.ws.close();
    }
    const ws = new WebSocket(url + (url.includes('?') ? '&' : '?') + 'role=browser');
    s.ws = ws;
    const call = hex(crypto.getRandomValues(new Uint8Array(16)));
    let settle;
    const result = new Promise((resolve) => {
      settle = resolve;
    });
    ws.onclose = (e) => settle({ error: `the signalling connection closed (${e.code} ${e.reason})` });
    let remoteSet = false;
    const early = [];
    let pending = Promise.resolve();
    const onAnswer = async (m) => {
      if (m.node !== node || m.call !== call) {
        return { error: 'an answer for another call' };
      }
      const key = await crypto.subtle.importKey('raw', unhex(node), { name: 'Ed25519' }, false, ['verify']);
      const signed = await answerSigned(node, call, s.offerSdp, m.sdp);
      const verified = await crypto.subtle.verify({ name: 'Ed25519' }, key, unhex(m.sig), signed);
      const other = await answerSigned(node, call, s.offerSdp, m.sdp + ' ');
      const tampered = await crypto.subtle.verify({ name: 'Ed25519' }, key, unhex(m.sig), other);
      if (verified) {
        await s.pc.setRemoteDescription({ type: 'answer', sdp: m.sdp });
        remoteSet = true;
        for (const c of early.splice(0)) {
          await s.pc.addIceCandidate(c);
        }
      }
      return { session: s.session, call, verified, tampered };
    };
    ws.onmessage = (e) => {
      const m = JSON.parse(e.data);
      pending = pending.then(async () => {
        if (m.t === 'session') {
          s.session = m.session;
          s.pc = new RTCPeerConnection({ iceServers: [] });
          s.first = s.pc.createDataChannel('velnar/1');
          s.pc.onicecandidate = (c) => {
            ws.send(JSON.stringify({ t: 'candidate', node, call, candidate: c.candidate ? c.candidate.toJSON() : null }));
          };
          await s.pc.setLocalDescription(await s.pc.createOffer());
          s.offerSdp = s.pc.localDescription.sdp;
          ws.send(JSON.stringify({ t: 'offer', node, call, sdp: s.offerSdp }));
        } else if (m.t === 'answer') {
          settle(await onAnswer(m));
        } else if (m.t === 'candidate' && m.candidate) {
          if (remoteSet) {
            await s.pc.addIceCandidate(m.candidate);
          } else {
            early.push(m.candidate);
          }
        } else if (m.t === 'error') {
          settle({ error: m.message, code: m.code });
        }
      }).catch((err) => settle({ error: String(err?.message ?? err) }));
    };
    return result;
  };
  s.close = async () => {
    s.pc.close();
    return {};
  };
});

async function run(cmd) {
  switch (cmd.op) {
    case 'offer':
      return page.evaluate(() => window.velnar.offer());
    case 'answer':
      return page.evaluate((sdp) => window.velnar.answer(sdp), cmd.sdp);
    case 'candidate':
      return page.evaluate((init) => window.velnar.candidate(init), cmd.init);
    case 'candidates':
      return page.evaluate(() => window.velnar.list());
    case 'exchange': {
      const r = await page.evaluate((request) => window.velnar.exchange(request), cmd.request);
      const sha256 = createHash('sha256').update(Buffer.from(r.data, 'base64')).digest('hex');
      return { line: r.line, body: r.body, sha256 };
    }
    case 'put':
      return page.evaluate(([order, len, credit]) => window.velnar.put(order, len, credit), [
        cmd.order,
        cmd.len,
        Boolean(cmd.credit),
      ]);
    case 'call':
      return page.evaluate(([url, node]) => window.velnar.call(url, node), [cmd.url, cmd.node]);
    case 'close':
      return page.evaluate(() => window.velnar.close());
    default:
      throw new Error(`unknown op ${cmd.op}`);
  }
}

process.stdout.write(JSON.stringify({ ready: true }) + '\n');
for await (const line of createInterface({ input: process.stdin })) {
  let cmd;
  try {
    cmd = JSON.parse(line);
  } catch {
    process.stdout.write(JSON.stringify({ error: 'not JSON' }) + '\n');
    continue;
  }
  if (cmd.op === 'quit') {
    break;
  }
  try {
    process.stdout.write(JSON.stringify(await run(cmd)) + '\n');
  } catch (e) {
    process.stdout.write(JSON.stringify({ error: String(e?.message ?? e) }) + '\n');
  }
}
await browser.close();
