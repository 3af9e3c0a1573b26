import type { HandleClientError } from '@sveltejs/kit';

// Every error of a page load goes to the console; the error shown stays the framework's.
export const handleError: HandleClientError = ({ error }) => {
  console.error(error);
};
