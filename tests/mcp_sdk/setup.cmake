# Prepare the MCP SDK client test in the build tree: copy the client script and package.json
# to DST and install the SDK there with npm when it is missing or package.json changed.
# Called as: cmake -DSRC=<dir> -DDST=<dir> -DNPM=<npm> -P setup.cmake
file(MAKE_DIRECTORY ${DST})
file(COPY ${SRC}/client_test.mjs DESTINATION ${DST})
if(EXISTS ${SRC}/package-lock.json)
  file(COPY ${SRC}/package-lock.json DESTINATION ${DST})
endif()

set(installed_marker ${DST}/node_modules/.package.json.installed)
set(need_install TRUE)
if(EXISTS ${DST}/node_modules/@modelcontextprotocol/sdk/package.json AND EXISTS ${installed_marker})
  file(READ ${SRC}/package.json wanted)
  file(READ ${installed_marker} have)
  if(wanted STREQUAL have)
    set(need_install FALSE)
  endif()
endif()

if(need_install)
  file(COPY ${SRC}/package.json DESTINATION ${DST})
  execute_process(
    COMMAND ${NPM} install --no-audit --no-fund --loglevel=error
    WORKING_DIRECTORY ${DST}
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "npm install failed with ${status}")
  endif()
  file(COPY_FILE ${SRC}/package.json ${installed_marker})
endif()
