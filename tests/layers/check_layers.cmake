# Checks the build against the layers the code is meant to have: each folder under src/ may
# include the headers of the folders listed for it below, and no others.
#
#   cmake -DSOURCE_DIR=<repository> -DBINARY_DIR=<build> [-DUNBUILT=<folders>] -P check_layers.cmake
#
# UNBUILT names folders whose library this build leaves out (the service, the generator).
#
# For each folder's library, a probe is compiled with the command line the build uses for one
# of the library's own sources (from compile_commands.json). It asks __has_include for a
# header of every folder under src/, which must be found exactly where the table allows it:
# the folders it may use must be found, so a command line that finds nothing fails too. A
# quoted include with ".." in it could climb out of an include root, so none may have one.

cmake_minimum_required(VERSION 3.25)

# Folder: the folders it may include, itself among them.
set(uses_base base)
set(uses_version version)
set(uses_protocol base protocol)
set(uses_config base version config)
set(uses_session base session)
set(uses_pricing base session pricing)
set(uses_service base version protocol config session service)
set(uses_claude ${uses_service} claude)
set(uses_mcp ${uses_claude} mcp)
set(uses_update ${uses_claude} update)
set(uses_commands ${uses_claude} mcp update pricing commands)
# Build-time generator of the man page and the completions.
set(uses_reference ${uses_commands} reference)
set(uses_server base version protocol session pricing server)

# The library each folder builds.
set(library_server wendry_server_lib)

set(failures "")
macro(fail text)
  string(APPEND failures "\n  ${text}")
endmacro()

file(GLOB entries RELATIVE ${SOURCE_DIR}/src LIST_DIRECTORIES true ${SOURCE_DIR}/src/*)
set(folders "")
foreach(entry IN LISTS entries)
  if(IS_DIRECTORY ${SOURCE_DIR}/src/${entry})
    list(APPEND folders ${entry})
  endif()
endforeach()
list(SORT folders)
foreach(folder IN LISTS folders)
  if(NOT DEFINED uses_${folder})
    fail("src/${folder} has no entry in the table of ${CMAKE_CURRENT_LIST_FILE}")
  endif()
  file(GLOB headers RELATIVE ${SOURCE_DIR}/src ${SOURCE_DIR}/src/${folder}/*.h)
  list(SORT headers)
  list(GET headers 0 header_of_${folder})
endforeach()

# The first source the build compiles for each library, by the object it writes.
file(READ ${BINARY_DIR}/compile_commands.json commands)
string(JSON count LENGTH "${commands}")
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON command GET "${commands}" ${i} command)
  # Two steps: ${CMAKE_MATCH_1} in the same condition as the match would be expanded before
  # it, from the previous command.
  if(command MATCHES " -o [^ ]*CMakeFiles/([^ /]+)\\.dir/")
    if(NOT DEFINED entry_${CMAKE_MATCH_1})
      set(entry_${CMAKE_MATCH_1} ${i})
    endif()
  endif()
endforeach()
set(probe_dir ${BINARY_DIR}/layer_probes)
file(MAKE_DIRECTORY ${probe_dir})

foreach(folder IN LISTS folders)
  if(folder IN_LIST UNBUILT)
    continue()
  endif()
  if(DEFINED library_${folder})
    set(library ${library_${folder}})
  else()
    set(library wendry_${folder})
  endif()
  if(NOT DEFINED entry_${library})
    fail("${library}: not in compile_commands.json")
    continue()
  endif()
  set(entry ${entry_${library}})
  string(JSON directory GET "${commands}" ${entry} directory)
  string(JSON source GET "${commands}" ${entry} file)
  string(JSON command GET "${commands}" ${entry} command)
  separate_arguments(arguments UNIX_COMMAND "${command}")

  set(probe ${probe_dir}/${folder}.cc)
  set(text "")
  foreach(used IN LISTS folders)
    if(used IN_LIST uses_${folder})
      string(APPEND text "#if !__has_include(\"${header_of_${used}}\")\n"
        "#error \"${folder} cannot include ${used}/, which it may use\"\n#endif\n")
    else()
      string(APPEND text "#if __has_include(\"${header_of_${used}}\")\n"
        "#error \"${folder} can include ${used}/, which it must not use\"\n#endif\n")
    endif()
  endforeach()
  file(WRITE ${probe} "${text}")

  # The library's command line, checking the probe in place of the source: no object, and no
  # dependency file that would overwrite the build's own.
  set(probe_command "")
  set(skip_next FALSE)
  set(found_source FALSE)
  foreach(argument IN LISTS arguments)
    if(skip_next)
      set(skip_next FALSE)
    elseif(argument MATCHES "^-(o|MF|MT|MQ)$")
      set(skip_next TRUE)
    elseif(argument MATCHES "^-(c|MD|MMD)$")
    elseif(argument STREQUAL source)
      list(APPEND probe_command ${probe})
      set(found_source TRUE)
    else()
      list(APPEND probe_command "${argument}")
    endif()
  endforeach()
  if(NOT found_source)
    fail("${library}: ${source} is not on its own command line: ${command}")
    continue()
  endif()
  execute_process(COMMAND ${probe_command} -fsyntax-only
    WORKING_DIRECTORY ${directory} RESULT_VARIABLE status OUTPUT_VARIABLE out
    ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    fail("${library} (src/${folder}), with the flags of ${source}:\n${out}")
  endif()
endforeach()

file(GLOB_RECURSE sources ${SOURCE_DIR}/src/*.h ${SOURCE_DIR}/src/*.cc ${SOURCE_DIR}/src/*.in)
foreach(file IN LISTS sources)
  file(STRINGS ${file} climbing REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]*\\.\\.")
  if(climbing)
    fail("${file}: ${climbing}")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "Includes across the layers:${failures}")
endif()
list(LENGTH folders layers)
message(STATUS "${layers} layers checked: ${folders}")
