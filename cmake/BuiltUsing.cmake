# Run by cpack (CPACK_PROJECT_CONFIG_FILE) before it writes the package.
#
# The .deb's executable takes the C and C++ run-times, re2, libmd and zlib as
# shared libraries, but links libbacktrace (the compiler's) statically, so
# its package carries part of another source package: Debian's Built-Using
# names it with the exact source version, so the archive keeps that source as
# long as the package exists. The archives that really went into the
# executable are read from the linker's map (CPACK_KELVANE_LINK_MAP): every
# archive outside this build tree, each mapped to the Debian package that
# owns it and from there to that package's source and source version. The
# start files and libc_nonshared.a, which every dynamically linked program
# takes from the C library and the compiler, are not counted, as Debian
# counts them for no package.
#
# cpack has no variable of its own for Built-Using; it writes each control
# field as "Name: value" on a line of its own, so the field is added as a
# second line of the Source value (Depends would not do: cpack appends the
# computed shared library dependencies to it).
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

if(NOT EXISTS "${CPACK_KELVANE_LINK_MAP}")
  message(FATAL_ERROR "Built-Using: no link map at '${CPACK_KELVANE_LINK_MAP}'; build kelvane-plugin first")
endif()
if(NOT CPACK_DEBIAN_PACKAGE_SOURCE)
  message(FATAL_ERROR "Built-Using: it is written on the line after Source, which is not set")
endif()

# Absolute paths of the archives a member was taken from (lib.a(member.o); an
# archive the linker only searched is no part of the executable) and of the
# object files, in the forms both GNU ld and lld print them, one each.
execute_process(
  COMMAND grep -oE "(^|[[:space:]])/[^][[:space:]():]+(\\.a\\(|\\.o([(:]|$))" "${CPACK_KELVANE_LINK_MAP}"
  COMMAND sed -E "s/^[[:space:]]+//; s/[(:]$//"
  COMMAND sort -u
  OUTPUT_VARIABLE inputs
  RESULTS_VARIABLE rcs)
if(NOT rcs STREQUAL "0;0;0")
  message(FATAL_ERROR "Built-Using: no library found in ${CPACK_KELVANE_LINK_MAP} (${rcs})")
endif()
string(STRIP "${inputs}" inputs)
string(REPLACE "\n" ";" inputs "${inputs}")

file(REAL_PATH "${CPACK_KELVANE_BINARY_DIR}" build_dir)
set(sources)
foreach(input IN LISTS inputs)
  file(REAL_PATH "${input}" path)
  # The plug-in's own objects and archives, and the start files.
  string(FIND "${path}" "${build_dir}/" at)
  if(at EQUAL 0 OR path MATCHES "\\.o$" OR path MATCHES "/libc_nonshared\\.a$")
    continue()
  endif()
  execute_process(COMMAND dpkg-query -S "${path}"
    OUTPUT_VARIABLE owner RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0)
    # Paths are registered as the package installs them, which may go through
    # a directory link that the real path resolves.
    execute_process(COMMAND dpkg-query -S "${input}"
      OUTPUT_VARIABLE owner RESULT_VARIABLE rc ERROR_QUIET)
  endif()
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "Built-Using: ${input} is linked in but belongs to no Debian package")
  endif()
  string(REGEX REPLACE ":[^:]*$" "" owner "${owner}")   # "pkg:arch: path" -> "pkg:arch"
  string(REGEX REPLACE ",.*" "" owner "${owner}")       # a path shared by several packages
  execute_process(COMMAND dpkg-query -W "-f=\${source:Package} (= \${source:Version})" "${owner}"
    OUTPUT_VARIABLE source RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR source STREQUAL "")
    message(FATAL_ERROR "Built-Using: no source package for ${owner}: ${err}")
  endif()
  list(APPEND sources "${source}")
endforeach()
list(REMOVE_DUPLICATES sources)
list(SORT sources)
list(JOIN sources ", " built_using)
if(built_using STREQUAL "")
  message(FATAL_ERROR "Built-Using: the link map names no library outside the build tree")
endif()
message(STATUS "Built-Using: ${built_using}")
string(APPEND CPACK_DEBIAN_PACKAGE_SOURCE "\nBuilt-Using: ${built_using}")
