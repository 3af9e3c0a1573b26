// The interface is a client-only single-page application.
export const ssr = false;
export const prerender = false;
