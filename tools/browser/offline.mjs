// What every headless Chromium here shares: flags that keep it off the
// network and quiet, an environment without proxies, and the loopback test
// its request routes apply.

const kFeaturesOff = [
  'Translate',
  'OptimizationHints',
  'MediaRouter',
  'AutofillServerCommunication',
  'CertificateTransparencyComponentUpdater',
];

/** The launch flags, with `features` switched off beside the usual ones and
 *  `extra` flags appended. */
export function offlineFlags({ features = [], extra = [] } = {}) {
  return [
    '--no-proxy-server',
    '--no-first-run',
    '--no-default-browser-check',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--disable-default-apps',
    '--disable-extensions',
    '--disable-domain-reliability',
    '--disable-client-side-phishing-detection',
    '--disable-breakpad',
    '--no-pings',
    '--metrics-recording-only',
    '--safebrowsing-disable-auto-update',
    `--disable-features=${[...kFeaturesOff, ...features].join(',')}`,
    '--disable-gpu',
    ...extra,
  ];
}

/** The browser's environment: this process's, with every proxy cleared. */
export function offlineEnv() {
  return { ...process.env, http_proxy: '', https_proxy: '', HTTP_PROXY: '', HTTPS_PROXY: '', no_proxy: '*' };
}

export function isLoopback(url) {
  try {
    const host = new URL(url).hostname;
    return host === 'localhost' || host === '127.0.0.1' || host === '[::1]';
  } catch {
    return false;
  }
}
