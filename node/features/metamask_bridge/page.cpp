/*
 * Turns one constant HTML template into the page for a request and derives the page's
 * Content-Security-Policy from the finished text. render() fills the placeholders through
 * replace_all(); content_security_policy() then cuts the style and script back out with between()
 * and hashes them, so it must get the very bytes that are sent. In the browser the script waits
 * for a click, asks the wallet for an account, switches the chain, branches on the request's kind
 * and posts one result. A refusal (code 4001) is posted as an error result; other failures are
 * only shown.
 */
#include "node/features/metamask_bridge/page.hpp"

#include <array>
#include <type_traits>

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace velnar::node::metamask_bridge {
namespace {

// The page. Every text the script shows goes through textContent, never
// through HTML, so a wallet's error message cannot add markup. The result is
// posted by fetch in its default "cors" mode, which sends the page's Origin
// even under the document's "no-referrer" policy, and with the session's
// cookie; the result route needs both.
constexpr std::string_view kTemplate = R"page(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width,initial-scale=1">
<title>Velnar · {{TITLE}}</title>
<style>
:root{--bg:#0b1020;--card:#121a33;--text:#e8ecff;--muted:#9aa6d1;--accent:#6aa8ff;--ok:#3ecf8e;--err:#ff6b6b}
@media (prefers-color-scheme:light){:root{--bg:#f4f6fb;--card:#fff;--text:#121a33;--muted:#5b6690;--accent:#2f6fe0}}
*,*::before,*::after{box-sizing:border-box}
body{margin:0;min-height:100vh;display:grid;place-items:center;background:var(--bg);color:var(--text);font:16px/1.5 system-ui,"Segoe UI",Roboto,sans-serif;padding:16px}
.card{width:min(440px,100%);background:var(--card);border-radius:16px;padding:28px;box-shadow:0 10px 40px #0004}
.brand{display:flex;gap:10px;align-items:center;font-weight:700;letter-spacing:.3px;color:var(--muted)}
h1{font-size:22px;margin:16px 0 6px}
p{color:var(--muted);margin:0 0 18px}
button{width:100%;padding:12px 16px;border:0;border-radius:10px;background:var(--accent);color:#fff;font-weight:600;font-size:16px;cursor:pointer}
button:disabled{opacity:.6;cursor:default}
#status{margin-top:14px;min-height:24px}
#status.ok{color:var(--ok)}
#status.err{color:var(--err)}
</style>
</head>
<body>
<main class="card">
<div class="brand"><svg width="28" height="28" viewBox="0 0 28 28" aria-hidden="true" focusable="false"><path fill="currentColor" d="M3 5h5.2L14 18.6 19.8 5H25L16.4 24h-4.8z"/></svg>Velnar Node</div>
<h1 id="title">{{TITLE}}</h1>
<p id="hint">This page runs on your own computer and talks only to your Velnar Node. Velnar never asks for your MetaMask recovery phrase.</p>
<button id="go" type="button">Continue</button>
<div id="status" role="status" aria-live="polite"></div>
</main>
<script type="application/json" id="session">{{SESSION}}</script>
<script>
(() => {
  "use strict";
  const TOKEN = "{{TOKEN}}";
  const S = JSON.parse(document.getElementById("session").textContent);
  const KNOWN = {
    421614: { chainName: "Arbitrum Sepolia", rpcUrls: ["https://sepolia-rollup.arbitrum.io/rpc"] },
    412346: { chainName: "Arbitrum Local Devnode", rpcUrls: ["http://127.0.0.1:8547"] },
  };
  const go = document.getElementById("go");
  const status = document.getElementById("status");

  function show(text, cls) {
    status.textContent = text;
    status.className = cls || "";
  }
  function textOf(e) {
    if (e && typeof e.message === "string" && e.message !== "") return e.message;
    return String(e);
  }
  function post(result) {
    return fetch("/bridge/" + TOKEN + "/result", {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify(result),
      credentials: "same-origin",
      cache: "no-store",
    });
  }
  function utf8Hex(text) {
    let out = "0x";
    for (const b of new TextEncoder().encode(text)) out += b.toString(16).padStart(2, "0");
    return out;
  }
  function sameAccount(account) {
    if (typeof account !== "string" || account.toLowerCase() !== String(S.from).toLowerCase()) {
      throw new Error("Switch MetaMask to account " + S.from + ".");
    }
  }
  async function onChain(eth) {
    const chainId = "0x" + Number(S.chain_id).toString(16);
    try {
      await eth.request({ method: "wallet_switchEthereumChain", params: [{ chainId }] });
    } catch (e) {
      const known = KNOWN[S.chain_id];
      if (!(e && e.code === 4902 && known)) throw e;
      await eth.request({
        method: "wallet_addEthereumChain",
        params: [{
          chainId,
          chainName: known.chainName,
          rpcUrls: known.rpcUrls,
          nativeCurrency: { name: "Ether", symbol: "ETH", decimals: 18 },
        }],
      });
    }
  }
  async function ask() {
    if (!["metamask_connect", "metamask_tx", "metamask_sign"].includes(S.kind)) return;
    const eth = window.ethereum;
    if (!eth) {
      throw new Error("MetaMask was not found in this browser. Install the MetaMask extension, then reload this page.");
    }
    const accounts = await eth.request({ method: "eth_requestAccounts" });
    const account = accounts ? accounts[0] : undefined;
    await onChain(eth);
    let result;
    if (S.kind === "metamask_connect") {
      result = { kind: "address", address: account };
    } else if (S.kind === "metamask_sign") {
      sameAccount(account);
      show("Sign in MetaMask to let your node download your own files (valid 24 hours)…", "");
      const sig = await eth.request({ method: "personal_sign", params: [utf8Hex(S.message), S.from] });
      result = { kind: "signature", sig };
    } else {
      sameAccount(account);
      show("Confirm the transaction in MetaMask…", "");
      const hash = await eth.request({
        method: "eth_sendTransaction",
        params: [{ from: S.from, to: S.to, data: S.data, value: S.value }],
      });
      result = { kind: "tx_hash", hash };
    }
    const answer = await post(result);
    if (!answer.ok) throw new Error("The node rejected this page (expired or already used).");
  }

  go.addEventListener("click", async () => {
    go.disabled = true;
    try {
      await ask();
      show("Done. You can close this tab and return to Velnar.", "ok");
      go.textContent = "Done";
    } catch (e) {
      show(textOf(e), "err");
      if (e && e.code === 4001) {
        try {
          await post({ kind: "error", message: "Cancelled by user" });
        } catch (_) {
          // The refusal is shown already; the node times out on its own.
        }
      }
      go.disabled = false;
    }
  });
})();
</script>
</body>
</html>
)page";

// Replaces every `key` in `text`; the inserted text is not searched again.
std::string replace_all(std::string_view text, std::string_view key, std::string_view with) {
  // `key` must not be empty: an empty key is found at `from` itself, which then stops moving, so
  // the loop would not end.
  std::string out;
  out.reserve(text.size() + with.size());
  std::size_t from = 0;
  for (;;) {
    const auto at = text.find(key, from);
    if (at == std::string_view::npos) {
      out.append(text.substr(from));
      return out;
    }
    out.append(text.substr(from, at - from));
    out.append(with);
    // `from` counts in `text`, not in `out`. With "bab" and key "b" the matches are at 0 and 2 and
    // `from` ends at 3, the text's length, where find() gives npos and substr() an empty tail
    // instead of throwing.
    from = at + key.size();
  }
}

// Gives the padded standard Base64 of the raw 32-byte digest, the form that a policy's sha256
// source takes; a hex digest would match nothing.
std::string sha256_base64(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  // Base64 writes 4 characters per started group of 3 bytes: (32 + 2) / 3 = 11 groups, so 44
  // characters, plus 1 byte for the NUL that EVP_EncodeBlock appends. Its return value, 44, leaves
  // the NUL out.
  std::array<unsigned char, 4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1> out{};
  const int n = EVP_EncodeBlock(out.data(), digest.data(), static_cast<int>(digest.size()));
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n));
}

// The text between the first `open` and the next `close`; empty when absent.
std::string_view between(std::string_view page, std::string_view open, std::string_view close) {
  // The result is a view into `page`, valid only as long as the caller's text.
  const auto begin = page.find(open);
  if (begin == std::string_view::npos) {
    return {};
  }
  const auto start = begin + open.size();
  const auto end = page.find(close, start);
  return end == std::string_view::npos ? std::string_view() : page.substr(start, end - start);
}

}  // namespace

std::string_view page_title(const BridgeKind& kind) {
  return std::visit(
      [](const auto& k) -> std::string_view {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, MetamaskConnect>) {
          return "Connect MetaMask";
        } else if constexpr (std::is_same_v<K, MetamaskTx>) {
          return "Confirm transaction";
        } else {
          // Reached by every kind not named above: a new alternative of BridgeKind compiles
          // without a change here and shows this title until it gets its own branch.
          return "Allow reading your files";
        }
      },
      kind);
}

std::string render(std::string_view token, const BridgeKind& kind) {
  // If the request cannot be written as JSON, the page still gets an object that JSON.parse
  // accepts; it has no kind, so the script's ask() returns before it touches the wallet.
  const std::string json = to_json_text(kind).value_or("{}");
  // A "<" could close the data block early ("</script>"): JSON's escape keeps
  // the same text for JSON.parse.
  const std::string safe = replace_all(json, "<", "\\u003c");
  // The order matters: the session goes in last because its text comes from the request. A message
  // holding "{{TOKEN}}" stays as written, since the token pass is over by then.
  std::string page = replace_all(kTemplate, "{{TITLE}}", page_title(kind));
  // The token lands unescaped between double quotes in the script, so it must hold no quote,
  // backslash or line break.
  page = replace_all(page, "{{TOKEN}}", token);
  return replace_all(page, "{{SESSION}}", safe);
}

// The browser hashes exactly what stands between the tags, line breaks included, so one byte
// changed after this call keeps the style or the script from running.
std::string content_security_policy(std::string_view page) {
  const std::string_view style = between(page, "<style>", "</style>");
  // Matches only the opening tag without attributes. The data block's tag has some, so it is
  // skipped; it needs no hash because it does not run. The request's JSON therefore leaves the
  // policy unchanged, while the token, being part of the script, changes it.
  const std::string_view script = between(page, "<script>", "</script>");
  // base-uri, form-action and frame-ancestors do not fall back to default-src, so each is named.
  // connect-src 'self' is what lets the script's fetch reach the result route.
  return "default-src 'none'; script-src 'sha256-" + sha256_base64(script) + "'; style-src 'sha256-" +
         sha256_base64(style) +
         "'; connect-src 'self'; img-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

}  // namespace velnar::node::metamask_bridge
