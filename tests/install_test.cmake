# Installs the build into a scratch prefix and uses it as an outside project
# would: checks the installed files, runs the installed tool, and builds and
# runs install_test.c once through find_package(vellix CONFIG) and once
# through pkg-config.  Run by CTest as
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=...
#         -DC_COMPILER=... -DCXX_COMPILER=... -DVERSION=... -DLIBDIR=...
#         -DMANDIR=... -DDATAROOTDIR=... -DSANITIZE=ON|OFF -DSTATIC=ON|OFF
#         -DTOOLS=ON|OFF -P install_test.cmake
cmake_minimum_required(VERSION 3.25)

foreach(var BUILD_DIR SOURCE_DIR WORK_DIR GENERATOR C_COMPILER CXX_COMPILER VERSION LIBDIR
    MANDIR DATAROOTDIR)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "install test: ${var} is not set")
  endif()
endforeach()

# Runs a command; stops the test when it fails.  Its stdout lands in `out`.
function(run_ok what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE o ERROR_VARIABLE e)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "install test: ${what} failed (${rc}):\n${ARGN}\n${o}\n${e}")
  endif()
  set(out "${o}" PARENT_SCOPE)
endfunction()

function(expect_equal what got want)
  if(NOT "${got}" STREQUAL "${want}")
    message(FATAL_ERROR "install test: ${what}:\n  got:  '${got}'\n  want: '${want}'")
  endif()
endfunction()

set(prefix "${WORK_DIR}/prefix")
set(libdir "${prefix}/${LIBDIR}")
set(missing "${WORK_DIR}/no such file.pdf")
set(sanitize_flags "")
if(SANITIZE)
  set(sanitize_flags "-fsanitize=address,undefined")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

run_ok("cmake --install" "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")

# The installed files.
set(want_files
  include/vellix.h
  ${LIBDIR}/libvellix.so.${VERSION}
  ${LIBDIR}/libvellix.so.0
  ${LIBDIR}/libvellix.so
  ${LIBDIR}/cmake/vellix/vellixConfig.cmake
  ${LIBDIR}/cmake/vellix/vellixConfigVersion.cmake
  ${LIBDIR}/cmake/vellix/vellixTargets.cmake
  ${LIBDIR}/pkgconfig/vellix.pc)
set(man_page "${MANDIR}/man1/vellix.1")
set(completion "${DATAROOTDIR}/bash-completion/completions/vellix")
if(TOOLS)
  list(APPEND want_files bin/vellix "${man_page}" "${completion}")
endif()
if(STATIC)
  list(APPEND want_files ${LIBDIR}/libvellix.a)
endif()
foreach(f IN LISTS want_files)
  if(NOT EXISTS "${prefix}/${f}")
    message(FATAL_ERROR "install test: ${f} was not installed")
  endif()
endforeach()
if(NOT STATIC AND EXISTS "${libdir}/libvellix.a")
  message(FATAL_ERROR "install test: libvellix.a installed although the static library is off")
endif()
file(READ_SYMLINK "${libdir}/libvellix.so.0" link)
expect_equal("libvellix.so.0 points at" "${link}" "libvellix.so.${VERSION}")
file(READ_SYMLINK "${libdir}/libvellix.so" link)
expect_equal("libvellix.so points at" "${link}" "libvellix.so.0")
execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files
  "${SOURCE_DIR}/include/vellix.h" "${prefix}/include/vellix.h" RESULT_VARIABLE rc)
expect_equal("installed header is the project's" "${rc}" "0")
find_program(READELF readelf)
if(READELF)
  run_ok("readelf" "${READELF}" -d "${libdir}/libvellix.so.${VERSION}")
  if(NOT out MATCHES "Library soname: \\[libvellix\\.so\\.0\\]")
    message(FATAL_ERROR "install test: SONAME is not libvellix.so.0:\n${out}")
  endif()
endif()

# The installed tool carries the library inside: it runs with no
# LD_LIBRARY_PATH and no shared library beside it, also copied into a folder
# of its own, and does a whole job there.  Its man page and completion are
# the project's.
if(TOOLS)
  set(lonely "${WORK_DIR}/lonely")
  file(MAKE_DIRECTORY "${lonely}")
  file(COPY "${prefix}/bin/vellix" DESTINATION "${lonely}")
  foreach(tool "${prefix}/bin/vellix" "${lonely}/vellix")
    run_ok("${tool} --version"
      "${CMAKE_COMMAND}" -E env --unset=LD_LIBRARY_PATH "${tool}" --version)
    expect_equal("${tool} --version" "${out}" "vellix ${VERSION}\n")
  endforeach()
  run_ok("a job by the copied tool" "${CMAKE_COMMAND}" -E env --unset=LD_LIBRARY_PATH
    "${lonely}/vellix" --underlay stamp "${SOURCE_DIR}/samples/letter.pdf"
    "${SOURCE_DIR}/samples/letterhead.pdf" "${lonely}/out.pdf")
  file(READ "${lonely}/out.pdf" head LIMIT 9)
  # the tool compresses by default: object streams, PDF 1.5
  expect_equal("the copied tool's output" "${head}" "%PDF-1.5\n")
  if(READELF)
    run_ok("readelf" "${READELF}" -d "${prefix}/bin/vellix")
    if(out MATCHES "libvellix|RPATH|RUNPATH")
      message(FATAL_ERROR "install test: the tool needs a shared library of its own:\n${out}")
    endif()
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files
    "${SOURCE_DIR}/tools/vellix.1" "${prefix}/${man_page}" RESULT_VARIABLE rc)
  expect_equal("installed man page is the project's" "${rc}" "0")
  execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files
    "${SOURCE_DIR}/tools/vellix.bash" "${prefix}/${completion}" RESULT_VARIABLE rc)
  expect_equal("installed completion is the project's" "${rc}" "0")
elseif(EXISTS "${prefix}/bin/vellix" OR EXISTS "${prefix}/${man_page}")
  message(FATAL_ERROR "install test: the tool or its man page installed although tools are off")
endif()

# A consumer through find_package.
set(consumer "${WORK_DIR}/consumer")
file(MAKE_DIRECTORY "${consumer}")
file(COPY "${SOURCE_DIR}/tests/install_test.c" DESTINATION "${consumer}")
file(WRITE "${consumer}/CMakeLists.txt" [=[
cmake_minimum_required(VERSION 3.16)
project(vellix_consumer C)
find_package(vellix ${WANT_VERSION} CONFIG REQUIRED)
add_executable(consumer install_test.c)
target_link_libraries(consumer PRIVATE vellix::vellix)
if(TARGET vellix::vellix_static)
  # the static library is C++ inside; CMake links it with the C++ driver
  enable_language(CXX)
  add_executable(consumer_static install_test.c)
  target_link_libraries(consumer_static PRIVATE vellix::vellix_static)
endif()
]=])
set(consumer_args -G "${GENERATOR}" "-DCMAKE_PREFIX_PATH=${prefix}"
  "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
  "-DCMAKE_C_FLAGS=${sanitize_flags}" "-DCMAKE_CXX_FLAGS=${sanitize_flags}"
  "-DCMAKE_EXE_LINKER_FLAGS=${sanitize_flags}")
run_ok("configuring the find_package consumer"
  "${CMAKE_COMMAND}" -S "${consumer}" -B "${consumer}/build" ${consumer_args} -DWANT_VERSION=0.1)
run_ok("building the find_package consumer" "${CMAKE_COMMAND}" --build "${consumer}/build")
run_ok("running the find_package consumer" "${consumer}/build/consumer" "${missing}")
expect_equal("find_package consumer" "${out}" "ok ${VERSION}\n")
if(STATIC)
  run_ok("running the static consumer" "${consumer}/build/consumer_static" "${missing}")
  expect_equal("static consumer" "${out}" "ok ${VERSION}\n")
  if(READELF)
    run_ok("readelf" "${READELF}" -d "${consumer}/build/consumer_static")
    if(out MATCHES "libvellix")
      message(FATAL_ERROR "install test: the static consumer needs libvellix.so:\n${out}")
    endif()
  endif()
endif()

# The version file turns down a request for another major version.
execute_process(COMMAND "${CMAKE_COMMAND}" -S "${consumer}" -B "${consumer}/build-v1"
  ${consumer_args} -DWANT_VERSION=1.0
  RESULT_VARIABLE rc OUTPUT_VARIABLE o ERROR_VARIABLE e)
if(rc EQUAL 0 OR NOT e MATCHES "version: ${VERSION}")
  message(FATAL_ERROR "install test: find_package(vellix 1.0) was not refused:\n${o}\n${e}")
endif()

# An install into a staging directory still names the final prefix.
run_ok("staged install" "${CMAKE_COMMAND}" -E env "DESTDIR=${WORK_DIR}/stage"
  "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix /opt/vellix)
file(STRINGS "${WORK_DIR}/stage/opt/vellix/${LIBDIR}/pkgconfig/vellix.pc" pc_prefix
  REGEX "^prefix=")
expect_equal("staged vellix.pc" "${pc_prefix}" "prefix=/opt/vellix")

# The Debian package: what cpack makes of the same build holds the library,
# the header, the CMake and pkg-config files, the tool and its man page, for
# /usr.
find_program(DPKG_DEB dpkg-deb)
get_filename_component(cmake_bin "${CMAKE_COMMAND}" DIRECTORY)
find_program(CPACK_COMMAND cpack HINTS "${cmake_bin}")
if(DPKG_DEB AND CPACK_COMMAND AND EXISTS "${BUILD_DIR}/CPackConfig.cmake")
  set(deb_dir "${WORK_DIR}/deb")
  run_ok("cpack -G DEB" "${CPACK_COMMAND}" -G DEB --config "${BUILD_DIR}/CPackConfig.cmake"
    -B "${deb_dir}")
  file(GLOB debs "${deb_dir}/vellix_${VERSION}*.deb")
  list(LENGTH debs n_debs)
  expect_equal("one package made" "${n_debs}" "1")
  run_ok("dpkg-deb --contents" "${DPKG_DEB}" --contents ${debs})
  set(want_files "include/vellix.h" "libvellix.so.${VERSION}" "libvellix.so.0 ->"
    "cmake/vellix/vellixConfig.cmake" "cmake/vellix/vellixTargets.cmake" "pkgconfig/vellix.pc")
  if(TOOLS)
    list(APPEND want_files "./usr/bin/vellix" "man1/vellix.1" "completions/vellix")
  endif()
  foreach(f IN LISTS want_files)
    string(FIND "${out}" "${f}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "install test: the package lacks ${f}:\n${out}")
    endif()
  endforeach()
  string(FIND "${out}" "./usr/local/" at)
  expect_equal("the package installs under /usr" "${at}" "-1")
  run_ok("dpkg-deb --field" "${DPKG_DEB}" --field ${debs} Package Version Depends)
  if(NOT out MATCHES "Package: vellix" OR NOT out MATCHES "Version: ${VERSION}")
    message(FATAL_ERROR "install test: the package's control fields:\n${out}")
  endif()
  run_ok("dpkg-deb --extract" "${DPKG_DEB}" --extract ${debs} "${deb_dir}/root")
  file(GLOB_RECURSE deb_pc "${deb_dir}/root/*/vellix.pc")
  file(STRINGS "${deb_pc}" deb_prefix REGEX "^prefix=")
  expect_equal("the package's vellix.pc" "${deb_prefix}" "prefix=/usr")
  if(TOOLS)
    run_ok("the packaged tool" "${deb_dir}/root/usr/bin/vellix" --version)
    expect_equal("the packaged tool's version" "${out}" "vellix ${VERSION}\n")
  endif()
else()
  message(STATUS "install test: Debian package part skipped (no dpkg-deb, cpack or CPack config)")
endif()

# A consumer through pkg-config.
find_program(PKG_CONFIG NAMES pkg-config pkgconf)
if(NOT PKG_CONFIG)
  message(STATUS "install test: pkg-config part skipped (no pkg-config found)")
  file(REMOVE_RECURSE "${WORK_DIR}")
  return()
endif()
set(pc_env "${CMAKE_COMMAND}" -E env "PKG_CONFIG_PATH=${libdir}/pkgconfig")
run_ok("pkg-config --modversion" ${pc_env} "${PKG_CONFIG}" --modversion vellix)
expect_equal("pkg-config --modversion" "${out}" "${VERSION}\n")
run_ok("pkg-config --variable=prefix" ${pc_env} "${PKG_CONFIG}" --variable=prefix vellix)
expect_equal("pkg-config prefix" "${out}" "${prefix}\n")
run_ok("pkg-config --static --libs" ${pc_env} "${PKG_CONFIG}" --static --libs vellix)
if(NOT out MATCHES "-lz")
  message(FATAL_ERROR "install test: pkg-config --static --libs lacks -lz: ${out}")
endif()
run_ok("pkg-config --cflags --libs" ${pc_env} "${PKG_CONFIG}" --cflags --libs vellix)
separate_arguments(pc_flags UNIX_COMMAND "${out}")
separate_arguments(extra_flags UNIX_COMMAND "${sanitize_flags}")
run_ok("compiling the pkg-config consumer" "${C_COMPILER}" -std=c99 -pedantic -Wall -Wextra
  -Werror ${extra_flags} "${consumer}/install_test.c" ${pc_flags} "-Wl,-rpath,${libdir}"
  -o "${consumer}/consumer_pc")
run_ok("running the pkg-config consumer" "${consumer}/consumer_pc" "${missing}")
expect_equal("pkg-config consumer" "${out}" "ok ${VERSION}\n")

file(REMOVE_RECURSE "${WORK_DIR}")
message(STATUS "install test: all checks passed")
