# What the musl builds share: Debian's cross compiler for MEMSENSE_TRIPLET
# (the machine's own compiler for amd64) with Debian's musl-dev of
# MEMSENSE_MUSL_ARCH in place of glibc, and jansson built for musl
# (toolchains/musl-jansson.sh) at MEMSENSE_JANSSON_PREFIX. Included by the
# *-linux-musl*.cmake toolchain files.
#
# A specs file of the build's own gives the compiler musl's headers, start
# files and libc.a and nothing of glibc; C++ gets libstdc++'s headers for
# its header-only parts, ahead of musl's, and is linked by the C driver, so
# that libstdc++ is never on the link line at all.
set(CMAKE_SYSTEM_NAME Linux)
# musl has no _FORTIFY_SOURCE of its own: the static build asks for none.
set(MEMSENSE_MUSL ON)
set(CMAKE_C_COMPILER ${MEMSENSE_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${MEMSENSE_TRIPLET}-g++)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(MEMSENSE_MUSL_LIB /usr/lib/${MEMSENSE_MUSL_TRIPLET})
set(MEMSENSE_MUSL_INCLUDE /usr/include/${MEMSENSE_MUSL_TRIPLET})
if(NOT EXISTS ${MEMSENSE_MUSL_LIB}/libc.a)
  message(FATAL_ERROR "no ${MEMSENSE_MUSL_LIB}/libc.a: install musl-dev:${MEMSENSE_MUSL_ARCH}")
endif()

# Handed on to try_compile, which reads this file again from another
# binary directory.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MEMSENSE_MUSL_SPECS MEMSENSE_JANSSON_PREFIX)
if(NOT MEMSENSE_MUSL_SPECS)
  set(MEMSENSE_MUSL_SPECS ${CMAKE_BINARY_DIR}/musl.specs)
  execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=include
    OUTPUT_VARIABLE gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${CMAKE_C_COMPILER} -print-libgcc-file-name
    OUTPUT_VARIABLE libgcc OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  get_filename_component(gcc_lib ${libgcc} DIRECTORY)
  # libstdc++'s own directories, as the C++ compiler searches them.
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -xc++ -E -v /dev/null
    OUTPUT_QUIET ERROR_VARIABLE search COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCH "<...> search starts here:\n(.*)End of search list" search "${search}")
  string(REGEX MATCHALL "[^ \n]+/c\\+\\+/[^ \n]+" cxx_dirs "${CMAKE_MATCH_1}")
  if(NOT cxx_dirs)
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} names no libstdc++ header directory")
  endif()
  set(cxx_include "-isystem ${CMAKE_CURRENT_LIST_DIR}/musl-include")
  foreach(dir IN LISTS cxx_dirs)
    get_filename_component(dir ${dir} REALPATH)
    string(APPEND cxx_include " -isystem ${dir}")
  endforeach()
  # The C compiler's spec applies to C++ too, before C++'s own: its
  # directories come after any -isystem, which libstdc++'s must be, as its C
  # headers find the C library's with #include_next.
  set(c_include "-idirafter ${gcc_include} -idirafter ${MEMSENSE_MUSL_INCLUDE}")
  set(m ${MEMSENSE_MUSL_LIB})
  # GCC's own start-file logic (static, static-pie, pie, plain), with musl's
  # files; its crtbegin and crtend are the compiler's, C library or not.
  # Not every target's link spec knows static-pie (armhf's asks for a
  # loader): it is spelt out for all.
  file(WRITE ${MEMSENSE_MUSL_SPECS} "\
%rename cc1 memsense_cc1
%rename cc1plus memsense_cc1plus
%rename link memsense_link

*cc1:
%(memsense_cc1) -nostdinc ${c_include}

*cc1plus:
%(memsense_cc1plus) ${cxx_include}

*link_libgcc:
-L${m} -L${gcc_lib}

*libgcc:
-lgcc %:if-exists(libgcc_eh.a%s)

*startfile:
%{shared:;static:${m}/crt1.o;static-pie:${m}/rcrt1.o;!no-pie:${m}/Scrt1.o;:${m}/crt1.o} \
${m}/crti.o %{static:crtbeginT.o%s;shared|static-pie|!no-pie:crtbeginS.o%s;:crtbegin.o%s}

*endfile:
%{static:crtend.o%s;shared|static-pie|!no-pie:crtendS.o%s;:crtend.o%s} ${m}/crtn.o

*link:
%(memsense_link) -nostdlib %{static-pie:-Bstatic -pie --no-dynamic-linker -z text}
")
endif()
# Set, not appended: CMake reads this file more than once. Sections of
# their own let the link drop what is never called, most of jansson among
# it; RELRO's end is aligned to the 4 KiB page and not to the largest that
# arm64 allows (64 KiB), which would pad the file by as much.
set(CMAKE_C_FLAGS_INIT "-specs=${MEMSENSE_MUSL_SPECS} -ffunction-sections -fdata-sections")
set(CMAKE_CXX_FLAGS_INIT "-specs=${MEMSENSE_MUSL_SPECS} -ffunction-sections -fdata-sections")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--gc-sections -Wl,-z,common-page-size=4096")
set(CMAKE_CXX_LINK_EXECUTABLE
  "<CMAKE_C_COMPILER> <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES>")

# pkg-config sees the musl jansson only; where the cache is stays out of
# the file.
if(MEMSENSE_JANSSON_PREFIX)
  string(APPEND CMAKE_C_FLAGS_INIT " -ffile-prefix-map=${MEMSENSE_JANSSON_PREFIX}=jansson")
  string(APPEND CMAKE_CXX_FLAGS_INIT " -ffile-prefix-map=${MEMSENSE_JANSSON_PREFIX}=jansson")
  set(ENV{PKG_CONFIG_LIBDIR} "${MEMSENSE_JANSSON_PREFIX}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  set(CMAKE_FIND_ROOT_PATH ${MEMSENSE_JANSSON_PREFIX})
endif()
