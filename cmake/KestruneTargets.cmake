# Shared helpers for Kestrune's targets.

# Compiler warnings for our own code (third-party headers come in as system includes).
function(kestrune_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor
                                           -Wno-missing-field-initializers)
  if(KESTRUNE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# A static library made of every source below the current folder (one sub-folder per
# subsystem), so adding a type is adding its header and source. EXCLUDE names files to leave out.
function(kestrune_library target)
  cmake_parse_arguments(ARG "" "" "EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.h")
  foreach(excluded IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources "${CMAKE_CURRENT_SOURCE_DIR}/${excluded}")
  endforeach()
  add_library(${target} STATIC ${sources})
  kestrune_warnings(${target})
endfunction()

# Collects the transitive link libraries of a target.
function(_kestrune_collect_links target out)
  set(seen ${${out}})
  if(NOT TARGET ${target})
    set(${out} ${seen} PARENT_SCOPE)
    return()
  endif()
  get_target_property(aliased ${target} ALIASED_TARGET)
  if(aliased)
    set(target ${aliased})
  endif()
  set(direct)
  foreach(prop LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
    get_target_property(libs ${target} ${prop})
    if(libs)
      list(APPEND direct ${libs})
    endif()
  endforeach()
  foreach(lib IN LISTS direct)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" lib "${lib}")
    if(NOT lib IN_LIST seen)
      list(APPEND seen ${lib})
      _kestrune_collect_links(${lib} seen)
    endif()
  endforeach()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Fails the configuration when `target` links a library whose name matches `pattern`,
# directly or through another library.
function(kestrune_forbid_link target pattern)
  set(all)
  _kestrune_collect_links(${target} all)
  foreach(lib IN LISTS all)
    if(lib MATCHES "${pattern}")
      message(FATAL_ERROR "${target} must not link ${lib}, but it does.")
    endif()
  endforeach()
endfunction()
