{
  "variables": {
    "portaudio%": "<!(node tools/build/portaudio-flags.js --which)"
  },
  "targets": [
    {
      "target_name": "vantelo",
      "type": "loadable_module",
      "sources": ["src/addon.cc", "src/stream_closer.cc", "src/vantelo.cc"],
      "include_dirs": [
        "<!(node -p \"require('node-addon-api').include_dir\")",
        "<!@(node tools/build/portaudio-flags.js --include-dirs <(portaudio))"
      ],
      "libraries": ["<!@(node tools/build/portaudio-flags.js --libs <(portaudio) <(OS))"],
      "defines": [
        "NAPI_VERSION=6",
        "VANTELO_VERSION=\"<!(node -p \"require('./package.json').version\")\"",
        "NODE_ADDON_API_DISABLE_CPP_EXCEPTIONS",
        "NODE_ADDON_API_ENABLE_MAYBE",
        "NODE_API_SWALLOW_UNTHROWABLE_EXCEPTIONS"
      ],
      "cflags_cc": ["-std=c++17", "-Wall", "-Wextra"],
      "conditions": [
        ["portaudio=='own'", { "defines": ["VANTELO_OWN_PORTAUDIO"] }],
        [
          "OS=='win'",
          {
            "sources": [
              "src/device_names_windows.cc",
              "src/host_health_windows.cc",
              "src/module_pin_windows.cc",
              "src/node_host_windows.cc",
              "src/page_memory_windows.cc",
              "src/quiet_libraries_windows.cc"
            ],
            # PortAudio's host APIs: WMME (winmm) and WASAPI (COM: ole32, uuid).
            "libraries": ["-lwinmm", "-lole32", "-luuid"],
            # mingw-w64: the C++ runtime and winpthreads linked in, so the DLL
            # needs nothing beyond its host's Node-API and what every Windows has.
            "ldflags": ["-static", "-static-libgcc", "-static-libstdc++"]
          },
          {
            "sources": [
              "src/device_names.cc",
              "src/host_health.cc",
              "src/module_pin.cc",
              "src/page_memory.cc",
              "src/quiet_libraries.cc"
            ],
            "cflags_cc": ["-fvisibility=hidden"]
          }
        ]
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
