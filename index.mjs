// ES module entry: the same object as require('vantelo'), as its default
// export (what Node.js gives for any CommonJS package), and the class by name.
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const vantelo = require('./index.js');

export const { Vantelo } = vantelo;
export default vantelo;
