// Hosts end with the plug-in's threads still running, as a NetBackup process does: the server of
// an event channel and the asynchronous worker stay until the process ends. The leak checker's
// scan of a running thread's dynamic TLS of a dlopen'ed library crashes the checker (not the
// program); it scans no TLS in the programs that link this file (ost-host and the end-to-end
// tests that keep such threads). Pointers held only in TLS would then be reported, never hidden.
extern "C" const char* __lsan_default_options() { return "use_tls=0"; }
