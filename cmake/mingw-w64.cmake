# Cross build for 64-bit Windows with Debian's mingw-w64 (posix threads), tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Through a script that keeps CTest's pipes from the processes Wine starts on the side.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tests/support/wine_test.sh)

# The third-party libraries cross-built by scripts/build-windows-deps.sh: a prefix of static
# libraries found through its pkg-config files. Without one only the portable core is built.
# An empty value is looked for again, so a prefix built after the first configure is found.
if(NOT DESKFORGE_WINDOWS_DEPS)
  if(DEFINED ENV{DESKFORGE_WINDOWS_DEPS})
    set(DESKFORGE_WINDOWS_DEPS "$ENV{DESKFORGE_WINDOWS_DEPS}")
  elseif(EXISTS /var/cache/deskforge-windows-deps/current/.complete)
    set(DESKFORGE_WINDOWS_DEPS /var/cache/deskforge-windows-deps/current)
  else()
    set(DESKFORGE_WINDOWS_DEPS "")
  endif()
  set(DESKFORGE_WINDOWS_DEPS "${DESKFORGE_WINDOWS_DEPS}" CACHE PATH "Prefix of the cross-built libraries"
      FORCE)
endif()
if(DESKFORGE_WINDOWS_DEPS)
  if(NOT EXISTS "${DESKFORGE_WINDOWS_DEPS}/.complete")
    message(FATAL_ERROR "${DESKFORGE_WINDOWS_DEPS} is no complete prefix: run scripts/build-windows-deps.sh")
  endif()
  list(PREPEND CMAKE_FIND_ROOT_PATH "${DESKFORGE_WINDOWS_DEPS}")
  set(ENV{PKG_CONFIG_LIBDIR} "${DESKFORGE_WINDOWS_DEPS}/lib/pkgconfig:${DESKFORGE_WINDOWS_DEPS}/share/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
endif()
