# The two libraries a host links, both from the module's objects:
#   liboskel.so.1  exports the public C calls and variables and nothing else
#                  (everything else has hidden visibility);
#   liboskel.a     one object joined from the module's objects, with every
#                  hidden symbol made local, so a host sees the same names.
#                  Its section groups go too: a host that has its own copy
#                  of an inline function would otherwise discard ours, and
#                  with it the local symbol our code still refers to.
# oskel::oskel is the shared one, or the static one with OSKEL_LINK_STATIC.
# Built as a subproject (add_subdirectory, FetchContent) the default is the
# static one: the parent installs its own programs, and nothing there
# installs liboskel.so.1 beside them, so a program linked to it would not
# start where it is installed. OSKEL_LINK_STATIC=OFF keeps the shared one.

if(OSKEL_TOP_LEVEL)
  set(OSKEL_LINK_STATIC_DEFAULT OFF)
else()
  set(OSKEL_LINK_STATIC_DEFAULT ON)
endif()
option(OSKEL_LINK_STATIC "oskel::oskel names the static library rather than the shared one"
  ${OSKEL_LINK_STATIC_DEFAULT})

set(OSKEL_PUBLIC_INCLUDES
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

# A library built with the sanitizers needs their runtimes in every host.
set(OSKEL_HOST_LINK_OPTIONS)
if(OSKEL_SANITIZE)
  set(OSKEL_HOST_LINK_OPTIONS -fsanitize=address,undefined)
endif()

add_library(oskel_shared SHARED $<TARGET_OBJECTS:oskel>)
target_include_directories(oskel_shared INTERFACE ${OSKEL_PUBLIC_INCLUDES})
target_link_libraries(oskel_shared PRIVATE Threads::Threads)
set_target_properties(oskel_shared PROPERTIES
  OUTPUT_NAME oskel
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  LINKER_LANGUAGE CXX
  LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
if(NOT OSKEL_SANITIZE AND NOT OSKEL_FUZZ)
  # Every symbol the library uses is found when it is linked.
  target_link_options(oskel_shared PRIVATE -Wl,--no-undefined)
endif()
# The library's call thread stays parked in it between calls: a host's
# dlclose leaves it loaded rather than unmap code that thread runs.
target_link_options(oskel_shared PRIVATE -Wl,-z,nodelete)

find_program(OSKEL_OBJCOPY NAMES ${CMAKE_OBJCOPY} objcopy)
mark_as_advanced(OSKEL_OBJCOPY)
if(OSKEL_OBJCOPY AND CMAKE_LINKER)
  set(OSKEL_STATIC_OBJECT ${PROJECT_BINARY_DIR}/oskel-static.o)
  add_custom_command(OUTPUT ${OSKEL_STATIC_OBJECT}
    COMMAND ${CMAKE_LINKER} -r -o ${OSKEL_STATIC_OBJECT} $<TARGET_OBJECTS:oskel>
    COMMAND ${OSKEL_OBJCOPY} --localize-hidden --remove-section=.group ${OSKEL_STATIC_OBJECT}
    DEPENDS oskel $<TARGET_OBJECTS:oskel>
    COMMENT "Joining the module's objects, their internal symbols made local"
    COMMAND_EXPAND_LISTS
    VERBATIM)
  add_library(oskel_static STATIC ${OSKEL_STATIC_OBJECT})
else()
  # Without objcopy the archive holds the objects as they are.
  add_library(oskel_static STATIC $<TARGET_OBJECTS:oskel>)
endif()
target_include_directories(oskel_static INTERFACE ${OSKEL_PUBLIC_INCLUDES})
# The archive is C++ and a C host links it with the C compiler's driver:
# its interface names the C++ runtime and the thread library itself.
target_link_libraries(oskel_static INTERFACE Threads::Threads stdc++)
set_target_properties(oskel_static PROPERTIES
  OUTPUT_NAME oskel
  LINKER_LANGUAGE CXX
  ARCHIVE_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})

foreach(kind shared static)
  if(OSKEL_HOST_LINK_OPTIONS)
    target_link_options(oskel_${kind} INTERFACE ${OSKEL_HOST_LINK_OPTIONS})
  endif()
  add_library(oskel::oskel_${kind} ALIAS oskel_${kind})
endforeach()

if(OSKEL_LINK_STATIC)
  add_library(oskel::oskel ALIAS oskel_static)
else()
  add_library(oskel::oskel ALIAS oskel_shared)
endif()
