// The key guard: seals and opens the program's keys, for the installed program only, and
// only after the owner has answered polkit. Runs as root.
//
//   quorlen-guard                 serve (systemd's socket, or the fixed socket path)
//   quorlen-guard --status        say where the device key is kept, and exit (0 when the
//                                 guard could use it, 1 otherwise)
//
// Tests and machines without systemd start it by hand; these options, for root only, point
// it at other places: --socket PATH, --state-directory DIR, --program PATH, --group NAME, and
// --tpm TCTI for the TPM ("device:/dev/tpmrm0", "swtpm:path=SOCKET", or "none" for a
// machine without one). By default the TPM is /dev/tpmrm0 where that exists.

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <glib-unix.h>
#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "guard/authority.h"
#include "guard/caller_limits.h"
#include "guard/key_store.h"
#include "guard/listener.h"
#include "guard/service.h"
#include "guard/tpm.h"
#include "platform/linux/shared/glib_handles.h"
#include "platform/linux/shared/guard_protocol.h"

namespace {

using namespace quorlen;
using namespace quorlen::guard;

struct Options {
    std::string socket{kSocketPath};
    std::string stateDirectory{kStateDirectory};
    std::string program;
    std::string group{kProgramGroup};
    std::string tpm;  // a TCTI, "none", or empty for the default
    bool status = false;
};

bool parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        const bool hasValue = i + 1 < argc;
        if (arg == "--status") {
            options.status = true;
        } else if (arg == "--socket" && hasValue) {
            options.socket = argv[++i];
        } else if (arg == "--state-directory" && hasValue) {
            options.stateDirectory = argv[++i];
        } else if (arg == "--program" && hasValue) {
            options.program = argv[++i];
        } else if (arg == "--group" && hasValue) {
            options.group = argv[++i];
        } else if (arg == "--tpm" && hasValue &&
                   (std::string_view(argv[i + 1]) == "none" || acceptedTcti(argv[i + 1]))) {
            options.tpm = argv[++i];
        } else {
            return false;
        }
    }
    return true;
}

// The installed program beside this guard: QUORLEN_PROGRAM_FROM_GUARD is its path relative
// to the guard's folder. Empty when the guard's own place cannot be read.
std::string installedProgram() {
    glib::String self(g_file_read_link("/proc/self/exe", nullptr));
    if (!self) return {};
    glib::String folder(g_path_get_dirname(self.get()));
    glib::String joined(g_build_filename(folder.get(), QUORLEN_PROGRAM_FROM_GUARD, nullptr));
    glib::String canonical(g_canonicalize_filename(joined.get(), nullptr));
    return canonical.get();
}

// How the key store reaches the TPM that `tpm` names, /dev/tpmrm0 where that exists when
// `tpm` is empty; an empty connector for no TPM.
ChipConnector tpmConnector(std::string tpm) {
    if (tpm.empty() && ::access(std::string(kTpmDevice).c_str(), F_OK) == 0) {
        tpm = "device:" + std::string(kTpmDevice);
    }
    if (tpm.empty() || tpm == "none") return {};
    return
        [tpm](std::string& why) -> std::unique_ptr<SealingChip> { return Tpm::connect(tpm, why); };
}

// The socket systemd passed (LISTEN_FDS), or -1.
int activatedSocket() {
    const char* pid = std::getenv("LISTEN_PID");
    const char* fds = std::getenv("LISTEN_FDS");
    if (pid == nullptr || fds == nullptr) return -1;
    if (std::strtol(pid, nullptr, 10) != static_cast<long>(::getpid())) return -1;
    if (std::strtol(fds, nullptr, 10) < 1) return -1;
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    return 3;  // SD_LISTEN_FDS_START
}

// Binds the socket at `path` in a root-owned folder anyone may enter. Only root and the
// program's `group` may connect, so no other process can even queue a connection (the
// guard still judges every caller); as the socket unit sets it.
glib::Object<GSocket> listenAt(const std::string& path, gid_t group) {
    const std::string folder = path.substr(0, path.find_last_of('/'));
    ::mkdir(folder.c_str(), 0755);
    ::unlink(path.c_str());
    GError* raw = nullptr;
    glib::Object<GSocket> socket(
        g_socket_new(G_SOCKET_FAMILY_UNIX, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, &raw));
    glib::Error error(raw);
    if (!socket) return nullptr;
    const glib::Object<GSocketAddress> address(g_unix_socket_address_new(path.c_str()));
    g_socket_set_listen_backlog(socket.get(), kListenBacklog);
    if (!g_socket_bind(socket.get(), address.get(), TRUE, &raw) ||
        ::chown(path.c_str(), 0, group) != 0 || ::chmod(path.c_str(), 0660) != 0 ||
        !g_socket_listen(socket.get(), &raw)) {
        error.reset(raw);
        std::fprintf(stderr, "quorlen-guard: cannot listen at %s: %s\n", path.c_str(),
                     raw ? raw->message : std::strerror(errno));
        return nullptr;
    }
    return socket;
}

// Gives up the capability to change files' owners, needed only to give the socket to the
// program's group: a guard started by its init script holds it for that alone.
void dropChangeOwner() {
    ::prctl(PR_CAPBSET_DROP, CAP_CHOWN, 0, 0, 0);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    std::array<__user_cap_data_struct, 2> data{};
    if (::syscall(SYS_capget, &header, data.data()) != 0) return;
    constexpr std::uint32_t kChown = 1U << CAP_CHOWN;
    data[0].effective &= ~kChown;
    data[0].permitted &= ~kChown;
    data[0].inheritable &= ~kChown;
    ::syscall(SYS_capset, &header, data.data());
}

// Sets the open files the guard allows itself to the unit's LimitNOFILE, so that a guard
// started by hand holds the same (lower where the hard limit is lower). Returns the limit
// in force.
std::size_t limitOpenFiles() {
    struct rlimit files {};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return kOpenFiles;
    rlim_t wanted = kOpenFiles;
    if (files.rlim_max != RLIM_INFINITY && files.rlim_max < wanted) wanted = files.rlim_max;
    const struct rlimit limit { wanted, wanted };
    if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) return wanted;
    return files.rlim_cur;
}

gboolean quit(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    // The device key and the secrets passing through are never written to a core file, and
    // no process may attach to read them.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const struct rlimit none { 0, 0 };
    ::setrlimit(RLIMIT_CORE, &none);
    // The TPM stack dumps whole commands and responses, an unsealed key among them, at its
    // debug levels, which its TSS2_LOG variable turns on: here it reports errors only.
    ::setenv("TSS2_LOG", "all+error", 1);
    ::unsetenv("TSS2_LOGFILE");
    // A TPM reached over a socket that has gone away must fail the call, not end the guard.
    std::signal(SIGPIPE, SIG_IGN);
    const std::size_t openFiles = limitOpenFiles();

    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: quorlen-guard [--status] [--socket PATH] [--state-directory DIR] "
                     "[--program PATH] [--group NAME] [--tpm TCTI|none]\n");
        return 64;
    }
    if (options.program.empty()) options.program = installedProgram();
    const struct group* group = ::getgrnam(options.group.c_str());
    if (group == nullptr) {
        std::fprintf(stderr, "quorlen-guard: no group %s: the program is not installed\n",
                     options.group.c_str());
        return 1;
    }
    const gid_t programGroup = group->gr_gid;

    const DeviceKeyStart start = openDeviceKey(options.stateDirectory, tpmConnector(options.tpm));
    if (options.status) {
        std::printf("%s\n", start.report.c_str());
        return start.key && start.key->use() != nullptr ? 0 : 1;
    }
    if (!start.key) {
        std::fprintf(stderr, "quorlen-guard: %s\n", start.report.c_str());
        return 1;
    }
    DeviceKey& deviceKey = *start.key;
    // Logged before the socket exists, so that whoever finds the socket finds this line too.
    g_message("%s", start.report.c_str());

    // Taken over before the socket exists: a stop asked for as soon as the socket appears
    // ends the guard cleanly once its loop runs, not by the signal's default action.
    const std::unique_ptr<GMainLoop, decltype(&g_main_loop_unref)> loop(
        g_main_loop_new(nullptr, FALSE), &g_main_loop_unref);
    g_unix_signal_add(SIGTERM, quit, loop.get());
    g_unix_signal_add(SIGINT, quit, loop.get());

    glib::Object<GSocket> socket;
    const int activated = activatedSocket();
    if (activated >= 0) {
        GError* raw = nullptr;
        socket.reset(g_socket_new_from_fd(activated, &raw));
        const glib::Error error(raw);
    } else {
        socket = listenAt(options.socket, programGroup);
        dropChangeOwner();
    }
    if (!socket) return 1;

    Authority authority;
    authority.watch();
    GuardService guard(TrustedProgram{options.program, programGroup, "/proc"}, deviceKey, authority,
                       callerCapacity(openFiles));
    // Accepted by the guard itself: a peer without the program's group is closed unread.
    const Listener listener(
        g_socket_get_fd(socket.get()), programGroup,
        [&guard](int connection, const struct ucred& peer) { guard.accept(connection, peer); });
    g_message("serving at %s for %s, %zu callers at most",
              activated >= 0 ? "the socket systemd passed" : options.socket.c_str(),
              options.program.c_str(), callerCapacity(openFiles));

    g_main_loop_run(loop.get());
    if (activated < 0) ::unlink(options.socket.c_str());
    if (deviceKey.kind() == KeyStoreKind::tpm) {
        // One unseal per start, however many keys were opened.
        g_message("stopped; the TPM unsealed the device key %llu time(s) since start",
                  static_cast<unsigned long long>(deviceKey.unseals()));
    }
    return 0;
}
