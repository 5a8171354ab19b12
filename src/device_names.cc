#include "device_names.h"

#include <pa_linux_alsa.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

// alsa/error.h has no C linkage of its own; asoundlib.h includes it again,
// guarded.
extern "C" {
#include <alsa/error.h>
}
#include <alsa/asoundlib.h>

namespace {

// PortAudio names hardware devices "Card: PCM (hw:0,0)", by the card's index,
// which changes when cards come and go. The card's id does not.
std::string CardIdName(const char* label) {
  const char* open = label != nullptr ? std::strrchr(label, '(') : nullptr;
  if (open == nullptr) {
    return {};
  }
  char prefix[8] = {0};
  int card = -1;
  int device = -1;
  char close = 0;
  if (std::sscanf(open, "(%7[a-z]:%d,%d%c", prefix, &card, &device, &close) != 4 ||
      close != ')' || (std::strcmp(prefix, "hw") != 0 &&
                       std::strcmp(prefix, "plughw") != 0)) {
    return {};
  }
  char cardName[16];
  std::snprintf(cardName, sizeof cardName, "hw:%d", card);
  snd_ctl_t* ctl = nullptr;
  if (snd_ctl_open(&ctl, cardName, 0) < 0) {
    return {};
  }
  snd_ctl_card_info_t* info = nullptr;
  std::string id;
  if (snd_ctl_card_info_malloc(&info) >= 0) {
    if (snd_ctl_card_info(ctl, info) >= 0) {
      char tail[24];
      std::snprintf(tail, sizeof tail, ",DEV=%d", device);
      id = std::string(prefix) + ":CARD=" + snd_ctl_card_info_get_id(info) +
           tail;
    }
    snd_ctl_card_info_free(info);
  }
  snd_ctl_close(ctl);
  return id;
}

// Whether the ALSA configuration defines the PCM that `name` opens: its part
// before any arguments ("plughw" of "plughw:CARD=x,DEV=0") is a PCM of the
// configuration. Nothing is opened.
bool IsPcmName(const std::string& name) {
  const std::string base = name.substr(0, name.find(':'));
  if (base.empty() || base.find('.') != std::string::npos) {
    return false;
  }
  snd_config_t* top = nullptr;
  if (snd_config_update_ref(&top) < 0) {
    return false;
  }
  snd_config_t* pcms = nullptr;
  snd_config_t* entry = nullptr;
  const bool defined = snd_config_search(top, "pcm", &pcms) >= 0 &&
                       snd_config_search(pcms, base.c_str(), &entry) >= 0;
  snd_config_unref(top);
  return defined;
}

struct NamedPcm {
  PaAlsaStreamInfo info{};
  std::string name;
};

}  // namespace

std::string DeviceId(PaDeviceIndex index, const PaDeviceInfo& info) {
#ifdef VANTELO_OWN_PORTAUDIO
  // Our PortAudio opens hardware by card id already, and says by what.
  const char* alsaName = nullptr;
  if (PaAlsa_GetDeviceAlsaName(index, &alsaName) == paNoError &&
      alsaName != nullptr) {
    return alsaName;
  }
#else
  (void)index;
#endif
  std::string id = CardIdName(info.name);
  if (!id.empty()) {
    return id;
  }
  // Plugin PCMs are named by their PCM name.
  return info.name != nullptr ? info.name : "";
}

HostStreamInfo StreamInfoForName(const std::string& name) {
  if (!IsPcmName(name)) {
    return {nullptr, nullptr};
  }
  auto* pcm = new NamedPcm;
  pcm->name = name;
  PaAlsa_InitializeStreamInfo(&pcm->info);
  pcm->info.deviceString = pcm->name.c_str();
  // PortAudio reads the stream information at the object's address.
  static_assert(offsetof(NamedPcm, info) == 0, "the stream information comes first");
  return {pcm, [](void* info) { delete static_cast<NamedPcm*>(info); }};
}
