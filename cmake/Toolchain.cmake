# Compiler launcher, warnings, sanitizers and the memory-aware job pool.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # Precompiled headers need these sloppiness settings or ccache never hits.
  # Paths relative to the source folder, so a second clone of the tree (CI) hits the
  # cache of the first.
  set(QUORVEL_CCACHE_ENV
      "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
      "CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}" "CCACHE_NOHASHDIR=true")
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env ${QUORVEL_CCACHE_ENV} ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env ${QUORVEL_CCACHE_ENV} ${CCACHE_PROGRAM})
endif()

# LLVM's linker links a sanitized test program three to four times faster than the default
# one; a build has over a hundred of them.
find_program(QUORVEL_LLD ld.lld)
if(QUORVEL_LLD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_link_options(-fuse-ld=lld)
endif()

# The test build makes the project's libraries shared: linked statically, every sanitized
# test program carried its own copy of the whole core (about 300 MB each, over 20 GB for the
# suite); shared, each holds only its own code. Programs to install stay static.
option(QUORVEL_SHARED_LIBS "Build the project's own libraries as shared libraries" OFF)
if(QUORVEL_SHARED_LIBS)
  set(QUORVEL_LIBRARY_KIND SHARED)
else()
  set(QUORVEL_LIBRARY_KIND STATIC)
endif()

add_compile_options(-Wall -Wextra -Wno-unused-parameter)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Asio's coroutine frames trip a false positive in GCC 12.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-mismatched-new-delete>)
  # A coroutine's frame is a type GCC 12 names after the function, so a local of a type from
  # the file's anonymous namespace drew a warning at every such coroutine (about 300 in a
  # build), though the frame never leaves its file; the real warnings were lost among them.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()

if(QUORVEL_SANITIZE)
  # Without UBSan's null and alignment checks: together they put a check before nearly every
  # member access and reference binding, which at -O0 made a library batch's object 2.5 times
  # larger and its compile half as long again. A null dereference still ends the test through
  # AddressSanitizer's SEGV report; the other UBSan checks (overflow, shifts, bounds, enums,
  # bools, casts, returns, pointer arithmetic, vptr) stay.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=null,alignment -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # Position-dependent test programs: the sanitizers' per-check records need no load-time
  # relocation, so each program is a third smaller and links a second faster.
  add_link_options(-no-pie)
endif()

# Beast translation units take up to 2.3 GB each: cap parallel compiles by memory.
cmake_host_system_information(RESULT QUORVEL_TOTAL_MB QUERY TOTAL_PHYSICAL_MEMORY)
cmake_host_system_information(RESULT QUORVEL_CORES QUERY NUMBER_OF_LOGICAL_CORES)
math(EXPR QUORVEL_HEAVY_JOBS "${QUORVEL_TOTAL_MB} / 2500")
if(QUORVEL_HEAVY_JOBS LESS 1)
  set(QUORVEL_HEAVY_JOBS 1)
endif()
if(QUORVEL_HEAVY_JOBS GREATER QUORVEL_CORES)
  set(QUORVEL_HEAVY_JOBS ${QUORVEL_CORES})
endif()
set_property(GLOBAL APPEND PROPERTY JOB_POOLS heavy=${QUORVEL_HEAVY_JOBS})

# Translation units that include Beast/Asio-SSL are listed with quorvel_heavy_sources:
# under sanitizers they are built without instrumentation (8+ minutes each otherwise; the
# code they wrap is exercised through instrumented callers). Their targets compile in the
# memory-capped "heavy" pool.
function(quorvel_heavy_sources target)
  set_property(TARGET ${target} PROPERTY JOB_POOL_COMPILE heavy)
  set_source_files_properties(${ARGN} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  if(QUORVEL_SANITIZE AND QUORVEL_SANITIZE_HEAVY_OFF)
    set_source_files_properties(${ARGN} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      PROPERTIES COMPILE_OPTIONS "-fno-sanitize=all")
  endif()
endfunction()
option(QUORVEL_SANITIZE_HEAVY_OFF "Leave Beast translation units uninstrumented" OFF)

# Unity builds of the project's libraries: a module's files compiled a batch at a time parse
# the shared headers and emit the templates they instantiate (JSON, fmt, Asio's coroutine
# frames) once per batch instead of once per file; at -O0 under the sanitizers that code
# generation was half of a file's compile time. The Beast files stay on their own
# (quorvel_heavy_sources): together they would need several GB in one compiler.
# Batches of 16: every library object compiled cold, 4 at a time, took 689 and 784 s of
# processor time in two runs against 807 and 997 s with batches of 8 (the batches alone
# 603/687 s against 732/895 s); the largest batch (the desktop's first) peaks at 1.2 GB.
# In a batch, a file-local name of one file can hide or out-rank a name a later file means,
# with no compile error. Each 16-file batch was checked against its files compiled one by
# one: the same defined, undefined and weak symbols, and in every function the same calls,
# referenced symbols, constants and strings (the only differences were exception cleanup
# paths that GCC leaves out once it has seen a callee cannot throw). The file-local names
# that later files of a batch also use bind there to their own locals, members or
# overloads that take other arguments. A new file-local name that a later file of its
# batch also uses needs that look again.
option(QUORVEL_UNITY_BUILD "Compile the project's libraries in batches of files" OFF)
set(QUORVEL_UNITY_BATCH 16 CACHE STRING "Files per batch of a unity build")
function(quorvel_unity target)
  if(QUORVEL_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QUORVEL_UNITY_BATCH})
  endif()
endfunction()
