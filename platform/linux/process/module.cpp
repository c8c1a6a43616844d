#include <dlfcn.h>
#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <string>

#include "platform/module.h"

namespace quorlen {

namespace {

using FontConfigurationLoad = int (*)();
using HomeConfigurationSwitch = int (*)(int);

void* loadFontConfiguration(void* load) {
    reinterpret_cast<FontConfigurationLoad>(load)();
    return nullptr;
}

// Fonts, the font configuration and the font caches come from the system's folders only.
// The user's (~/.config/fontconfig, ~/.local/share/fonts, ~/.fonts, ~/.cache/fontconfig) are
// written by every program the user runs; a font or a cache file made there would be parsed
// inside the process that holds a key. Returns false when that cannot be ensured.
//
// The window's first text waits for the font library to read its configuration and caches
// (several milliseconds); the module's load does not need it, so it is read meanwhile, on a
// second core. The library is loaded here, before the module, so that the thread never waits
// for the module's load; the toolkit then finds the configuration read. Should the thread not
// start, the toolkit reads it itself, the user's folders still left out.
bool startSystemFontConfigurationLoad() {
    void* library = ::dlopen("libfontconfig.so.1", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return false;
    void* leaveOutHome = ::dlsym(library, "FcConfigEnableHome");
    void* load = ::dlsym(library, "FcInit");
    if (leaveOutHome == nullptr || load == nullptr) return false;
    reinterpret_cast<HomeConfigurationSwitch>(leaveOutHome)(0);
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, loadFontConfiguration, load) == 0) {
        ::pthread_detach(thread);
    }
    return true;
}

}  // namespace

int runWindowedModule(std::string_view relativePath, int argc, char** argv, KeyServiceLink& link,
                      bool groupGranted) {
    // The module is found beside the executable's real location, never through the
    // library search path or the environment.
    char executable[PATH_MAX];
    ssize_t length = ::readlink("/proc/self/exe", executable, sizeof executable - 1);
    if (length <= 0) return kModuleMissingStatus;
    std::string path(executable, static_cast<std::size_t>(length));
    path.resize(path.find_last_of('/') + 1);
    path += relativePath;
    if (!startSystemFontConfigurationLoad()) return kModuleMissingStatus;
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) return kModuleMissingStatus;
    auto entry = reinterpret_cast<WindowedEntry>(::dlsym(module, kWindowedEntryName));
    if (entry == nullptr) return kModuleMissingStatus;
    // The module stays loaded until the process ends.
    return entry(argc, argv, link, groupGranted);
}

}  // namespace quorlen
