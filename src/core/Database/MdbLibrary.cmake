# libmdb for the MAC register, linked from Debian's static library (mdbtools-dev) with its
# console output routed to the station.
#
# The library prints warnings and dumps with printf, puts, putchar, perror and to the C
# streams stdout and stderr, and offers no switch to silence them. This copy of the archive
# has those names renamed to the hooks that CMdbGuard defines (Database/MdbGuard.cpp), so
# what the library prints lands in a stream of the station's own while the process's stdout
# and stderr stay untouched for every other thread.
#
# Defines the target kelvane_mdb (the renamed archive with glib) for kelvane_Database.
# Run as a script (cmake -DKELVANE_MDB_CHECK=archive -DNM=nm -P this file) it fails when the
# archive still calls a C library function that prints to the console.
if(KELVANE_MDB_CHECK)
  execute_process(COMMAND ${NM} --undefined-only ${KELVANE_MDB_CHECK}
    OUTPUT_VARIABLE undefined RESULT_VARIABLE status)
  string(REGEX MATCHALL "U (stdout|stderr|printf|__printf_chk|vprintf|__vprintf_chk|puts|putchar|putchar_unlocked|perror|g_print|g_printerr|write)\n"
    left "${undefined}\n")
  if(NOT status EQUAL 0 OR left)
    message(FATAL_ERROR "libmdb still prints to the console through: ${left}")
  endif()
  return()
endif()

find_library(KELVANE_LIBMDB_ARCHIVE NAMES libmdb.a REQUIRED)
if(NOT CMAKE_OBJCOPY)
  message(FATAL_ERROR "objcopy (binutils) is needed to build the MAC register")
endif()
pkg_check_modules(KELVANE_MDB_GLIB REQUIRED IMPORTED_TARGET glib-2.0)

set(KELVANE_MDB_ROUTED ${CMAKE_CURRENT_BINARY_DIR}/libmdb-routed.a)
set(KELVANE_MDB_RENAMES
  stdout=kelvane_mdb_stdout
  stderr=kelvane_mdb_stderr
  __printf_chk=kelvane_mdb_printf_chk
  printf=kelvane_mdb_printf
  puts=kelvane_mdb_puts
  putchar=kelvane_mdb_putchar
  perror=kelvane_mdb_perror)
set(KELVANE_MDB_OBJCOPY_ARGS "")
foreach(rename ${KELVANE_MDB_RENAMES})
  list(APPEND KELVANE_MDB_OBJCOPY_ARGS --redefine-sym ${rename})
endforeach()
add_custom_command(OUTPUT ${KELVANE_MDB_ROUTED}
  COMMAND ${CMAKE_OBJCOPY} ${KELVANE_MDB_OBJCOPY_ARGS} ${KELVANE_LIBMDB_ARCHIVE} ${KELVANE_MDB_ROUTED}
  COMMAND ${CMAKE_COMMAND} -DKELVANE_MDB_CHECK=${KELVANE_MDB_ROUTED} -DNM=${CMAKE_NM} -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${KELVANE_LIBMDB_ARCHIVE} ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "libmdb with its console output routed to the station"
  VERBATIM)
add_custom_target(kelvane_mdb_routed DEPENDS ${KELVANE_MDB_ROUTED})

add_library(kelvane_mdb INTERFACE)
add_dependencies(kelvane_mdb kelvane_mdb_routed)
target_include_directories(kelvane_mdb INTERFACE ${MDB_INCLUDE_DIRS})
target_link_libraries(kelvane_mdb INTERFACE ${KELVANE_MDB_ROUTED} PkgConfig::KELVANE_MDB_GLIB m)
