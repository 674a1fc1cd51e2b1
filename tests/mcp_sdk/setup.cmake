# Prepare the MCP SDK client test in the build tree: copy the client scripts to DST and link
# DST/node_modules to the SDK that scripts/install-deps.sh --tests installed into SDK from the
# committed lock file. Nothing is fetched here: the tests run without a network.
# Called as: cmake -DSRC=<dir> -DDST=<dir> -DSDK=<dir> -P setup.cmake
if(NOT EXISTS ${SDK}/node_modules/@modelcontextprotocol/sdk/package.json)
  message(FATAL_ERROR "the MCP SDK is not installed in ${SDK}: run "
    "scripts/install-deps.sh --tests (or leave this test out with ctest -LE node)")
endif()
file(READ ${SRC}/package-lock.json wanted)
file(READ ${SDK}/package-lock.json have)
if(NOT wanted STREQUAL have)
  message(FATAL_ERROR "the MCP SDK in ${SDK} was installed from another package-lock.json: "
    "run scripts/install-deps.sh --tests again")
endif()
file(MAKE_DIRECTORY ${DST})
file(COPY ${SRC}/client_test.mjs ${SRC}/mcp_client.mjs DESTINATION ${DST})
file(REMOVE_RECURSE ${DST}/node_modules)
file(CREATE_LINK ${SDK}/node_modules ${DST}/node_modules SYMBOLIC)
