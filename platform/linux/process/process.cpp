#include <grp.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string_view>

#include <fstream>
#include <string>

#include "platform/linux/shared/code_integrity.h"
#include "platform/linux/shared/guard_protocol.h"
#include "platform/process.h"

namespace quorlen {
namespace {

// Set by hardenProcess, before the group can have been dropped.
bool groupGranted = false;

}  // namespace

bool hardenProcess() {
    // Read from the kernel's auxiliary vector, not the environment: only a setgid exec is
    // in secure-execution mode.
    const gid_t effective = ::getegid();
    // The kernel grants the program's group only to an exec of the setgid file that no
    // unprivileged process traces.
    const std::string groupName(guard::kProgramGroup);
    const struct group* program = ::getgrnam(groupName.c_str());
    groupGranted = program != nullptr && effective == program->gr_gid && effective != ::getgid() &&
                   ::getauxval(AT_SECURE) != 0;
    const bool undumpable = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
    const struct rlimit none { 0, 0 };
    const bool noCore = ::setrlimit(RLIMIT_CORE, &none) == 0;
    return undumpable && noCore;
}

bool groupGrantedAtExec() { return groupGranted; }

void adoptGroupGrantedAtExec(bool granted) { groupGranted = granted; }

void forgetCodeSearchPaths() {
    // Read by Qt, GIO, GTK (through a platform theme), libglvnd, Mesa, Vulkan, VA-API,
    // VDPAU and ICU. Most of these libraries stop honouring their variables only while the
    // process runs with ids that differ, which the group drop ends.
    static constexpr const char* kVariables[] = {
        "QT_PLUGIN_PATH",
        "QT_QPA_PLATFORM_PLUGIN_PATH",
        "QML_IMPORT_PATH",
        "QML2_IMPORT_PATH",
        // Qt's event loop must stay GLib's: the key guard's answers arrive there.
        "QT_NO_GLIB",
        "GIO_EXTRA_MODULES",
        "GIO_MODULE_DIR",
        "GTK_MODULES",
        "GTK3_MODULES",
        "GTK_PATH",
        "GTK_EXE_PREFIX",
        "GTK_DATA_PREFIX",
        "GTK_IM_MODULE_FILE",
        "GDK_PIXBUF_MODULE_FILE",
        "GDK_PIXBUF_MODULEDIR",
        "LIBGL_DRIVERS_PATH",
        "EGL_DRIVERS_PATH",
        "GBM_BACKENDS_PATH",
        "__EGL_VENDOR_LIBRARY_DIRS",
        "__EGL_VENDOR_LIBRARY_FILENAMES",
        "__GLX_VENDOR_LIBRARY_NAME",
        "VK_ICD_FILENAMES",
        "VK_DRIVER_FILES",
        "VK_ADD_DRIVER_FILES",
        "VK_LAYER_PATH",
        "VK_ADD_LAYER_PATH",
        "VK_INSTANCE_LAYERS",
        "LIBVA_DRIVERS_PATH",
        "VDPAU_DRIVER_PATH",
        "ICU_DATA",
        "LD_PRELOAD",
        "LD_LIBRARY_PATH",
        "LD_AUDIT",
        "GCONV_PATH",
        // The font configuration, which names the font files FreeType parses: the system's.
        "FONTCONFIG_FILE",
        "FONTCONFIG_PATH",
        "FONTCONFIG_SYSROOT",
        // A generic input plugin whose touchscreen library loads its modules from a folder
        // these name.
        "QT_QPA_GENERIC_PLUGINS",
        "TSLIB_PLUGINDIR",
        "TSLIB_CONFFILE",
        "TSLIB_TSDEVICE",
        "TSLIB_CALIBFILE",
        "TSLIB_CONSOLEDEVICE",
        "TSLIB_FBDEVICE",
    };
    for (const char* name : kVariables) ::unsetenv(name);
    // The pointer's shapes: the cursor library reads its themes from ~/.icons before the
    // system's folders, whatever theme is named.
    ::setenv("XCURSOR_PATH", "/usr/share/icons:/usr/share/pixmaps", 1);
    if (const char* platform = std::getenv("QT_QPA_PLATFORM");
        platform != nullptr && !toolkitPlatformKept(platform)) {
        ::unsetenv("QT_QPA_PLATFORM");
    }
}

bool toolkitPlatformKept(std::string_view platforms) {
    static constexpr std::string_view kKept[] = {"xcb",       "wayland", "wayland-egl",
                                                 "offscreen", "minimal", "vnc"};
    while (!platforms.empty()) {
        const std::size_t end = platforms.find(';');
        std::string_view entry = platforms.substr(0, end);
        // A platform may carry options after a colon ("xcb:no-grab").
        entry = entry.substr(0, entry.find(':'));
        if (std::find(std::begin(kKept), std::end(kKept), entry) == std::end(kKept)) return false;
        if (end == std::string_view::npos) break;
        platforms.remove_prefix(end + 1);
    }
    return true;
}

bool dropGrantedGroup() {
    const gid_t real = ::getgid();
    return ::setresgid(real, real, real) == 0 && ::getegid() == real;
}

bool codeIntegrityHolds() { return codeIntegrityProblem().empty(); }

std::string codeIntegrityProblem() {
    if (::getuid() == 0 || ::geteuid() == 0) {
        return "it never opens for root; start it as your own user";
    }
    if (!groupGranted) {
        // The file installed as the package installs it, yet no group: the exec was traced.
        const std::string groupName(guard::kProgramGroup);
        const struct group* program = ::getgrnam(groupName.c_str());
        struct stat self {};
        if (program != nullptr && ::stat("/proc/self/exe", &self) == 0 && self.st_uid == 0 &&
            self.st_gid == program->gr_gid && (self.st_mode & S_ISGID) != 0) {
            return "it was started traced (strace, gdb, a debugger), so the kernel did not grant "
                   "it its group " +
                   groupName + "; start it untraced";
        }
        return "it is not the installed program (this file is not root's, setgid to the group " +
               groupName + "): install it and start the installed quorlen-safe";
    }
    struct rlimit core {};
    if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0 || ::getrlimit(RLIMIT_CORE, &core) != 0 ||
        core.rlim_cur != 0) {
        return "it could not make itself undumpable";
    }
    std::ifstream maps("/proc/self/maps");
    if (!maps || !executableMappingsOnlyRootCanChange(maps)) {
        return "it is not the installed program: it runs code from a file that someone other "
               "than root can change (a build folder, a copy, or an install prefix its group "
               "may write)";
    }
    return {};
}

}  // namespace quorlen
