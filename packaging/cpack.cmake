# Desktop integration files and the Debian package.
#
#   cmake --build BUILD --target package          (or: cpack --config BUILD/CPackConfig.cmake)
#
# builds BUILD/quorlen-safe_<version>_<arch>.deb, installing under /usr. The package's
# files are owned by root with modes 755/644, which the program's self-check requires.

set(QUORLEN_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(QUORLEN_PACKAGING_OUT ${PROJECT_BINARY_DIR}/packaging)
set(QUORLEN_PACKAGE_MAINTAINER "Quorlen <maintainers@quorlen.invalid>"
    CACHE STRING "Maintainer of the Debian package: name <address>")

# The man page and the changelog are installed compressed, as Debian's policy asks;
# gzip -n keeps the name and time out of the output so the package is reproducible.
find_program(QUORLEN_GZIP gzip REQUIRED)
configure_file(${QUORLEN_PACKAGING_DIR}/changelog.in ${QUORLEN_PACKAGING_OUT}/changelog @ONLY)
add_custom_command(
  OUTPUT ${QUORLEN_PACKAGING_OUT}/quorlen-safe.1.gz
  COMMAND ${QUORLEN_GZIP} -9nc ${QUORLEN_PACKAGING_DIR}/quorlen-safe.1
          > ${QUORLEN_PACKAGING_OUT}/quorlen-safe.1.gz
  DEPENDS ${QUORLEN_PACKAGING_DIR}/quorlen-safe.1 VERBATIM)
add_custom_command(
  OUTPUT ${QUORLEN_PACKAGING_OUT}/changelog.gz
  COMMAND ${QUORLEN_GZIP} -9nc ${QUORLEN_PACKAGING_OUT}/changelog
          > ${QUORLEN_PACKAGING_OUT}/changelog.gz
  DEPENDS ${QUORLEN_PACKAGING_OUT}/changelog VERBATIM)
add_custom_target(quorlen_packaging_files ALL
  DEPENDS ${QUORLEN_PACKAGING_OUT}/quorlen-safe.1.gz ${QUORLEN_PACKAGING_OUT}/changelog.gz)

install(FILES ${QUORLEN_PACKAGING_DIR}/com.quorlen.safe.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${QUORLEN_PACKAGING_DIR}/com.quorlen.safe.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${QUORLEN_PACKAGING_DIR}/com.quorlen.safe.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${QUORLEN_PACKAGING_OUT}/quorlen-safe.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${QUORLEN_PACKAGING_DIR}/copyright ${QUORLEN_PACKAGING_OUT}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# ---- The key guard's systemd units and the package's maintainer scripts ----------------------
# The socket path, the state folder and the program's group are the guard's own, read from
# platform/linux/shared/guard_protocol.h so that the units, the scripts and the guard cannot disagree.
set(QUORLEN_PACKAGE_PREFIX /usr)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/platform/linux/shared/guard_protocol.h)
function(quorlen_protocol_value name pattern out)
  file(STRINGS ${PROJECT_SOURCE_DIR}/platform/linux/shared/guard_protocol.h line REGEX "${name} = \"")
  if(NOT line MATCHES "${name} = \"(${pattern})\"")
    message(FATAL_ERROR "platform/linux/shared/guard_protocol.h: no ${name} of the form ${pattern}")
  endif()
  set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()
quorlen_protocol_value(kSocketPath "/run/[a-z0-9./-]+" QUORLEN_GUARD_SOCKET)
# postrm removes this folder on purge: only a plain folder under /var/lib will do.
quorlen_protocol_value(kStateDirectory "/var/lib/[a-z0-9][a-z0-9.-]*" QUORLEN_GUARD_STATE_PATH)
quorlen_protocol_value(kProgramGroup "[a-z][a-z0-9-]*" QUORLEN_PROGRAM_GROUP)
string(REGEX REPLACE "^/var/lib/" "" QUORLEN_GUARD_STATE ${QUORLEN_GUARD_STATE_PATH})

# The init script starts the guard with the unit's resource limits: the unit's Limit* lines
# become prlimit's options there, so the unit is the one place they are set. A Limit* that
# has no plain prlimit counterpart stops the build rather than leave the init script without
# it. (MemoryMax and the like are cgroup settings, which no rlimit stands for.)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${QUORLEN_PACKAGING_DIR}/quorlen-guard.service.in)
file(STRINGS ${QUORLEN_PACKAGING_DIR}/quorlen-guard.service.in unit_limits REGEX "^Limit")
set(QUORLEN_GUARD_LIMITS)
foreach(line IN LISTS unit_limits)
  if(NOT line MATCHES "^Limit([A-Z]+)=([^ ]+)$")
    message(FATAL_ERROR "quorlen-guard.service.in: cannot read '${line}'")
  endif()
  set(limit ${CMAKE_MATCH_1})
  string(REPLACE ":" ";" values ${CMAKE_MATCH_2})
  set(converted)
  # Sizes go to prlimit in bytes, as setrlimit takes them; systemd's suffixes count in 1024s.
  set(sizes CORE DATA FSIZE MEMLOCK AS STACK RSS MSGQUEUE)
  set(counts NOFILE NPROC LOCKS SIGPENDING)
  foreach(value IN LISTS values)
    if(value STREQUAL "infinity")
      set(value unlimited)
    elseif(limit IN_LIST sizes AND value MATCHES "^([0-9]+)([KMG]?)$")
      set(scale_ 1)
      set(scale_K 1024)
      set(scale_M 1048576)
      set(scale_G 1073741824)
      math(EXPR value "${CMAKE_MATCH_1} * ${scale_${CMAKE_MATCH_2}}")
    elseif(NOT (limit IN_LIST counts AND value MATCHES "^[0-9]+$"))
      message(FATAL_ERROR "quorlen-guard.service.in: no prlimit option for ${line}")
    endif()
    list(APPEND converted ${value})
  endforeach()
  string(TOLOWER ${limit} option)
  list(JOIN converted ":" converted)
  list(APPEND QUORLEN_GUARD_LIMITS --${option}=${converted})
endforeach()
list(JOIN QUORLEN_GUARD_LIMITS " " QUORLEN_GUARD_LIMITS)

# One template, two services: the package's guard under /usr, and the guard of an install
# from source under this build's prefix (packaging/install-from-source puts those units in
# /etc/systemd/system and the init script in /etc/init.d). The socket is the same for both.
foreach(variant IN ITEMS package local)
  if(variant STREQUAL package)
    set(QUORLEN_GUARD_PROGRAM
        ${QUORLEN_PACKAGE_PREFIX}/${CMAKE_INSTALL_LIBEXECDIR}/quorlen-safe/quorlen-guard)
  else()
    set(QUORLEN_GUARD_PROGRAM ${CMAKE_INSTALL_FULL_LIBEXECDIR}/quorlen-safe/quorlen-guard)
  endif()
  configure_file(${QUORLEN_PACKAGING_DIR}/quorlen-guard.service.in
                 ${QUORLEN_PACKAGING_OUT}/${variant}/quorlen-guard.service @ONLY)
  configure_file(${QUORLEN_PACKAGING_DIR}/quorlen-guard.socket.in
                 ${QUORLEN_PACKAGING_OUT}/${variant}/quorlen-guard.socket @ONLY)
  configure_file(${QUORLEN_PACKAGING_DIR}/quorlen-guard.init.in
                 ${QUORLEN_PACKAGING_OUT}/${variant}/quorlen-guard.init @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
endforeach()
# Installed with the package only: a plain `cmake --install` (tests, other prefixes) must not
# drop units into this machine's systemd folders. /lib/systemd/system is Debian 12's unit
# folder (systemd.pc's systemdsystemunitdir, where debhelper puts units).
install(FILES ${QUORLEN_PACKAGING_OUT}/package/quorlen-guard.service
              ${QUORLEN_PACKAGING_OUT}/package/quorlen-guard.socket
        DESTINATION /lib/systemd/system COMPONENT package-only EXCLUDE_FROM_ALL)
# Where systemd is not the init: the init script, and the rotation of the log it writes.
# Both are conffiles (maintainer/conffiles).
install(PROGRAMS ${QUORLEN_PACKAGING_OUT}/package/quorlen-guard.init RENAME quorlen-guard
        DESTINATION /etc/init.d COMPONENT package-only EXCLUDE_FROM_ALL)
install(FILES ${QUORLEN_PACKAGING_DIR}/quorlen-guard.logrotate RENAME quorlen-guard
        DESTINATION /etc/logrotate.d COMPONENT package-only EXCLUDE_FROM_ALL)

set(QUORLEN_PACKAGED_PROGRAM ${QUORLEN_PACKAGE_PREFIX}/${CMAKE_INSTALL_BINDIR}/quorlen-safe)
set(QUORLEN_MAINTAINER_SCRIPTS)
foreach(script IN ITEMS postinst prerm postrm)
  configure_file(${QUORLEN_PACKAGING_DIR}/maintainer/${script}.in
                 ${QUORLEN_PACKAGING_OUT}/maintainer/${script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
  list(APPEND QUORLEN_MAINTAINER_SCRIPTS ${QUORLEN_PACKAGING_OUT}/maintainer/${script})
endforeach()
list(APPEND QUORLEN_MAINTAINER_SCRIPTS ${QUORLEN_PACKAGING_DIR}/maintainer/conffiles)

# ---- The Debian package -------------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorlen-safe)
set(CPACK_PACKAGE_VENDOR Quorlen)
set(CPACK_PACKAGE_CONTACT "${QUORLEN_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${QUORLEN_PACKAGE_PREFIX})
# Everything `cmake --install` installs, and the package's own files on top.
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};ALL;/"
    "${PROJECT_BINARY_DIR};${PROJECT_NAME};package-only;/")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "on-device key safe with owner authentication")
set(CPACK_PACKAGE_DESCRIPTION
  "Quorlen Key Safe keeps master keys and passwords on this one device, in the\n"
  "desktop's Secret Service store, and hands one out only after the device\n"
  "owner has authenticated through polkit. It adds a key under a name, copies\n"
  "a key to the clipboard for 20 seconds, and deletes a key for good.\n"
  "\n"
  "There is no file store, no sync, no network access and no recovery.\n"
  "\n"
  "Purging the package deletes the key guard's device key in\n"
  "${QUORLEN_GUARD_STATE_PATH}, which makes every key stored with this package\n"
  "unreadable for good. Removing the package keeps the device key.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUORLEN_PACKAGE_MAINTAINER}")
# The libraries are found by dpkg-shlibdeps, from the program and the windowed module;
# these are the parts loaded at run time that no library link names.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# adduser for the program's group (postinst). The guard reaches the TPM through the TCTI
# that libtss2-tctildr loads by name at run time (libtss2-tcti-device0 for /dev/tpmrm0), and
# opens the device through the tss group that tpm-udev makes and gives the device to.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "qt6-qpa-plugins, polkitd, adduser, libtss2-tcti-device0, tpm-udev")
# invoke-rc.d --skip-systemd-native in the maintainer scripts, for the init script.
set(CPACK_DEBIAN_PACKAGE_PREDEPENDS "init-system-helpers (>= 1.54~)")
# A Secret Service provider on the session bus, and a polkit agent in the desktop session
# to ask for the owner's password. Debian has a virtual package for polkit agents only.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring, policykit-1-gnome | polkit-1-auth-agent")
# Root-owned, 755 folders and 644/755 files, whatever the umask of the build.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The program's group and setgid mode, the guard's socket or init script, what purge removes,
# and the files in /etc that are the administrator's to change.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${QUORLEN_MAINTAINER_SCRIPTS})
# Debug information stays in the build folder; the package carries stripped code.
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
