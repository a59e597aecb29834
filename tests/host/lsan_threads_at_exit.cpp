// The event-channel tests end with the plug-in's event threads still running, as a host process
// does: the server of an event channel stays until the process ends. The leak checker's scan of
// a running thread's dynamic TLS of a dlopen'ed library crashes the checker (not the program);
// it scans no TLS here. Pointers held only in TLS would then be reported, never hidden.
extern "C" const char* __lsan_default_options() { return "use_tls=0"; }
