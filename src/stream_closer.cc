#include "stream_closer.h"

#include <pthread.h>

#include <memory>
#include <utility>

#include "portaudio_lock.h"
#include "quiet_libraries.h"

StreamCloser* StreamCloser::Close(PaStream* stream,
                                  std::function<void()> aborted,
                                  std::function<void()> closed) {
  auto* closer = new StreamCloser(stream, std::move(aborted), std::move(closed));
  // The thread may outlive the environment that started it (a terminated
  // worker): the addon keeps itself loaded (module_pin.h).
  pthread_t thread{};
  closer->holders_.fetch_add(1);  // the closing thread's
  if (pthread_create(&thread, nullptr, &StreamCloser::Run, closer) != 0) {
    // No thread to spare: close here, as stop() always used to.
    closer->holders_.fetch_sub(1);
    closer->CloseNow();
    return closer;
  }
  pthread_detach(thread);
  return closer;
}

void* StreamCloser::Run(void* self) {
  auto* closer = static_cast<StreamCloser*>(self);
  closer->CloseNow();
  closer->Release();
  return nullptr;
}

void StreamCloser::Release() {
  if (holders_.fetch_sub(1) == 1) {
    delete this;
  }
}

void StreamCloser::CloseNow() {
  // ALSA is silenced per thread, JACK's printers are swapped globally: both
  // under the lock, as every other section does.
  std::unique_ptr<QuietLibraries> quiet;
  {
    PortAudioLock lock;
    quiet = std::make_unique<QuietLibraries>();
  }
  // Joins the callback thread (PortAudio lets it be cancelled only while it
  // waits for the device), then drops what the device still holds.
  Pa_AbortStream(stream_);
  aborted_();
  aborted_ = nullptr;
  {
    PortAudioLock lock;
    Pa_CloseStream(stream_);
    lock.Terminate();
    quiet.reset();
  }
  stream_ = nullptr;
  closed_();
  closed_ = nullptr;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    isClosed_ = true;
  }
  done_.notify_all();
}

bool StreamCloser::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> guard(mutex_);
  return done_.wait_for(guard, timeout, [this] { return isClosed_; });
}
