'use strict';
// Where the ALSA plugin is: beside the addon binary that this package loads
// (the package loader's choice: a build of this checkout or of the install
// step, else the prebuilt binary of this platform), since both come from the same
// build. Nothing is loaded here; ALSA loads the plugin in the processes that
// open a virtual device.

const fs = require('node:fs');
const path = require('node:path');
const { CODES } = require('../lib/errors');

const { virtualError } = require('./errors');

const root = path.resolve(__dirname, '..');

/** The plugin's file name; ALSA finds its entry point by the type name, `vmic`. */
const PLUGIN_FILE = 'libasound_module_pcm_vmic.so';
/** All that a build of it may need at run time (the prebuilds are checked against it). */
const PLUGIN_NEEDS = ['libasound.so.2', 'libm.so.6', 'libc.so.6'];
/** What it exports: ALSA's entry point for the type `vmic`. */
const PLUGIN_ENTRY = '_snd_pcm_vmic_open';

function pluginPath() {
  let addon = null;
  try {
    addon = require('../lib/native').resolve(root);
  } catch {
    // No binary for this platform: said below.
  }
  const file = addon ? path.join(path.dirname(addon), PLUGIN_FILE) : null;
  if (file && fs.existsSync(file)) return file;
  const where = `${process.platform}-${process.arch}`;
  const why =
    process.platform === 'linux'
      ? `no build of it was found for ${where} (${addon ? `not beside ${path.relative(root, addon)}` : 'and no addon either'}); build from source with \`npm rebuild vantelo --build-from-source\``
      : `virtual microphones need ALSA, which ${where} does not have`;
  throw virtualError(Error, CODES.VIRTUAL_NO_PLUGIN, `the virtual microphone's ALSA plugin is missing: ${why}`);
}

module.exports = { pluginPath, PLUGIN_FILE, PLUGIN_NEEDS, PLUGIN_ENTRY };
