'use strict';
// The ALSA configuration that defines a set of virtual devices: the plugin's
// type, each device as a PCM, and `default` as an alias of one of them.

/**
 * A path as the ALSA library reads it. Under wine (node.exe with winealsa)
 * ALSA runs on the Linux side, where C: is the prefix's drive_c and Z: is /.
 */
function alsaPath(p) {
  if (process.platform !== 'win32') return p;
  const match = /^([A-Za-z]):[\\/](.*)$/.exec(p);
  if (!match) return p;
  const rest = match[2].replace(/\\/g, '/');
  const drive = match[1].toLowerCase();
  if (drive === 'z') return `/${rest}`;
  if (drive === 'c' && process.env.WINEPREFIX) return `${process.env.WINEPREFIX}/drive_c/${rest}`;
  return p;
}

// A string in ALSA's configuration syntax: quoted, with its escapes, so that
// no path can end the string or start another field.
function quote(text) {
  const escaped = String(text).replace(
    /[\\"\n\r\t]/g,
    (c) => ({ '\n': '\\n', '\r': '\\r', '\t': '\\t' })[c] ?? `\\${c}`,
  );
  return `"${escaped}"`;
}

function value(v) {
  if (typeof v === 'boolean') return v ? 'true' : 'false';
  if (typeof v === 'number') return String(v);
  if (typeof v === 'string') return quote(v);
  if (Array.isArray(v)) return `[ ${v.map(value).join(' ')} ]`;
  return quote(alsaPath(v.path));
}

function deviceBody(device, statsFile) {
  if (device.body !== undefined) return device.body;
  const lines = ['type vmic', ...device.fields.map(([key, v]) => `${key} ${value(v)}`)];
  if (statsFile) lines.push(`stats ${value({ path: statsFile })}`);
  return lines.join('\n  ');
}

/**
 * The configuration text. isolated: the only configuration ALSA reads, which
 * then also holds a PCM that never opens (PortAudio 19.6 aborts in
 * Pa_Initialize, assertion `devIdx < numDeviceNames`, when every PCM of the
 * configuration opens) and the `null` PCM the output-only devices use.
 */
function configText({ plugin, devices, statsFiles, defaultName, isolated, extraConfig }) {
  const lines = [`pcm_type.vmic { lib ${value({ path: plugin })} }`];
  if (isolated) lines.push('pcm.null { type null }');
  for (const device of devices) {
    // `!` replaces a PCM of the same name in the system's configuration (hdmi, front, ...).
    lines.push(`pcm.!${device.name} {\n  ${deviceBody(device, statsFiles[device.name])}\n}`);
  }
  if (defaultName) lines.push(`pcm.!default ${quote(defaultName)}`);
  if (isolated) lines.push('pcm.vmic_absent { type vmic absent true }');
  if (extraConfig) lines.push(extraConfig);
  return `${lines.join('\n')}\n`;
}

module.exports = { configText, alsaPath, quote };
