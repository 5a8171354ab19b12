// ES module entry: the same class as require('vantelo').
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);

export const { Vantelo } = require('./index.js');
