{
  "variables": {
    "portaudio%": "<!(node scripts/portaudio-flags.js --which)"
  },
  "targets": [
    {
      "target_name": "vantelo",
      "sources": [
        "src/addon.cc",
        "src/device_names.cc",
        "src/host_health.cc",
        "src/module_pin.cc",
        "src/quiet_libraries.cc",
        "src/stream_closer.cc",
        "src/vantelo.cc"
      ],
      "include_dirs": [
        "<!(node -p \"require('node-addon-api').include_dir\")",
        "<!@(node scripts/portaudio-flags.js --include-dirs <(portaudio))"
      ],
      "libraries": ["<!@(node scripts/portaudio-flags.js --libs <(portaudio))"],
      "defines": [
        "NAPI_VERSION=6",
        "VANTELO_VERSION=\"<!(node -p \"require('./package.json').version\")\"",
        "NODE_ADDON_API_DISABLE_CPP_EXCEPTIONS",
        "NODE_ADDON_API_ENABLE_MAYBE",
        "NODE_API_SWALLOW_UNTHROWABLE_EXCEPTIONS"
      ],
      "cflags_cc": ["-std=c++17", "-Wall", "-Wextra", "-fvisibility=hidden"],
      "conditions": [
        ["portaudio=='own'", { "defines": ["VANTELO_OWN_PORTAUDIO"] }]
      ]
    }
  ],
  "conditions": [
    [
      "OS=='linux'",
      {
        "targets": [
          {
            "target_name": "vmic",
            "product_prefix": "lib",
            "product_name": "asound_module_pcm_vmic",
            "target_conditions": [["_type=='loadable_module'", { "product_extension": "so" }]],
            "sources": ["virtual/plugin/vmic.c"],
            "cflags_c": ["-std=gnu11", "-fno-math-errno"],
            "defines": ["PIC"],
            "libraries": ["-lasound", "-lm"],
            "ldflags": ["-static-libgcc"]
          }
        ]
      }
    ]
  ]
}
