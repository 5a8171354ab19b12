/*
 * Preloaded into the sanitizer test run. ALSA loads its PCM plugins (and they
 * their libraries) with dlopen and unloads them on close; memory that such a
 * library keeps in its own globals then looks leaked at exit, with a stack
 * LeakSanitizer can no longer name. Keeping every library loaded makes those
 * allocations reachable again, so that a leak report means a real leak.
 */
int dlclose(void *handle) {
  (void)handle;
  return 0;
}
