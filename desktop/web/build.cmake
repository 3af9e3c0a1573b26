# Runs the interface's production build into OUT_DIR. Called by the velnar_web
# target with NODE, WEB_DIR and OUT_DIR. Builds of several build trees share
# WEB_DIR/.svelte-kit, so they take turns through a lock file.
foreach(var NODE WEB_DIR OUT_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "build.cmake needs -D${var}=...")
  endif()
endforeach()
if(NOT EXISTS ${WEB_DIR}/node_modules/vite/bin/vite.js)
  message(FATAL_ERROR "desktop/web/node_modules is missing: run scripts/setup")
endif()

file(LOCK ${WEB_DIR}/.build.lock GUARD PROCESS TIMEOUT 600)
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env VELNAR_WEB_OUT=${OUT_DIR}
    ${NODE} ${WEB_DIR}/node_modules/vite/bin/vite.js build --logLevel warn
  WORKING_DIRECTORY ${WEB_DIR}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the web interface build failed (${result})")
endif()
if(NOT EXISTS ${OUT_DIR}/index.html)
  message(FATAL_ERROR "the web interface build wrote no ${OUT_DIR}/index.html")
endif()
