export * from './format';
export * from './market';
export * from './texts';
