// Preloaded by scripts/sanitize.sh: sends the undefined-behaviour sanitizer's
// reports to files named $VT_UBSAN_LOG_PATH.<pid>, as ASAN_OPTIONS=log_path
// does for AddressSanitizer's. GCC's two runtimes each carry the sanitizers'
// common code, and libubsan's own handling of UBSAN_OPTIONS=log_path binds to
// the copy in libasan (loaded first), so its reports would go to stderr only,
// where a child process's output may be lost. This library depends on
// libubsan, so it is initialised after it.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

__attribute__((constructor)) static void send_ubsan_reports_to_files(void) {
    const char* path = getenv("VT_UBSAN_LOG_PATH");
    if (!path || !*path) return;
    void* ubsan = dlopen("libubsan.so.1", RTLD_NOW | RTLD_NOLOAD);
    void (*set_path)(const char*) =
        ubsan ? (void (*)(const char*))dlsym(ubsan, "__sanitizer_set_report_path") : NULL;
    if (!set_path) {
        fprintf(stderr, "ubsan_log_path: libubsan is not loaded; its reports stay on stderr\n");
        exit(2);
    }
    set_path(path);
}
