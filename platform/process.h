#pragma once

#include <string>
#include <string_view>

namespace quorlen {

// Makes the process non-dumpable and sets its core-file limit to 0, and notes whether this
// exec was granted the program's own group. Call first thing. Returns true when both took
// effect.
bool hardenProcess();

// Whether hardenProcess found this exec granted the program's group. The windowed module
// links a copy of this state of its own, which hardenProcess never ran on: the entry point
// hands the module its answer, and the module adopts it before any self-check.
bool groupGrantedAtExec();
void adoptGroupGrantedAtExec(bool granted);

// Gives up the group granted at exec for good (real, effective and saved group all become
// the real one), so that libraries trust the environment again. Returns true when the
// process holds no other group afterwards.
bool dropGrantedGroup();

// Removes from the environment every variable that makes the toolkit or the libraries under
// it load code, or the font configuration naming the font files it parses, from a place the
// user chooses, and has cursor themes read from the system's folders only; call before the
// toolkit starts. What the variables name (plugin and module folders, driver paths) could
// otherwise put a user's library into this process after it started. A toolkit platform is
// kept only when it is one that loads no such code (the X11, Wayland and drawing-only
// platforms).
void forgetCodeSearchPaths();

// True when every entry of `platforms` (a ';'-separated toolkit platform list) is a platform
// that loads no code from the user's folders: xcb, wayland, wayland-egl, offscreen, minimal,
// vnc. Others (vkkhrdisplay loads the Vulkan loader, which takes layers and drivers from the
// user's own folders) are not kept.
bool toolkitPlatformKept(std::string_view platforms);

// Returns true when the running program is the trusted installed build: not run by root,
// hardened by hardenProcess, granted the program's group at exec (so not traced then), and
// every executable mapping (program and libraries) comes
// from a root-owned file that only root can change, in root-owned directories. False
// otherwise, including when anything cannot be checked. Writes nothing.
bool codeIntegrityHolds();

// Why codeIntegrityHolds() is false, as a few words for a line on standard error ("it runs
// as root", "it was started traced, ...", "it is not the installed program, ..."); empty when
// it holds. Writes nothing.
std::string codeIntegrityProblem();

}  // namespace quorlen
