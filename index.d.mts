// Types of import 'vantelo' (index.mjs, an ES module): the class by name and,
// as the default export, the object require('vantelo') returns.

import { Vantelo } from './index.js';

export * from './index.js';

declare const vantelo: {
  readonly Vantelo: typeof Vantelo;
};
export default vantelo;
